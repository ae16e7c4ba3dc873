// Base types of the UEFI and PI environment the driver runs in: integer types, status codes,
// GUIDs, time, handles and the variable attribute bits. Written from the public UEFI standard.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
// UEFI on x64 uses the Microsoft calling convention, while GCC and Clang on other systems default
// to System V. Each function the firmware calls or provides needs this mark, or arguments arrive
// in the wrong registers.
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// As wide as a pointer: 8 bytes in a 64-bit build, 4 in a 32-bit one. Structures with such members
// change size between the two.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// A plain byte, not bool: any nonzero value counts as true, so test it against zero and do not
// compare it with 1.
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The top bit of the status, so its position follows the width of UINTN. In a 64-bit build
// EFI_NOT_FOUND is 0x800000000000000E.
#define EFI_ERROR_BIT (static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1))
#define EFIERR(n) (EFI_ERROR_BIT | static_cast<EFI_STATUS>(n))
// Tests the top bit alone, so warnings pass as success. Code that cares about a warning has to
// compare the status itself.
#define EFI_ERROR(s) ((static_cast<EFI_STATUS>(s) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS static_cast<EFI_STATUS>(0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)

// Warnings reuse the low numbers of the errors without the top bit: 1 is this warning, while
// EFI_LOAD_ERROR is the top bit plus 1.
#define EFI_WARN_UNKNOWN_GLYPH static_cast<EFI_STATUS>(1)
#define EFI_WARN_DELETE_FAILURE static_cast<EFI_STATUS>(2)
#define EFI_WARN_WRITE_FAILURE static_cast<EFI_STATUS>(3)
#define EFI_WARN_BUFFER_TOO_SMALL static_cast<EFI_STATUS>(4)
#define EFI_WARN_STALE_DATA static_cast<EFI_STATUS>(5)

// 16-byte identifier; the in-memory layout is the one stored in variable records.
struct EFI_GUID {
  // The first three fields are integers, stored low byte first on x86, while Data4 keeps the order
  // of the written form. 8BE4DF61 therefore lies in memory as 61 DF E4 8B.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Brings the fields so far to 8 bytes, so Nanosecond is aligned without hidden padding.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed offset from UTC in minutes; 2047 means that no time zone is given.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
// Describes one write and is not a property of the stored variable, so it does not come back when
// attributes are read.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u

// Task priority levels.
#define TPL_APPLICATION 4
// Code at a higher level interrupts code at a lower one, and a notification waits while the
// current level is at or above its own.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// Memory types of the page and pool allocators.
enum EFI_MEMORY_TYPE : UINT32 {
  // The position gives the number that the firmware interface uses, from 0 here up to
  // EfiMaxMemoryType, so entries must not be reordered.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  // Stays reserved after ExitBootServices, unlike boot services data, which the operating system
  // may reuse.
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

#define EFI_PAGE_SIZE 0x1000u
// Rounds up: 0x1000 bytes give 1 page, 0x1001 give 2 and 0 gives 0. The addition wraps for sizes
// within 0xFFF of the type's maximum.
#define EFI_SIZE_TO_PAGES(s) (((s) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE)
