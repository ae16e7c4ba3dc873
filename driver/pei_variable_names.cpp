#include "driver/pei_variable_names.h"

#include <string.h>

#include "persistence/store_setup.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/le_bytes.h"

const EFI_GUID PEI_VARIABLE_NAME_HOB_GUID = {0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};

namespace {

constexpr UINT32 kGuidHobHeader = 24;

// Whether two names are the same, compared unit by unit up to and including the NUL; whatever a
// NameSize covers after the NUL is not part of the name. A name without a NUL within its size is
// the same only as a name of that size with the same units.
bool SameName(const UINT8 *A, UINT16 SizeA, const UINT8 *B, UINT16 SizeB) {
  for (UINT32 I = 0; I + 1 < SizeA && I + 1 < SizeB; I += 2) {
    UINT16 Unit = ReadU16(A + I);
    if (Unit != ReadU16(B + I)) return false;
    if (Unit == 0) return true;
  }
  return SizeA == SizeB;
}

// Whether the buffer's records already hold one with this record's name and GUID.
bool AlreadyHeld(const UINT8 *Buffer, UINT32 Total, const UINT8 *Record) {
  UINT16 NameSize = ReadU16(Record);
  for (UINT32 At = 2; At + PEI_VARIABLE_NAME_RECORD_HEADER <= Total;) {
    const UINT8 *Held = Buffer + At;
    UINT16 HeldSize = ReadU16(Held);
    if (memcmp(Held + 2, Record + 2, sizeof(EFI_GUID)) == 0 &&
        SameName(Held + PEI_VARIABLE_NAME_RECORD_HEADER, HeldSize, Record + PEI_VARIABLE_NAME_RECORD_HEADER,
                 NameSize)) {
      return true;
    }
    At += PEI_VARIABLE_NAME_RECORD_HEADER + HeldSize;
  }
  return false;
}

}  // namespace

void CollectPeiVariableNames() {
  UINT8 *Hob = GetHobList();
  if (Hob == nullptr) return;
  UINT8 *Buffer = nullptr;
  UINT32 Total = 0;
  UINT16 Count = 0;
  while (FindGuidHob(&PEI_VARIABLE_NAME_HOB_GUID, &Hob) == EFI_SUCCESS) {
    const UINT8 *Record = Hob + kGuidHobHeader;
    UINT16 HobLength = ReadU16(Hob + 2);
    // A record that does not fit its HOB is not read.
    if (HobLength < kGuidHobHeader + PEI_VARIABLE_NAME_RECORD_HEADER ||
        ReadU16(Record) > HobLength - kGuidHobHeader - PEI_VARIABLE_NAME_RECORD_HEADER) {
      continue;
    }
    if (Buffer == nullptr) {
      UINT8 Probe[8];
      UINT64 ProbeSize = sizeof(Probe);
      if (GetVariableLocal(u"OruPeiVarStr", &DRIVER_VARIABLE_GUID, nullptr, &ProbeSize, Probe) == EFI_BUFFER_TOO_SMALL) {
        DispatchSetVariable(u"OruPeiVarStr", &DRIVER_VARIABLE_GUID, 0, 0, nullptr);
        return;
      }
      VOID *Pool = nullptr;
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, PEI_VARIABLE_NAMES_MAX, &Pool))) return;
      Buffer = static_cast<UINT8 *>(Pool);
      Total = 2;
      Count = 0;
    }
    UINT32 Size = PEI_VARIABLE_NAME_RECORD_HEADER + ReadU16(Record);
    if (Total + Size > PEI_VARIABLE_NAMES_MAX) {
      gBS->FreePool(Buffer);
      return;
    }
    if (AlreadyHeld(Buffer, Total, Record)) continue;
    memcpy(Buffer + Total, Record, Size);
    Total += Size;
    Count = static_cast<UINT16>(Count + 1);
  }
  if (Buffer == nullptr) return;
  WriteU16(Buffer, Count);
  DispatchSetVariable(u"OruPeiVarStr", &DRIVER_VARIABLE_GUID, 0x03, Total, Buffer);
  gBS->FreePool(Buffer);
}
