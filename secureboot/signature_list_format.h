// EFI_SIGNATURE_LIST, the unit of key data (PK, KEK, db, dbx, dbt, dbr): a 28-byte header,
// SignatureHeaderSize bytes of header, then entries of SignatureSize bytes, each a 16-byte owner
// GUID followed by the signature data. All fields little-endian, read through store/le_bytes.h.
#pragma once

#define SIGNATURE_LIST_OFFSET_TYPE 0          // EFI_GUID SignatureType
#define SIGNATURE_LIST_OFFSET_LIST_SIZE 16    // u32 SignatureListSize, the whole list
#define SIGNATURE_LIST_OFFSET_HEADER_SIZE 20  // u32 SignatureHeaderSize
#define SIGNATURE_LIST_OFFSET_ENTRY_SIZE 24   // u32 SignatureSize, one entry with its owner
#define SIGNATURE_LIST_HEADER_SIZE 28
#define SIGNATURE_OWNER_SIZE 16               // EFI_SIGNATURE_DATA.SignatureOwner

// Limits of the key data the driver stores.
#define SIGNATURE_DATA_MAX_SIZE 0x20000u  // a whole payload
#define SIGNATURE_LIST_MIN_SIZE 45u       // header, owner GUID and one byte
#define SIGNATURE_LIST_MAX_SIZE 0x20000u
