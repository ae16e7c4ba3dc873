// The operations through which a store's memory image (and the medium behind it) is changed.
// Every writer goes through these; the memory-only and the flash-backed store implement them.
#pragma once

#include "platform/uefi_types.h"

struct VAR_STORE_INTERFACE;

typedef bool (*STORE_BEGIN_WRITE)(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size);
typedef bool (*STORE_END_WRITE)(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size);
typedef bool (*STORE_ERASE_RANGE)(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size);
typedef bool (*STORE_WRITE_RANGE)(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size, const VOID *Source);
typedef EFI_STATUS (*STORE_BEGIN_REWRITE)(VAR_STORE_INTERFACE *This, UINT8 *Image, UINT64 Size);
typedef EFI_STATUS (*STORE_END_REWRITE)(VAR_STORE_INTERFACE *This, bool Failed, UINT8 *Image);
typedef EFI_STATUS (*STORE_CONVERT_POINTERS)(VAR_STORE_INTERFACE *This, UINT8 *NewImage);
typedef EFI_STATUS (*STORE_CHECK_AREA)(VAR_STORE_INTERFACE *This, UINT8 *Image);
typedef EFI_STATUS (*STORE_LOAD_AREA)(VAR_STORE_INTERFACE *This, UINT8 *Image, UINT64 Size, bool ReadOnly,
                                      UINT32 *FirstRecordOffset);

struct VAR_STORE_INTERFACE {
  STORE_BEGIN_WRITE BeginWrite;
  STORE_END_WRITE EndWrite;
  STORE_ERASE_RANGE EraseRange;
  STORE_WRITE_RANGE WriteRange;
  STORE_BEGIN_REWRITE BeginRewrite;
  STORE_END_REWRITE EndRewrite;
  STORE_CONVERT_POINTERS ConvertPointers;
  STORE_CHECK_AREA CheckArea;
  STORE_LOAD_AREA LoadArea;
};
