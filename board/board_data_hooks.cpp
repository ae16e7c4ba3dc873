/*
 * Checks variable writes by name, vendor GUID and size before they reach the store, and copies
 * some of them to places outside it. Each hook answers with a status: EFI_UNSUPPORTED means the
 * hook has no objection and the write goes on, while any other status settles the request. The
 * copies are therefore made before the outcome of the write itself is known. One name table drives
 * both the protection test and the listing offered to tools, and the mirror table's address is
 * kept in gBoardData between calls.
 */
#include "board/board_data_hooks.h"

#include <string.h>

#include "board/gpnv_area.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "store/le_bytes.h"

namespace {

const EFI_GUID kDmiArrayGuid = DMI_ARRAY_GUID_INIT;
const EFI_GUID kBoardDataGuid = BOARD_DATA_GUID_INIT;
const EFI_GUID kBoardNvramGuid = BOARD_NVRAM_GUID_INIT;

struct PROTECTED_VARIABLE {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};

// The protected board variables, in this order; the list ends with an empty entry.
const PROTECTED_VARIABLE kProtected[] = {
    {u"MFG0", &kBoardDataGuid}, {u"CNFG", &kBoardDataGuid}, {u"SLP2", &kBoardDataGuid}, {u"OEM3", &kBoardDataGuid},
    {u"VKEY", &kBoardDataGuid}, {u"_DMI", &kBoardDataGuid}, {u"OEM6", &kBoardDataGuid}, {u"OEM1", &kBoardDataGuid},
    {u"WODT", &kBoardDataGuid}, {u"OA30", &kBoardDataGuid}, {u"RWDT", &kBoardDataGuid}, {u"CAL0", &kBoardDataGuid},
    {u"CAL1", &kBoardDataGuid}, {u"CAL2", &kBoardDataGuid}, {u"CAL3", &kBoardDataGuid}, {u"CAL4", &kBoardDataGuid},
    {u"CAL5", &kBoardDataGuid}, {u"CAL6", &kBoardDataGuid}, {u"CAL7", &kBoardDataGuid}, {u"CAL8", &kBoardDataGuid},
    {u"CAL9", &kBoardDataGuid}, {u"CALA", &kBoardDataGuid}, {u"CALB", &kBoardDataGuid}, {u"CALC", &kBoardDataGuid},
    {u"CALD", &kBoardDataGuid}, {u"CALE", &kBoardDataGuid}, {u"CALF", &kBoardDataGuid}, {u"CA10", &kBoardDataGuid},
    {u"CA11", &kBoardDataGuid}, {u"CA12", &kBoardDataGuid}, {u"CA13", &kBoardDataGuid}, {u"nvram", &kBoardNvramGuid},
    {u"Col1", &kBoardDataGuid}, {u"Col2", &kBoardDataGuid}, {nullptr, nullptr},
};

// The mirrored variables: name, slot of the table (after the signature), buffer size.
struct MIRRORED {
  // Matched under kBoardDataGuid only; MirrorTableHook tests the GUID once before it goes through
  // this list.
  const CHAR16 *Name;
  UINT32 Slot;
  UINT32 Size;
};
const MIRRORED kMirrored[] = {{u"CAL1", 0, 512}, {u"CA10", 1, 1024}, {u"CA11", 2, 1024}};

// Compares the terminator too, so a prefix is no match: "CAL" and "CAL1" part at index 3. Both
// strings must end in a zero.
BOOLEAN SameName(const CHAR16 *A, const CHAR16 *B) {
  for (UINTN I = 0;; ++I) {
    if (A[I] != B[I]) return false;
    if (A[I] == 0) return true;
  }
}

BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) { return memcmp(A, B, sizeof(EFI_GUID)) == 0; }

// Uses a physical address directly as a pointer, which holds only while memory is mapped one to
// one, as it is under boot services.
const UINT8 *Physical(UINT64 Address) { return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address)); }

// The table's address through the platform's protocol, when its signature is there.
UINT64 LocateMirrorTable() {
  EFI_GUID Guid = MIRROR_TABLE_PROTOCOL_GUID_INIT;
  VOID *Interface = nullptr;
  if (gBS == nullptr || gBS->LocateProtocol == nullptr || EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface)) ||
      Interface == nullptr) {
    return 0;
  }
  // The interface is not the structure itself: its first member is a pointer to it, hence the
  // extra dereference.
  const UINT8 *Info = *static_cast<UINT8 *const *>(Interface);
  if (Info == nullptr) return 0;
  const UINT64 Table = ReadU32(Info + MIRROR_TABLE_ADDRESS_OFFSET);
  // Zero is tested first so that the signature is never read from address 0.
  if (Table == 0 || ReadU32(Physical(Table)) != MIRROR_TABLE_SIGNATURE) return 0;
  return Table;
}

BOOLEAN IsProtected(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (const PROTECTED_VARIABLE *P = kProtected; P->Name != nullptr; ++P) {
    if (SameGuid(P->Guid, Guid) && SameName(P->Name, Name)) return true;
  }
  return false;
}

}  // namespace

const CHAR16 *BoardProtectedVariable(UINTN Index, const EFI_GUID **Guid) {
  // The count leaves out the closing empty entry: index 33 gives Col2 and 34 gives null, with
  // *Guid left untouched.
  if (Index >= sizeof kProtected / sizeof kProtected[0] - 1) return nullptr;
  if (Guid != nullptr) *Guid = kProtected[Index].Guid;
  return kProtected[Index].Name;
}

EFI_STATUS DmiArrayHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32, UINT64 DataSize, const VOID *) {
  if (!SameGuid(Guid, &kDmiArrayGuid) || !SameName(Name, u"DmiArray")) return EFI_UNSUPPORTED;
  return DataSize == DMI_ARRAY_SIZE ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

EFI_STATUS MirrorTableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32, UINT64 DataSize, const VOID *Data) {
  // The table and its buffers are boot-time memory at physical addresses: after ExitBootServices
  // neither the protocol nor the buffers may be used.
  if (gFlags.BootServicesEnded) return EFI_UNSUPPORTED;
  // The search is repeated on each call until it succeeds, so a protocol installed later is still
  // found. Once cached, the address is used without checking the signature again.
  if (gBoardData.MirrorTable == 0) gBoardData.MirrorTable = LocateMirrorTable();
  if (gBoardData.MirrorTable == 0 || !SameGuid(Guid, &kBoardDataGuid)) return EFI_UNSUPPORTED;
  for (const MIRRORED &M : kMirrored) {
    if (!SameName(Name, M.Name)) continue;
    // Buffer addresses are 32-bit entries after the 4-byte signature: CA11 in slot 2 is read at
    // offset 4 + 4 * 2 = 12.
    const UINT64 Buffer = ReadU32(Physical(gBoardData.MirrorTable) + 4 + 4 * M.Slot);
    if (Buffer == 0) break;
    UINT8 *Out = const_cast<UINT8 *>(Physical(Buffer));
    // Filling first leaves no trace of a longer old value: a 100-byte CAL1 is followed by 412
    // bytes of 0xFF. A deletion or an oversized value leaves the whole buffer at 0xFF.
    memset(Out, 0xFF, M.Size);
    if (DataSize >= 1 && DataSize <= M.Size && Data != nullptr) memcpy(Out, Data, static_cast<size_t>(DataSize));
    break;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS BoardDataHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                         const VOID *Data) {
  // This GUID is handled apart because the rule for unlisted names below must not reach it: other
  // names under it pass on without a copy.
  if (SameGuid(Guid, &kBoardNvramGuid)) {
    if (SameName(Name, u"nvram")) GpnvMirrorVariable(Name, Guid, Attributes, DataSize, Data);
    return EFI_UNSUPPORTED;
  }
  if (!SameGuid(Guid, &kBoardDataGuid)) return EFI_UNSUPPORTED;
  // Board software writes blocks this board does not keep and expects them to be taken: they are
  // answered as written and dropped.
  if (!IsProtected(Name, Guid)) return EFI_SUCCESS;
  GpnvMirrorVariable(Name, Guid, Attributes, DataSize, Data);
  return EFI_UNSUPPORTED;
}
