// Authenticated-write requests: the class of a request, decided by its name and vendor GUID, and
// the authentication state of the existing variable that the store writer hands over.
#pragma once

#include "persistence/record_writers.h"
#include "platform/uefi_types.h"

// AUTH_VARIABLE_INFO (persistence/record_writers.h) is filled by the store writer from the existing
// record and stored with the new one: Flags bits 4-5 hold the existing variable's authentication
// attributes, bit 0 a non-volatile store; Count is the monotonic count (count-based) or the
// timestamp in seconds since 1970 (time-based); Digest is the signer's key digest (count-based)
// or the signer digest of the signature service (time-based private variables).
#define AUTH_INFO_AUTHENTICATION_BITS \
  (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)

// The classes of an authenticated write. The first four are the key classes, whose data are
// signature lists (or, for OS recovery, are governed by the key databases).
enum AUTH_REQUEST_CLASS : UINT8 {
  AUTH_REQUEST_DATABASE,     // any name under EFI_IMAGE_SECURITY_DATABASE_GUID: db, dbx, dbt, dbr, ...
  AUTH_REQUEST_PK,           // PK under EFI_GLOBAL_VARIABLE
  AUTH_REQUEST_KEK,          // KEK under EFI_GLOBAL_VARIABLE
  AUTH_REQUEST_OS_RECOVERY,  // OsRecoveryOrder under EFI_GLOBAL_VARIABLE, OsRecovery#### under any GUID
  AUTH_REQUEST_PRIVATE,      // every other variable
};

// The class of a request for Name under Guid (both non-null).
AUTH_REQUEST_CLASS ClassifyAuthRequest(const CHAR16 *Name, const EFI_GUID *Guid);

inline bool IsKeyClass(AUTH_REQUEST_CLASS Class) { return Class != AUTH_REQUEST_PRIVATE; }

// Name equals Expected, both NUL-terminated UTF-16; compares no character past the first NUL.
bool NameIs(const CHAR16 *Name, const CHAR16 *Expected);
