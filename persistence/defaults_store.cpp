#include "persistence/defaults_store.h"

#include <string.h>

#include "persistence/keep_checks.h"
#include "platform/platform_services.h"
#include "platform/ucs2_names.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

const EFI_GUID DEFAULTS_VARIABLE_GUID = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

namespace {

constexpr CHAR16 STD_DEFAULTS_NAME[] = u"StdDefaults";
constexpr CHAR16 MFG_DEFAULTS_NAME[] = u"MfgDefaults";

constexpr UINT8 DEFAULTS_STORE_FLAGS = STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS;

// RESET_FILTER_CONTEXT.Flags: keep the variables without a default; keep the preserved ones.
constexpr UINT32 RESET_KEEP_WITHOUT_DEFAULT = 0x01u;
constexpr UINT32 RESET_KEEP_PRESERVED = 0x02u;

// Which defaults variable a table entry was opened from, so that it can be opened again after
// the non-volatile image has changed.
enum DEFAULTS_SOURCE : UINT8 {
  DEFAULTS_SOURCE_NONE = 0,
  DEFAULTS_SOURCE_STD = 1,
  DEFAULTS_SOURCE_MFG = 2,
};

const CHAR16 *SourceName(UINT8 Source) {
  switch (Source) {
    case DEFAULTS_SOURCE_STD:
      return STD_DEFAULTS_NAME;
    case DEFAULTS_SOURCE_MFG:
      return MFG_DEFAULTS_NAME;
    default:
      return nullptr;
  }
}

// Opens the defaults variable of Source from Parent into the next free table entry; true when
// the entry was filled and counted.
bool AppendDefaultsStore(UINT8 Source, VAR_STORE_INFO *Parent) {
  UINT32 Index = gStoreTable.Count;
  if (Index >= VAR_STORE_TABLE_CAPACITY) return false;
  if (OpenDefaultsStore(SourceName(Source), Parent, &gStoreTable.Stores[Index]) == nullptr) return false;
  gDefaults.Source[Index] = Source;
  gStoreTable.Count = Index + 1;
  return true;
}

// Copies the non-volatile store into the next free table entry and makes it the table's NvStore.
void AppendNvStore(const VAR_STORE_INFO *NvStore, bool HideRepeats) {
  UINT32 Index = gStoreTable.Count;
  if (Index >= VAR_STORE_TABLE_CAPACITY) return;
  VAR_STORE_INFO *Entry = &gStoreTable.Stores[Index];
  *Entry = *NvStore;
  if (HideRepeats) Entry->StoreFlags = static_cast<UINT8>(Entry->StoreFlags | STORE_HIDE_REPEATS);
  gDefaults.Source[Index] = DEFAULTS_SOURCE_NONE;
  gStoreTable.NvStore = Entry;
  gStoreTable.Count = Index + 1;
}

}  // namespace

bool IsDefaultsVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return false;
  if (!GuidEqual(Guid, &DEFAULTS_VARIABLE_GUID)) return false;
  return NamesEqual(Name, STD_DEFAULTS_NAME) || NamesEqual(Name, MFG_DEFAULTS_NAME);
}

VAR_STORE_INFO *OpenDefaultsStore(const CHAR16 *Name, VAR_STORE_INFO *Parent, VAR_STORE_INFO *Store) {
  if (Name == nullptr || Parent == nullptr || Store == nullptr) return nullptr;
  UINT64 NameSize = 0;
  UINT8 *Record = FindVariableInStore(Name, &DEFAULTS_VARIABLE_GUID, &NameSize, Parent);
  if (Record == nullptr) return nullptr;
  UINT64 DataSize = 0;
  UINT8 *Data = GetRecordData(Record, NameSize, &DataSize, Parent);
  if (Data == nullptr) return nullptr;
  memset(Store, 0, sizeof(*Store));
  Store->Image = Data;
  Store->ImageSize = DataSize;
  Store->FirstRecordOffset = 0;
  Store->Interface = nullptr;
  Store->StoreFlags = DEFAULTS_STORE_FLAGS;
  // Never appended to: the free pointer stays at the image end when the image holds records.
  InitStoreCursors(Store);
  return Store;
}

void BuildStoreTable(VAR_STORE_INFO *NvStore) {
  if (NvStore == nullptr) return;
  // The descriptor may be one of the entries about to be filled.
  VAR_STORE_INFO Nv = *NvStore;
  memset(gDefaults.Source, 0, sizeof(gDefaults.Source));
  gStoreTable.EnumStore = 0;
  gStoreTable.Count = 0;
  bool Manufacturing = (gStoreTable.Flags & TABLE_FLAG_MANUFACTURING) != 0;
  if (Manufacturing) AppendDefaultsStore(DEFAULTS_SOURCE_MFG, &Nv);
  if ((gStoreTable.Flags & TABLE_FLAG_DEFAULTS_FIRST) != 0) {
    AppendDefaultsStore(DEFAULTS_SOURCE_STD, &Nv);
    AppendNvStore(&Nv, true);
  } else {
    AppendNvStore(&Nv, Manufacturing);
    AppendDefaultsStore(DEFAULTS_SOURCE_STD, &Nv);
  }
  FindStoreEnd(gStoreTable.NvStore);
}

void BindDefaultsStores() {
  VAR_STORE_INFO *Nv = gStoreTable.NvStore;
  if (Nv == nullptr) return;
  UINTN NvStart = reinterpret_cast<UINTN>(Nv->Image);
  UINTN NvEnd = reinterpret_cast<UINTN>(StoreEnd(Nv));
  for (UINT32 I = 0; I < gStoreTable.Count && I < VAR_STORE_TABLE_CAPACITY; ++I) {
    VAR_STORE_INFO *Entry = &gStoreTable.Stores[I];
    if (Entry->StoreFlags != DEFAULTS_STORE_FLAGS) continue;
    UINTN At = reinterpret_cast<UINTN>(Entry->Image);
    if (At < NvStart || At > NvEnd) continue;
    const CHAR16 *Name = SourceName(gDefaults.Source[I]);
    // A store that was not opened from a defaults variable of the table has nothing to follow.
    if (Name == nullptr) continue;
    if (OpenDefaultsStore(Name, Nv, Entry) != nullptr) continue;
    // The variable is gone: an empty store that keeps its place and its name.
    Entry->Image = Nv->Image;
    Entry->ImageSize = 0;
    InitStoreCursors(Entry);
  }
}

bool HasDefault(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (IsDefaultsVariable(Name, Guid)) return true;
  if (Name == nullptr || Guid == nullptr) return false;
  for (UINT32 I = 0; I < gStoreTable.Count && I < VAR_STORE_TABLE_CAPACITY; ++I) {
    const VAR_STORE_INFO *Store = &gStoreTable.Stores[I];
    if (IsDefaultsStore(Store) && FindVariableInStore(Name, Guid, nullptr, Store) != nullptr) return true;
  }
  return false;
}

bool ResetFilter(const RESET_FILTER_CONTEXT *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  // The rebuild copies the two defaults variables itself, before anything else.
  if (IsDefaultsVariable(Name, Guid)) return false;
  if (Context == nullptr) return true;
  if ((Context->Flags & RESET_KEEP_WITHOUT_DEFAULT) != 0) {
    // A variable without a default survives.
    if (Context->DefaultsStore == nullptr ||
        FindVariableInStore(Name, Guid, nullptr, Context->DefaultsStore) == nullptr) {
      return true;
    }
  }
  if ((Context->Flags & RESET_KEEP_PRESERVED) == 0) return false;
  return AnyCheckHolds(RESET_KEEP_CHECKS, Name, Guid);
}
