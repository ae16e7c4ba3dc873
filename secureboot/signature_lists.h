// Checks of key data: a payload for PK, KEK or an image security database must be a sequence of
// well-formed signature lists of the supported types, and an append is freed of the signatures
// the variable already holds.
#pragma once

#include "platform/uefi_types.h"

// EFI_SUCCESS when Data is a sequence of well-formed lists of supported types; bytes after the
// last whole list are allowed (they are stored with the data). EFI_SECURITY_VIOLATION for a
// null, empty or oversized payload or one whose first list does not fit; EFI_INVALID_PARAMETER
// for a malformed list or an EFI_CERT_X509_GUID list whose first certificate cannot be read.
EFI_STATUS ValidateSignatureLists(const VOID *Data, UINT64 DataSize);

// Removes from the new data, in place, every entry whose signature data (owner not compared) an
// entry of the stored data already holds; a list left with no entries is removed when it had
// one entry as the walk reached it and otherwise stays as its bare header. NewSize shrinks.
// EFI_SUCCESS when something is left; EFI_ALREADY_STARTED when nothing is (NewSize is then 0);
// nothing changes without stored data or when both are the same bytes. EFI_SECURITY_VIOLATION,
// with nothing changed, when the stored or the new data hold a list that cannot be walked (a
// size below its headers, an entry size below the owner GUID). EFI_INVALID_PARAMETER for a null
// NewSize, or null NewData with a non-zero size.
EFI_STATUS RemoveDuplicateSignatures(VOID *NewData, UINT64 *NewSize, const VOID *OldData, UINT64 OldSize);
