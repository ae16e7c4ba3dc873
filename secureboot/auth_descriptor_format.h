// The authentication descriptors in front of the data of an authenticated write, as callers send
// them: EFI_VARIABLE_AUTHENTICATION_2 (time-based) and EFI_VARIABLE_AUTHENTICATION (count-based).
// All fields little-endian, read and written through store/le_bytes.h.
#pragma once

// EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID whose dwLength
// covers its own 24-byte header and the PKCS#7 signed data; the payload follows.
#define AUTH2_OFFSET_TIMESTAMP 0
#define AUTH2_TIMESTAMP_SIZE 16
#define AUTH2_OFFSET_LENGTH 16         // u32 dwLength
#define AUTH2_OFFSET_REVISION 20       // u16 wRevision
#define AUTH2_OFFSET_CERTIFICATE_TYPE 22  // u16 wCertificateType
#define AUTH2_OFFSET_CERT_TYPE_GUID 24    // EFI_CERT_TYPE_PKCS7_GUID
#define AUTH2_OFFSET_CERT_DATA 40
#define AUTH2_MIN_SIZE 40                 // a descriptor without signed data
#define AUTH2_MIN_CERT_LENGTH 24          // dwLength of a certificate without signed data

// EFI_TIME, 16 bytes.
#define EFI_TIME_OFFSET_YEAR 0  // u16
#define EFI_TIME_OFFSET_MONTH 2
#define EFI_TIME_OFFSET_DAY 3
#define EFI_TIME_OFFSET_HOUR 4
#define EFI_TIME_OFFSET_MINUTE 5
#define EFI_TIME_OFFSET_SECOND 6
#define EFI_TIME_OFFSET_PAD1 7
#define EFI_TIME_OFFSET_NANOSECOND 8  // u32
#define EFI_TIME_OFFSET_TIMEZONE 12   // i16
#define EFI_TIME_OFFSET_DAYLIGHT 14
#define EFI_TIME_OFFSET_PAD2 15

#define WIN_CERT_TYPE_EFI_GUID 0x0EF1
#define WIN_CERT_REVISION 0x0200

// EFI_VARIABLE_AUTHENTICATION, 560 bytes: MonotonicCount, a WIN_CERTIFICATE_UEFI_GUID of type
// EFI_CERT_TYPE_RSA2048_SHA256_GUID, then EFI_CERT_BLOCK_RSA_2048_SHA256.
#define AUTH1_OFFSET_MONOTONIC_COUNT 0  // u64
#define AUTH1_OFFSET_LENGTH 8           // u32 dwLength
#define AUTH1_OFFSET_REVISION 12
#define AUTH1_OFFSET_CERTIFICATE_TYPE 14
#define AUTH1_OFFSET_CERT_TYPE_GUID 16
#define AUTH1_OFFSET_HASH_TYPE 32
#define AUTH1_OFFSET_PUBLIC_KEY 48
#define AUTH1_OFFSET_SIGNATURE 304
#define AUTH1_RSA2048_SIZE 256
#define AUTH1_SIZE 560
