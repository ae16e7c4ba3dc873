#include "secureboot/auth_request.h"

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"

bool NameIs(const CHAR16 *Name, const CHAR16 *Expected) {
  UINT64 I = 0;
  for (; Expected[I] != 0; ++I) {
    if (Name[I] != Expected[I]) return false;
  }
  return Name[I] == 0;
}

namespace {

bool IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// "OsRecovery" followed by exactly four upper-case hexadecimal digits.
bool IsOsRecoveryOption(const CHAR16 *Name) {
  const CHAR16 *Prefix = u"OsRecovery";
  UINT64 I = 0;
  for (; Prefix[I] != 0; ++I) {
    if (Name[I] != Prefix[I]) return false;
  }
  for (UINT64 Digit = 0; Digit < 4; ++Digit, ++I) {
    if (!IsUpperHexDigit(Name[I])) return false;
  }
  return Name[I] == 0;
}

}  // namespace

AUTH_REQUEST_CLASS ClassifyAuthRequest(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (GuidEqual(Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) return AUTH_REQUEST_DATABASE;
  bool Global = GuidEqual(Guid, &EFI_GLOBAL_VARIABLE);
  if (Global && NameIs(Name, u"PK")) return AUTH_REQUEST_PK;
  if (Global && NameIs(Name, u"KEK")) return AUTH_REQUEST_KEK;
  if ((Global && NameIs(Name, u"OsRecoveryOrder")) || IsOsRecoveryOption(Name)) return AUTH_REQUEST_OS_RECOVERY;
  return AUTH_REQUEST_PRIVATE;
}
