// The four variable service entries and the road to the SMM variable handler.
//
// Each entry chooses between the local services and forwarding to SMM through one shared
// communication buffer. Forwarding starts in two steps and never goes back:
//   Local             reads and writes served here                        (driver entry)
//   Writes forwarded  SetVariable to SMM; reads served here, after
//                     ResyncStores has followed what SMM changed          (ConnectSmmForwarding
//                                                                          or OnReadyToLock)
//   All forwarded     everything to SMM                                   (the first service call
//                                                                          after SmmReady is set)
// GetVariable, GetNextVariableName and SetVariable pass through the service guard;
// QueryVariableInfo, RequestToLock and the ExitBootServices notice do not.
//
// Communication buffer, offsets from its start, little-endian, byte-packed:
//   0   16  HeaderGuid     NVRAM_MAILBOX_GUID, written once           } the PI communicate
//   16  8   MessageLength  bytes from offset 24 to the payload's end   } header
//   24  8   Function       function code in; the handler's EFI_STATUS out
//   32  …   payload of the function:
//     GetVariable, SetVariable   32 VendorGuid(16), 48 Attributes(4), 52 reserved(4),
//                                56 NameSize(8), 64 DataSize(8), 72 Name, 72+NameSize Data
//     GetNextVariableName        32 NameSize(8), 40 VendorGuid(16), 56 Name
//     QueryVariableInfo          32 Attributes(4), 36 reserved(4), 40 MaximumVariableStorageSize,
//                                48 RemainingVariableStorageSize, 56 MaximumVariableSize
//     RequestToLock              32 NameSize(8), 40 VendorGuid(16), 56 Name
//     ExitBootServices notice    none
// Names are UTF-16 with their NUL, and NameSize counts the NUL. What the handler writes back is
// outside input: every size it returns is checked against the buffer and the caller's room
// before anything is copied.
#pragma once

#include "platform/smm_communication_protocol.h"
#include "platform/uefi_tables.h"
#include "platform/uefi_types.h"

// Function codes.
#define SMM_VARIABLE_FUNCTION_GET_VARIABLE 0xC000000000000000ull
#define SMM_VARIABLE_FUNCTION_GET_NEXT_VARIABLE_NAME 0xC000000000000001ull
#define SMM_VARIABLE_FUNCTION_SET_VARIABLE 0xC000000000000002ull
#define SMM_VARIABLE_FUNCTION_QUERY_VARIABLE_INFO 0xC000000000000003ull
#define SMM_VARIABLE_FUNCTION_REQUEST_TO_LOCK 0xC000000000000004ull
#define SMM_VARIABLE_FUNCTION_EXIT_BOOT_SERVICES 0xC000000000000005ull

// Offsets in the buffer.
#define SMM_MESSAGE_OFFSET_LENGTH 16u
#define SMM_MESSAGE_OFFSET_FUNCTION 24u
#define SMM_MESSAGE_OFFSET_PAYLOAD 32u

// Two bytes in driver memory that the SMM side writes; their address is in NVRAM_MAILBOX.
struct SMM_FORWARDING_STATE {
  UINT8 SmmReady;       // non-zero: reads are to be forwarded from now on
  UINT8 StoresChanged;  // SMM_STORE_CHANGED_*: which images SMM changed since the last refresh
};
static_assert(sizeof(SMM_FORWARDING_STATE) == 2);

struct EDKII_VARIABLE_LOCK_PROTOCOL;

#define SMM_STORE_CHANGED_NV 0x01u
#define SMM_STORE_CHANGED_VOLATILE 0x02u

struct FORWARDING_STATE {
  // The two bytes the SMM side writes.
  SMM_FORWARDING_STATE State;
  // The communication buffer. CommBuffer is the pointer messages are built through; it is
  // converted at the virtual address change. CommBufferPhysical is what Communicate gets; it keeps
  // the physical address and is never converted. Both null until SetUpCommBuffer.
  UINT8 *CommBuffer;
  VOID *CommBufferPhysical;
  UINT64 CommBufferSize;
  // CommBufferSize − 24: the most MessageLength may be.
  UINT64 CommMaxMessage;
  // The located communication protocol, or null. Located once, by ConnectSmmForwarding;
  // converted at the virtual address change.
  EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication;
  // Set by the driver entry: the authenticated-write attribute (EFI_VARIABLE_AUTHENTICATED_WRITE_
  // ACCESS) is refused, as UEFI 2.7 and later require. QueryVariableInfo then answers
  // EFI_UNSUPPORTED for it.
  UINT8 AuthenticatedWriteRefused;
};

// Forwarding in the driver state.
extern FORWARDING_STATE &gForwarding;

// The service entries, with the runtime services signatures.
EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data);
EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data);
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

// Published in NVRAM_MAILBOX; the SMM side calls it at boot time once it accepts requests.
// Locates the communication protocol, forwards writes from now on, installs the variable lock
// interface and locks HwErrRecSupport. EFI_ALREADY_STARTED when already connected (nothing
// changes), EFI_UNSUPPORTED without a buffer, LocateProtocol's error.
EFI_STATUS EFIAPI ConnectSmmForwarding(VOID);

// Notification of the DXE/SMM ready-to-lock protocol: enables the lock list and forwards writes
// from now on, connected or not.
VOID EFIAPI OnReadyToLock(EFI_EVENT Event, VOID *Context);

// The member of the variable lock interface; takes no guard. This is not looked at.
EFI_STATUS EFIAPI RequestToLock(const EDKII_VARIABLE_LOCK_PROTOCOL *This, CHAR16 *VariableName,
                                EFI_GUID *VendorGuid);

// Allocates the buffer (EfiRuntimeServicesData pool) at twice the larger of the two stores'
// MaximumVariableStorageSize and writes its header GUID. The local QueryVariableInfo's error and
// AllocatePool's error are returned; a store of 4 GiB or more gives EFI_OUT_OF_RESOURCES.
EFI_STATUS SetUpCommBuffer();

// Sends the message in the buffer, whose Function is already written. EFI_UNSUPPORTED without a
// protocol; EFI_OUT_OF_RESOURCES without a buffer or for a message longer than CommMaxMessage;
// Communicate's error; EFI_NO_RESPONSE when the handler left Function as it was; otherwise the
// handler's status.
EFI_STATUS SendToSmm(UINT64 MessageLength);

// Tells SMM that boot services have ended (function 5), when the buffer exists; EFI_UNSUPPORTED
// without a buffer, otherwise SendToSmm's result. Called at ExitBootServices, without the guard.
EFI_STATUS SendExitBootServicesNotice();

// The forwarding halves of the services, with the services' arguments. The caller's outputs are
// written only after the handler has answered, and only on success (*DataSize and
// *VariableNameSize also on EFI_BUFFER_TOO_SMALL). An answer whose sizes do not fit the room that
// was offered gives EFI_DEVICE_ERROR.
EFI_STATUS ForwardGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINT64 *DataSize, VOID *Data);
EFI_STATUS ForwardGetNextVariableName(UINT64 *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS ForwardSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINT64 DataSize, const VOID *Data);

// While writes are forwarded and reads are not: switches to forwarded reads once SmmReady is set,
// otherwise refreshes the descriptors, defaults bindings and lookup cache of the stores that
// StoresChanged names, then clears it.
void ResyncStores();

// Size of Name in bytes with its NUL when the NUL lies within the first Limit bytes; Limit + 1
// (too large for every caller) when it does not; 0 for no name. Reads no byte at or beyond Limit.
UINT64 BoundedNameSize(const CHAR16 *Name, UINT64 Limit);
