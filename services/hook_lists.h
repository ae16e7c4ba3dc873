// The hook lists of the variable services: null-terminated arrays of functions fixed when the
// driver is built. A hook returns EFI_UNSUPPORTED to leave a request to the next one; any other
// status is final.
#pragma once

#include "platform/uefi_types.h"

typedef EFI_STATUS (*PRE_SET_VARIABLE_HOOK)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                            UINT64 DataSize, const VOID *Data);
typedef EFI_STATUS (*POST_SET_VARIABLE_HOOK)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                             UINT64 DataSize, const VOID *Data, EFI_STATUS Status);
typedef EFI_STATUS (*GET_VARIABLE_HOOK)(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                        UINT64 *DataSize, VOID *Data);
typedef EFI_STATUS (*GET_NEXT_VARIABLE_NAME_HOOK)(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid);

extern const PRE_SET_VARIABLE_HOOK PRE_SET_VARIABLE_HOOKS[];
extern const POST_SET_VARIABLE_HOOK POST_SET_VARIABLE_HOOKS[];
extern const GET_VARIABLE_HOOK GET_VARIABLE_HOOKS[];
extern const GET_NEXT_VARIABLE_NAME_HOOK GET_NEXT_VARIABLE_NAME_HOOKS[];
