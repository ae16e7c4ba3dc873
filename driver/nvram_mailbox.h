// NVRAM_MAILBOX: the record through which the SMM side of the variable services finds this
// driver. The driver entry stores it as the data of the variable NvramMailBox (vendor
// NVRAM_MAILBOX_GUID, BOOTSERVICE_ACCESS only, so it is gone after ExitBootServices).
//
// Layout, 24 bytes, little-endian; all three are physical addresses of the driver's memory:
//   0   8  StoreTable       the driver's VAR_STORE_TABLE
//   8   8  Connect          the driver's ConnectSmmForwarding
//   16  8  ForwardingState  the driver's two-byte SMM_FORWARDING_STATE
#pragma once

#include "platform/uefi_types.h"

// 45AC8863-E3FA-4A38-A23C-00BCD10CBD50: vendor GUID of NvramMailBox, and the header GUID of every
// message in the SMM communication buffer.
extern const EFI_GUID NVRAM_MAILBOX_GUID;

struct NVRAM_MAILBOX {
  UINT64 StoreTable;
  UINT64 Connect;
  UINT64 ForwardingState;
};
static_assert(sizeof(NVRAM_MAILBOX) == 24, "the mailbox is 24 bytes without padding");
static_assert(offsetof(NVRAM_MAILBOX, Connect) == 8 && offsetof(NVRAM_MAILBOX, ForwardingState) == 16);

// The function behind Connect; the SMM side calls it once it accepts requests.
typedef EFI_STATUS(EFIAPI *NVRAM_MAILBOX_CONNECT)(VOID);
