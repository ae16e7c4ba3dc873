// A small example of the variable store at work: builds a non-volatile and a volatile store in
// memory, writes a few records into them, then lists every variable with GetNextVariableName and
// reads each one back with GetVariable.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

const EFI_GUID kGlobalGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
const EFI_GUID kVendorGuid = {0x3A0C1E57, 0x6B9D, 0x4F21, {0x8E, 0x44, 0x51, 0x9A, 0x20, 0x7C, 0xD3, 0x16}};

// Appends one head record with a narrow name and a GUID slot, the way the record writers lay it out.
void AppendRecord(VAR_STORE_INFO *Store, const char *Name, const EFI_GUID &Guid, bool Runtime,
                  const std::string &Data) {
  // GUID slots grow downwards from GuidSlot0, 16 bytes each, so slot 2 starts 32 bytes below slot
  // 0. A GUID already in the table is reused, and its bytes are added only when no slot matches.
  INT16 Slot = -1;
  for (INT16 I = 0; I < Store->GuidCount; ++I) {
    if (std::memcmp(Store->GuidSlot0 - 16 * I, &Guid, 16) == 0) Slot = I;
  }
  if (Slot < 0) {
    Slot = Store->GuidCount++;
    std::memcpy(Store->GuidSlot0 - 16 * Slot, &Guid, 16);
  }
  // The one byte past the header holds the GUID slot index; the name with its terminating NUL and
  // then the data follow it.
  std::vector<UINT8> R(RECORD_HEADER_SIZE + 1);
  R.insert(R.end(), Name, Name + std::strlen(Name) + 1);
  R.insert(R.end(), Data.begin(), Data.end());
  std::memcpy(R.data(), "NVAR", 4);
  // The size covers the whole record and is stored low byte first: 300 bytes (0x012C) become 2C
  // 01.
  R[4] = static_cast<UINT8>(R.size());
  R[5] = static_cast<UINT8>(R.size() >> 8);
  R[6] = R[7] = R[8] = 0xFF;
  R[9] = static_cast<UINT8>(RECORD_VALID | RECORD_NARROW_NAME | (Runtime ? RECORD_RUNTIME : 0));
  R[10] = static_cast<UINT8>(Slot);
  std::memcpy(Store->FreePointer, R.data(), R.size());
  // Both fields move on together, so the next append starts right behind this record.
  Store->LastRecordSize = static_cast<UINT16>(R.size());
  Store->FreePointer += R.size();
}

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

}  // namespace

int main() {
  ResetDriverState();
  std::vector<UINT8> Scratch(3 * 0x1000);
  std::vector<UINT8> CachePool(CACHE_POOL_SIZE);
  // The global table keeps raw pointers into these vectors, so they must stay alive and unresized
  // while the services run.
  gStoreTable.ScratchBlock = Scratch.data();
  gStoreTable.ScratchBlockSize = static_cast<UINT32>(Scratch.size());

  gStoreTable.Count = 2;
  CreateMemoryStore(&gStoreTable.Stores[0], 0x1000, 0, STORE_NON_VOLATILE);
  CreateMemoryStore(&gStoreTable.Stores[1], 0x1000, 0, 0);
  gStoreTable.NvStore = &gStoreTable.Stores[0];
  gStoreTable.VolatileStore = &gStoreTable.Stores[1];

  // The explicit length keeps the zero bytes; built from the literal alone, the string would end
  // after 01.
  AppendRecord(gStoreTable.NvStore, "BootOrder", kGlobalGuid, true, std::string("\x01\x00\x00\x00", 4));
  AppendRecord(gStoreTable.NvStore, "Timeout", kGlobalGuid, true, std::string("\x05\x00", 2));
  AppendRecord(gStoreTable.NvStore, "Setup", kVendorGuid, false, "language=en;boot=fast");
  AppendRecord(gStoreTable.VolatileStore, "ConIn", kGlobalGuid, true, "PciRoot(0x0)/Serial");
  // AppendRecord changes only the store and tells no cache, so the records go in before the cache
  // is enabled.
  EnableNameCache(CachePool.data(), CachePool.size());

  std::printf("%-36s  %-12s  %-10s  %5s  %s\n", "GUID", "Name", "Attributes", "Size", "Data");
  // An empty name starts the enumeration. Name and Guid then carry the previous result into the
  // next call, so the loop body must not change them.
  std::vector<CHAR16> Name(64, 0);
  EFI_GUID Guid{};
  for (;;) {
    // The size is both input and output, so each pass gives the full capacity again, 128 bytes for
    // 64 characters.
    UINT64 NameSize = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = GetNextVariableNameLocal(&NameSize, Name.data(), &Guid);
    // EFI_NOT_FOUND is the normal end of the list but also an error code, so it is tested before
    // EFI_ERROR.
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) {
      std::printf("enumeration failed: 0x%llx\n", static_cast<unsigned long long>(Status));
      return 1;
    }
    UINT8 Data[256];
    // Goes in as the buffer's capacity and comes back as the value's length, which bounds the hex
    // loop below. The Timeout value prints as 0500 with size 2.
    UINT64 DataSize = sizeof(Data);
    UINT32 Attributes = 0;
    Status = GetVariableLocal(Name.data(), &Guid, &Attributes, &DataSize, Data);
    if (EFI_ERROR(Status)) {
      std::printf("read failed: 0x%llx\n", static_cast<unsigned long long>(Status));
      return 1;
    }
    std::string Text;
    for (size_t I = 0; Name[I] != 0; ++I) Text += static_cast<char>(Name[I]);
    std::string Hex;
    for (UINT64 I = 0; I < DataSize; ++I) {
      char Byte[4];
      std::snprintf(Byte, sizeof(Byte), "%02x", Data[I]);
      Hex += Byte;
    }
    std::printf("%-36s  %-12s  0x%08X  %5llu  %s\n", GuidText(Guid).c_str(), Text.c_str(), Attributes,
                static_cast<unsigned long long>(DataSize), Hex.c_str());
  }
  return 0;
}
