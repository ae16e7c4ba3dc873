#include "driver/monotonic_counter.h"

#include <bit>
#include <string.h>

#include "platform/platform_services.h"
#include "services/well_known_guids.h"

constinit const CHAR16 MONOTONIC_COUNTER_NAME[] = u"MonotonicCounter";
constinit UINT32 HighPart = 0;
constinit UINT32 LowPart = 0;

static_assert(std::endian::native == std::endian::little, "the two halves of a count are placed by byte offset");

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // The variable services take non-const pointers; they do not write through them.
  CHAR16 *Name = const_cast<CHAR16 *>(MONOTONIC_COUNTER_NAME);
  EFI_GUID *Guid = const_cast<EFI_GUID *>(&DRIVER_VARIABLE_GUID);

  if (HighPart == 0) {
    UINT32 Stored = 0;
    UINTN DataSize = sizeof(Stored);
    const EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, &Stored);
    if (!EFI_ERROR(Status)) {
      HighPart = Stored;
    } else if (Status != EFI_NOT_FOUND) {
      return Status;
    }
  }

  HighPart += 1;

  // The whole 4-byte count is written back, also when a shorter value was stored: writing only
  // as many bytes as were read would drop the high bytes, and the count would fall back in a
  // later boot once it outgrew that size.
  UINT32 Value = HighPart;
  const EFI_STATUS Status = gRT->SetVariable(Name, Guid, MONOTONIC_COUNTER_ATTRIBUTES, sizeof(Value), &Value);
  if (EFI_ERROR(Status)) return Status;

  *HighCount = HighPart;
  return EFI_SUCCESS;
}

// The low half of *Count is set first; when the low count wraps, the high half is filled by the
// high count's advance, and stays as it was when that fails.
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  LowPart += 1;
  UINT8 *Halves = reinterpret_cast<UINT8 *>(Count);
  memcpy(Halves, &LowPart, sizeof(LowPart));

  UINT32 High = HighPart;
  if (LowPart == 0) {
    const EFI_STATUS Status = GetNextHighMonotonicCount(&High);
    if (EFI_ERROR(Status)) return Status;
  }
  memcpy(Halves + sizeof(LowPart), &High, sizeof(High));
  return EFI_SUCCESS;
}

void ResetMonotonicCounterState() {
  HighPart = 0;
  LowPart = 0;
}
