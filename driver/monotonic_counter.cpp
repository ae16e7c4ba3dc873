#include "driver/monotonic_counter.h"

#include <bit>
#include <string.h>

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"

constinit const CHAR16 MONOTONIC_COUNTER_NAME[] = u"MonotonicCounter";

static_assert(std::endian::native == std::endian::little, "the two halves of a count are placed by byte offset");

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // The variable services take non-const pointers; they do not write through them.
  CHAR16 *Name = const_cast<CHAR16 *>(MONOTONIC_COUNTER_NAME);
  EFI_GUID *Guid = const_cast<EFI_GUID *>(&DRIVER_VARIABLE_GUID);

  if (gCounter.HighPart == 0) {
    UINT32 Stored = 0;
    UINTN DataSize = sizeof(Stored);
    const EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, &Stored);
    if (!EFI_ERROR(Status)) {
      gCounter.HighPart = Stored;
    } else if (Status != EFI_NOT_FOUND) {
      return Status;
    }
  }

  // The next high count is handed out only once it is stored: were a count the driver could
  // not persist kept in memory, the next boot would start from the stored one and hand out again
  // what this boot did. The whole 4-byte count is written back, also when a shorter value was
  // stored: writing only as many bytes as were read would drop the high bytes, and the count
  // would fall back in a later boot once it outgrew that size.
  UINT32 Next = gCounter.HighPart + 1;
  const EFI_STATUS Status = gRT->SetVariable(Name, Guid, MONOTONIC_COUNTER_ATTRIBUTES, sizeof(Next), &Next);
  if (EFI_ERROR(Status)) return Status;
  gCounter.HighPart = Next;

  *HighCount = gCounter.HighPart;
  return EFI_SUCCESS;
}

// When the low count wraps, the count needs the high count's advance; when that fails nothing
// changes (the low half stays at its last value and *Count is left alone), so the next call
// tries the advance again instead of handing out a high count that was never stored.
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Low = gCounter.LowPart + 1;
  UINT32 High = gCounter.HighPart;
  if (Low == 0) {
    const EFI_STATUS Status = GetNextHighMonotonicCount(&High);
    if (EFI_ERROR(Status)) return Status;
  }
  gCounter.LowPart = Low;
  UINT8 *Halves = reinterpret_cast<UINT8 *>(Count);
  memcpy(Halves, &gCounter.LowPart, sizeof(gCounter.LowPart));
  memcpy(Halves + sizeof(gCounter.LowPart), &High, sizeof(High));
  return EFI_SUCCESS;
}
