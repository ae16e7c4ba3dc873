/*
 * Answers the variable services either from the local stores or by packing the request into one
 * shared communication buffer and handing it to SMM. GetVariable, GetNextVariableName and
 * SetVariable run inside the critical section; the reading services first call ResyncStores, which
 * picks up store changes and decides when reads move to SMM. The forwarding functions fill the
 * buffer, call SendToSmm and check the sizes in the reply before copying data out. SetUpCommBuffer
 * must have succeeded before ConnectSmmForwarding can turn on forwarded writes.
 */
#include "driver/smm_forwarding.h"

#include <bit>
#include <string.h>
#include <type_traits>

#include "driver/critical_section.h"
#include "driver/nvram_mailbox.h"
#include "driver/variable_lock_protocol.h"
#include "persistence/defaults_store.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "store/le_bytes.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "store/store_traversal.h"

// The service entries hand their size arguments straight to the local services.
static_assert(std::is_same_v<UINTN, UINT64>, "sizes are 64-bit on this platform");
// Names travel as the caller's UTF-16 bytes, which are little-endian on this platform.
static_assert(std::endian::native == std::endian::little);

namespace {

// The offsets below count from the start of the buffer, but MessageLength leaves out this header,
// so every fixed length is an offset minus kHeaderSize. With the standard 24-byte header (GUID and
// length), the name of a GetVariable message at 72 gives a fixed length of 48.
constexpr UINT64 kHeaderSize = SMM_COMMUNICATE_HEADER_SIZE;

// GetVariable and SetVariable.
constexpr UINT32 kVarGuid = 32;
constexpr UINT32 kVarAttributes = 48;
constexpr UINT32 kVarNameSize = 56;
constexpr UINT32 kVarDataSize = 64;
constexpr UINT32 kVarName = 72;
constexpr UINT64 kVarFixedLength = kVarName - kHeaderSize;  // MessageLength before the name

// GetNextVariableName and RequestToLock.
constexpr UINT32 kNameNameSize = 32;
constexpr UINT32 kNameGuid = 40;
constexpr UINT32 kNameName = 56;
constexpr UINT64 kNameFixedLength = kNameName - kHeaderSize;

// QueryVariableInfo.
constexpr UINT32 kQueryAttributes = 32;
constexpr UINT32 kQueryMaximumStorage = 40;
constexpr UINT32 kQueryRemainingStorage = 48;
constexpr UINT32 kQueryMaximumVariable = 56;
constexpr UINT64 kQueryLength = 64 - kHeaderSize;

// ExitBootServices notice: the function code alone.
constexpr UINT64 kExitLength = 8;

// Store sizes of 4 GiB or more are refused, so doubling one in SetUpCommBuffer cannot overflow 64
// bits.
constexpr UINT64 kStorageLimit = 1ull << 32;

constexpr CHAR16 HW_ERR_REC_SUPPORT_NAME[] = u"HwErrRecSupport";

// Valid only once CommBuffer is set, which is why the forwarding functions test it before they
// touch a field.
UINT8 *At(UINT32 Offset) { return gForwarding.CommBuffer + Offset; }

void SetFunction(UINT64 Code) { WriteU64(At(SMM_MESSAGE_OFFSET_FUNCTION), Code); }

// Bytes left for name and data in a message whose fixed part is FixedLength bytes long.
UINT64 RoomAfter(UINT64 FixedLength) {
  // A fixed part that fills the whole message leaves 0 instead of a wrapped, huge value;
  // BoundedNameSize then returns 1 for any non-null name and the caller refuses it.
  return gForwarding.CommMaxMessage > FixedLength ? gForwarding.CommMaxMessage - FixedLength : 0;
}

UINT64 Smaller(UINT64 A, UINT64 B) { return A < B ? A : B; }

// MaximumVariableStorageSize of the store that Attributes selects.
EFI_STATUS StorageSize(UINT32 Attributes, UINT64 *Size) {
  UINT64 Maximum = 0;
  UINT64 Remaining = 0;
  UINT64 Largest = 0;
  const EFI_STATUS Status = QueryVariableInfoLocal(Attributes, &Maximum, &Remaining, &Largest);
  if (EFI_ERROR(Status)) return Status;
  if (Maximum >= kStorageLimit) return EFI_OUT_OF_RESOURCES;
  *Size = Maximum;
  return EFI_SUCCESS;
}

void RefreshStore(VAR_STORE_INFO *Store) {
  if (Store == nullptr) return;
  InitStoreCursors(Store);
  FindStoreEnd(Store);
}

}  // namespace

// Returns the size in bytes including the NUL, 0 for a null name, or Limit + 1 when no NUL ends
// within Limit, so one comparison with the limit detects an overlong name. For u"AB", Limit 6
// finds the NUL at K = 4 and returns 6; Limit 5 stops after K = 2 and also returns 6, which is now
// above the limit.
UINT64 BoundedNameSize(const CHAR16 *Name, UINT64 Limit) {
  if (Name == nullptr) return 0;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Name);
  // A unit that would reach past Limit is not read: the name cannot end within Limit bytes then.
  for (UINT64 K = 0; Limit >= 2 && K <= Limit - 2; K += 2) {
    if (ReadU16(Bytes + K) == 0) return K + 2;
  }
  return Limit + 1;
}

EFI_STATUS SetUpCommBuffer() {
  UINT64 NvSize = 0;
  EFI_STATUS Status =
      StorageSize(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &NvSize);
  if (EFI_ERROR(Status)) return Status;
  UINT64 VolatileSize = 0;
  Status = StorageSize(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &VolatileSize);
  if (EFI_ERROR(Status)) return Status;

  // The larger store decides: 128 KiB non-volatile and 64 KiB volatile give a 256 KiB buffer.
  const UINT64 Size = 2 * (NvSize > VolatileSize ? NvSize : VolatileSize);
  VOID *Block = nullptr;
  // Runtime memory, because forwarded calls still use the block after boot services have ended.
  Status = gBS->AllocatePool(EfiRuntimeServicesData, Size, &Block);
  if (EFI_ERROR(Status)) return Status;

  // The state is filled in only after everything that can fail has succeeded, so a null CommBuffer
  // reliably means that nothing can be forwarded.
  gForwarding.CommBuffer = static_cast<UINT8 *>(Block);
  // Stays physical when CommBuffer is converted to a virtual address: the driver fills the block
  // through CommBuffer, while Communicate is given this address.
  gForwarding.CommBufferPhysical = Block;
  gForwarding.CommBufferSize = Size;
  gForwarding.CommMaxMessage = Size - kHeaderSize;
  // Written once for all messages; later requests rewrite only the length, the function code and
  // their own fields.
  WriteGuid(At(0), &NVRAM_MAILBOX_GUID);
  return EFI_SUCCESS;
}

// Sends the message the caller has already built. The function field carries the request code out
// and the handler's status back, so the caller must set it anew for each message.
EFI_STATUS SendToSmm(UINT64 MessageLength) {
  if (gForwarding.SmmCommunication == nullptr) return EFI_UNSUPPORTED;
  if (gForwarding.CommBuffer == nullptr || MessageLength > gForwarding.CommMaxMessage) return EFI_OUT_OF_RESOURCES;
  const UINT64 Sent = ReadU64(At(SMM_MESSAGE_OFFSET_FUNCTION));
  WriteU64(At(SMM_MESSAGE_OFFSET_LENGTH), MessageLength);
  UINTN CommSize = MessageLength + kHeaderSize;
  const EFI_STATUS Status = gForwarding.SmmCommunication->Communicate(gForwarding.SmmCommunication,
                                                                      gForwarding.CommBufferPhysical, &CommSize);
  if (EFI_ERROR(Status)) return Status;
  const UINT64 Answer = ReadU64(At(SMM_MESSAGE_OFFSET_FUNCTION));
  // An unchanged field means that no handler wrote an answer, even though Communicate itself
  // succeeded.
  if (Answer == Sent) return EFI_NO_RESPONSE;
  return static_cast<EFI_STATUS>(Answer);
}

EFI_STATUS SendExitBootServicesNotice() {
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  SetFunction(SMM_VARIABLE_FUNCTION_EXIT_BOOT_SERVICES);
  return SendToSmm(kExitLength);
}

EFI_STATUS ForwardGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINT64 *DataSize, VOID *Data) {
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null Data with size 0 is accepted, so a caller can ask for the needed size first.
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  const UINT64 Room = RoomAfter(kVarFixedLength);
  const UINT64 N = BoundedNameSize(VariableName, Room);
  if (N > Room) return EFI_NOT_FOUND;

  // The offer is what the message can still hold, at most the caller's size: with Room 1000, a
  // 20-byte name and *DataSize 4096, it is 980.
  const UINT64 Offered = Smaller(Room - N, *DataSize);
  SetFunction(SMM_VARIABLE_FUNCTION_GET_VARIABLE);
  WriteU64(At(kVarDataSize), Offered);
  WriteGuid(At(kVarGuid), VendorGuid);
  WriteU64(At(kVarNameSize), N);
  memcpy(At(kVarName), VariableName, N);

  const EFI_STATUS Status = SendToSmm(kVarFixedLength + N + Offered);
  // EFI_BUFFER_TOO_SMALL passes through because its reply carries the size the caller needs; other
  // errors leave the caller's variables untouched.
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  const UINT64 Size = ReadU64(At(kVarDataSize));
  if (Status == EFI_BUFFER_TOO_SMALL) {
    *DataSize = Size;
    return Status;
  }
  // The data is copied from where the handler says the name ends, and into the caller's buffer:
  // both must stay inside what this request offered.
  const UINT64 NameSize = ReadU64(At(kVarNameSize));
  // NameSize is tested first, since Room - NameSize would wrap for a larger value and let any Size
  // through.
  if (NameSize > Room || Size > Room - NameSize || Size > Offered) return EFI_DEVICE_ERROR;
  *DataSize = Size;
  if (Attributes != nullptr) *Attributes = ReadU32(At(kVarAttributes));
  if (Size != 0) memcpy(Data, At(kVarName) + NameSize, Size);
  return Status;
}

EFI_STATUS ForwardGetNextVariableName(UINT64 *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Room = RoomAfter(kNameFixedLength);
  // The walk stays inside the caller's buffer too: a name that does not end within
  // *VariableNameSize bytes is refused whatever follows it, and what follows is not the caller's.
  const UINT64 N = BoundedNameSize(VariableName, Smaller(Room, *VariableNameSize));
  // BoundedNameSize overran whichever limit was smaller, and the two tests tell them apart. With a
  // caller size of 10 and Room 100, N is 11 and fails here; with a caller size of 200 and Room
  // 100, N is 101, passes here and fails the next test.
  if (N > *VariableNameSize) return EFI_INVALID_PARAMETER;
  if (N > Room) return EFI_NOT_FOUND;

  const UINT64 Offered = Smaller(Room - N, *VariableNameSize);
  SetFunction(SMM_VARIABLE_FUNCTION_GET_NEXT_VARIABLE_NAME);
  WriteU64(At(kNameNameSize), Offered);
  WriteGuid(At(kNameGuid), VendorGuid);
  // The previous name goes into the field where the next one comes back, so the request name is
  // gone after the call.
  memcpy(At(kNameName), VariableName, N);

  const EFI_STATUS Status = SendToSmm(kNameFixedLength + Offered);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  const UINT64 Size = ReadU64(At(kNameNameSize));
  if (Status == EFI_BUFFER_TOO_SMALL) {
    *VariableNameSize = Size;
    return Status;
  }
  // Offered is never above *VariableNameSize, so this single test bounds both the read from the
  // buffer and the write to the caller.
  if (Size > Offered) return EFI_DEVICE_ERROR;
  *VariableNameSize = Size;
  memcpy(VariableName, At(kNameName), Size);
  ReadGuid(At(kNameGuid), VendorGuid);
  return Status;
}

EFI_STATUS ForwardSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINT64 DataSize, const VOID *Data) {
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // A DataSize of 0, the usual way to delete a variable, needs no Data.
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Room = RoomAfter(kVarFixedLength);
  const UINT64 N = BoundedNameSize(VariableName, Room);
  // Testing N first keeps Room - N from wrapping, and subtracting avoids the sum N + DataSize,
  // which a huge DataSize could overflow.
  if (N > Room || DataSize > Room - N) return EFI_OUT_OF_RESOURCES;

  WriteU32(At(kVarAttributes), Attributes);
  SetFunction(SMM_VARIABLE_FUNCTION_SET_VARIABLE);
  WriteU64(At(kVarDataSize), DataSize);
  WriteGuid(At(kVarGuid), VendorGuid);
  WriteU64(At(kVarNameSize), N);
  memcpy(At(kVarName), VariableName, N);
  // The data starts right after the name's NUL without padding; the name size field tells the
  // receiver where that is.
  if (DataSize != 0) memcpy(At(kVarName) + N, Data, DataSize);
  return SendToSmm(kVarFixedLength + N + DataSize);
}

// Serves as the member of the variable lock protocol and is also called directly by
// ConnectSmmForwarding. The message has the same layout as GetNextVariableName, with the name size
// counting the NUL.
EFI_STATUS EFIAPI RequestToLock(const EDKII_VARIABLE_LOCK_PROTOCOL *This, CHAR16 *VariableName,
                                EFI_GUID *VendorGuid) {
  (void)This;
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Room = RoomAfter(kNameFixedLength);
  const UINT64 N = BoundedNameSize(VariableName, Room);
  if (N > Room) return EFI_OUT_OF_RESOURCES;

  WriteU64(At(kNameNameSize), N);
  SetFunction(SMM_VARIABLE_FUNCTION_REQUEST_TO_LOCK);
  WriteGuid(At(kNameGuid), VendorGuid);
  memcpy(At(kNameName), VariableName, N);
  return SendToSmm(kNameFixedLength + N);
}

void ResyncStores() {
  // Nothing to do while writes are still local, as the driver then knows of its own changes, nor
  // once reads are forwarded, as the local view is no longer used. Between the two, SMM writes and
  // the driver reads.
  if (gFlags.WritesForwarded == 0 || gFlags.ReadsForwarded != 0) return;
  // The SMM side writes these bytes on its own: each step reads them afresh.
  volatile SMM_FORWARDING_STATE *State = &gForwarding.State;
  // Switches reads over for good; pending change bits can be ignored because the local stores are
  // not read after this.
  if (State->SmmReady != 0) {
    gFlags.ReadsForwarded = 1;
    return;
  }
  if ((State->StoresChanged & SMM_STORE_CHANGED_NV) != 0) {
    RefreshStore(gStoreTable.NvStore);
    // An enumeration position from before the change may no longer fit the records, so it is
    // dropped.
    gStoreTable.EnumStore = 0;
    BindDefaultsStores();
  }
  if ((State->StoresChanged & SMM_STORE_CHANGED_VOLATILE) != 0) RefreshStore(gStoreTable.VolatileStore);
  if (State->StoresChanged != 0) {
    // Cleared before the rebuild, so a change reported while the cache is being rebuilt stays
    // pending for the next call. One rebuild covers both stores.
    State->StoresChanged = 0;
    RebuildCache();
  }
}

EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  EFI_STATUS Status = EnterCriticalSection();
  if (EFI_ERROR(Status)) return Status;
  // Runs inside the critical section because it can change the store table and the cache, and
  // before the test below because it can set ReadsForwarded.
  ResyncStores();
  if (gFlags.ReadsForwarded != 0) {
    Status = ForwardGetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  } else {
    Status = GetVariableLocal(VariableName, VendorGuid, Attributes, DataSize, Data);
  }
  LeaveCriticalSection();
  return Status;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  EFI_STATUS Status = EnterCriticalSection();
  if (EFI_ERROR(Status)) return Status;
  ResyncStores();
  if (gFlags.ReadsForwarded != 0) {
    Status = ForwardGetNextVariableName(VariableNameSize, VariableName, VendorGuid);
  } else {
    Status = GetNextVariableNameLocal(VariableNameSize, VariableName, VendorGuid);
  }
  LeaveCriticalSection();
  return Status;
}

// Needs no ResyncStores: a local write happens only while WritesForwarded is 0, when that call
// would return at once, and a forwarded write does not use the local view.
EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  EFI_STATUS Status = EnterCriticalSection();
  if (EFI_ERROR(Status)) return Status;
  if (gFlags.WritesForwarded != 0) {
    Status = ForwardSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  } else {
    Status = DispatchSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  }
  LeaveCriticalSection();
  return Status;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  // Tested before the path is chosen, so the refusal applies to local and forwarded queries alike.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0 && gForwarding.AuthenticatedWriteRefused != 0) {
    return EFI_UNSUPPORTED;
  }
  ResyncStores();
  if (gFlags.ReadsForwarded == 0) {
    if (Attributes == 0) return EFI_INVALID_PARAMETER;
    return QueryVariableInfoLocal(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                  MaximumVariableSize);
  }
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  // All three outputs are required on this path, since they are written without further checks
  // once SMM has answered.
  if (Attributes == 0 || MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  WriteU32(At(kQueryAttributes), Attributes);
  SetFunction(SMM_VARIABLE_FUNCTION_QUERY_VARIABLE_INFO);
  const EFI_STATUS Status = SendToSmm(kQueryLength);
  if (EFI_ERROR(Status)) return Status;
  *MaximumVariableStorageSize = ReadU64(At(kQueryMaximumStorage));
  *RemainingVariableStorageSize = ReadU64(At(kQueryRemainingStorage));
  *MaximumVariableSize = ReadU64(At(kQueryMaximumVariable));
  return Status;
}

EFI_STATUS EFIAPI ConnectSmmForwarding(VOID) {
  // The protocol pointer doubles as the mark of a finished connection: a second call changes
  // nothing, while a failed lookup leaves it null and the call can be repeated.
  if (gForwarding.SmmCommunication != nullptr) return EFI_ALREADY_STARTED;
  if (gForwarding.CommBuffer == nullptr) return EFI_UNSUPPORTED;
  EFI_GUID ProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID_INIT;
  VOID *Interface = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  gForwarding.SmmCommunication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
  // From here SetVariable goes to SMM and ResyncStores starts to act; reads stay local until
  // SmmReady is set.
  gFlags.WritesForwarded = 1;

  EFI_HANDLE Handle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Handle, const_cast<EFI_GUID *>(&EDKII_VARIABLE_LOCK_PROTOCOL_GUID),
                                         static_cast<VOID *>(&gVariableLock), static_cast<VOID *>(nullptr));
  // Must follow the assignment of SmmCommunication, without which SendToSmm returns
  // EFI_UNSUPPORTED.
  RequestToLock(&gVariableLock, const_cast<CHAR16 *>(HW_ERR_REC_SUPPORT_NAME),
                const_cast<EFI_GUID *>(&EFI_GLOBAL_VARIABLE));
  return EFI_SUCCESS;
}

VOID EFIAPI OnReadyToLock(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  gFlags.LockingEnabled = 1;
  // Ends local writes even when SMM never connected; a valid SetVariable that fits the buffer then
  // fails with EFI_UNSUPPORTED instead of changing the stores.
  if (gFlags.WritesForwarded == 0) gFlags.WritesForwarded = 1;
}
