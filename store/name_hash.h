// A 32-bit hash of a variable's name and GUID. A name hashes by its UTF-16 characters, so a
// record that stores the name in 8-bit form and a caller's UTF-16 query hash alike. The copy
// index of compaction and the lookup cache file variables under it.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// The hash of Name (NUL-terminated UTF-16) and Guid.
UINT32 HashVariableName(const CHAR16 *Name, const EFI_GUID *Guid);
// The same hash over a head record's stored name and GUID. False (Hash untouched) when the name
// has no terminator inside the record or the GUID slot lies outside the image: such a record
// matches no query.
bool HashRecordName(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Hash);
