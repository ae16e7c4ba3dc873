#include "secureboot/authenticated_deletion.h"

#include <string.h>

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_descriptor_format.h"
#include "secureboot/secure_boot_guids.h"
#include "services/nested_request.h"
#include "store/le_bytes.h"

namespace {

#define AUTHENTICATED_DELETION_ATTRIBUTES                                                             \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | \
   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)

// The platform's time, or the fixed default where there is no clock; only Year to Second count.
EFI_TIME DeletionTime() {
  EFI_TIME Time;
  memset(&Time, 0, sizeof(Time));
  Time.Year = AUTHENTICATED_DELETION_DEFAULT_YEAR;
  Time.Month = AUTHENTICATED_DELETION_DEFAULT_MONTH;
  Time.Day = AUTHENTICATED_DELETION_DEFAULT_DAY;
  Time.Hour = AUTHENTICATED_DELETION_DEFAULT_HOUR;
  Time.Minute = AUTHENTICATED_DELETION_DEFAULT_MINUTE;
  Time.Second = AUTHENTICATED_DELETION_DEFAULT_SECOND;
  // What GetTime answers is not looked at: a clock that fails leaves the default in place.
  if (gRT != nullptr && gRT->GetTime != nullptr) gRT->GetTime(&Time, nullptr);
  return Time;
}

// An EFI_VARIABLE_AUTHENTICATION_2 without signed data: the time, then an empty PKCS#7 certificate.
void BuildDeletionDescriptor(UINT8 *Descriptor) {
  EFI_TIME Time = DeletionTime();
  memset(Descriptor, 0, AUTH2_MIN_SIZE);
  WriteU16(Descriptor + EFI_TIME_OFFSET_YEAR, Time.Year);
  Descriptor[EFI_TIME_OFFSET_MONTH] = Time.Month;
  Descriptor[EFI_TIME_OFFSET_DAY] = Time.Day;
  Descriptor[EFI_TIME_OFFSET_HOUR] = Time.Hour;
  Descriptor[EFI_TIME_OFFSET_MINUTE] = Time.Minute;
  Descriptor[EFI_TIME_OFFSET_SECOND] = Time.Second;
  WriteU32(Descriptor + AUTH2_OFFSET_LENGTH, AUTH2_MIN_CERT_LENGTH);
  WriteU16(Descriptor + AUTH2_OFFSET_REVISION, WIN_CERT_REVISION);
  WriteU16(Descriptor + AUTH2_OFFSET_CERTIFICATE_TYPE, WIN_CERT_TYPE_EFI_GUID);
  memcpy(Descriptor + AUTH2_OFFSET_CERT_TYPE_GUID, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID));
}

}  // namespace

EFI_STATUS DeleteAuthenticatedVariable(const CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Size = 0;
  EFI_STATUS Status = NestedGetVariable(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  UINT8 Descriptor[AUTH2_MIN_SIZE];
  BuildDeletionDescriptor(Descriptor);
  return NestedSetVariable(Name, &EFI_GLOBAL_VARIABLE, AUTHENTICATED_DELETION_ATTRIBUTES, sizeof(Descriptor),
                           Descriptor);
}
