// A stand-in for the SMM variable handler, behind the PI SMM communication protocol.
//
// It reads every message from the bytes of the communication buffer by its own decoder and
// answers every function code the driver sends, serving the requests with the driver's own store
// code over the stores it reaches through the StoreTable address of the mailbox. Like the real
// SMM side it keeps its own view of those stores: before each request it sets up the store
// descriptors from the images (cursors, defaults bindings, no lookup cache), and afterwards the
// driver's descriptors and lookup cache are as they were, so the driver sees what SMM wrote only
// after its own refresh. Whenever a request changed a store image, it sets the image's bit in
// StoresChanged of the driver's SMM_FORWARDING_STATE; DeclareReady sets SmmReady.
//
// Message layout it expects (offsets from the buffer start, little-endian):
//   0 HeaderGuid (16) = 45AC8863-E3FA-4A38-A23C-00BCD10CBD50, 16 MessageLength (8),
//   24 Function (8), payload from 32; CommSize = MessageLength + 24.
//   0xC000000000000000 GetVariable          32 Guid, 48 Attributes, 56 NameSize, 64 DataSize,
//                                           72 Name, 72+NameSize Data;  length 48+Name+Data
//   0xC000000000000001 GetNextVariableName  32 NameSize, 40 Guid, 56 Name;  length 32+NameSize
//   0xC000000000000002 SetVariable          as GetVariable
//   0xC000000000000003 QueryVariableInfo    32 Attributes, 40/48/56 the three sizes;  length 40
//   0xC000000000000004 RequestToLock        32 NameSize, 40 Guid, 56 Name;  length 32+NameSize
//   0xC000000000000005 ExitBootServices     no payload;  length 8
// A message that breaks this layout is not served: it is recorded as a violation and answered
// with EFI_PROTOCOL_ERROR.
//
// Variables named by RequestToLock are read-only from then on: SetVariable answers
// EFI_WRITE_PROTECTED for them.
//
// Misbehaviour on request, for the failure paths of the driver: Communicate can fail outright,
// the handler can leave Function as it came, and an editor can rewrite every answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/smm_communication_protocol.h"
#include "platform/uefi_types.h"

class SimPlatform;
struct VAR_STORE_TABLE;

class SmmVariableHandler {
 public:
  static constexpr size_t kMailboxSize = 24;

  static constexpr uint64_t kGetVariable = 0xC000000000000000ull;
  static constexpr uint64_t kGetNextVariableName = 0xC000000000000001ull;
  static constexpr uint64_t kSetVariable = 0xC000000000000002ull;
  static constexpr uint64_t kQueryVariableInfo = 0xC000000000000003ull;
  static constexpr uint64_t kRequestToLock = 0xC000000000000004ull;
  static constexpr uint64_t kExitBootServices = 0xC000000000000005ull;

  // The header GUID every message must carry, as its 16 bytes.
  static constexpr std::array<uint8_t, 16> kHeaderGuidBytes = {0x63, 0x88, 0xAC, 0x45, 0xFA, 0xE3, 0x38, 0x4A,
                                                               0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50};

  // One Communicate call as it arrived, before it was served.
  struct Request {
    uint64_t function = 0;
    const void *commBuffer = nullptr;  // as passed
    UINTN commSize = 0;                // *CommSize as passed
    std::vector<uint8_t> bytes;        // the first commSize bytes of the buffer
  };

  // The 24 bytes of the NvramMailBox data the driver published: StoreTable, Connect and
  // ForwardingState addresses.
  explicit SmmVariableHandler(const std::array<uint8_t, kMailboxSize> &mailbox);
  SmmVariableHandler(const SmmVariableHandler &) = delete;
  SmmVariableHandler &operator=(const SmmVariableHandler &) = delete;

  // Installs the communication protocol on a new handle of Platform. The handler must outlive
  // the platform's use of it.
  void Install(SimPlatform &platform);
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &instance_.protocol; }

  // The SMM side's own steps: calls the Connect function of the mailbox; sets SmmReady.
  EFI_STATUS Connect();
  void DeclareReady();

  // Misbehaviour. A failing Communicate records the request and returns Status without serving
  // it or writing the buffer; EFI_SUCCESS behaves again.
  void FailCommunicate(EFI_STATUS status) { failStatus_ = status; }
  // Leaves Function (and everything else) as the request left it.
  void LeaveFunctionUnchanged(bool leave) { leaveFunction_ = leave; }
  // Runs after every answer, with the buffer and CommSize; may rewrite anything.
  using Editor = std::function<void(uint8_t *buffer, UINTN commSize)>;
  void EditAnswers(Editor editor) { editor_ = std::move(editor); }
  // Runs when a well-formed request arrives, before it is served.
  using Hook = std::function<void(uint64_t function)>;
  void OnRequest(Hook hook) { onRequest_ = std::move(hook); }

  const std::vector<Request> &Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  // Breaks of the message layout, one line each.
  const std::vector<std::string> &Violations() const { return violations_; }
  bool IsLocked(const std::u16string &name, const EFI_GUID &guid) const;
  unsigned ExitBootServicesNotices() const { return exitNotices_; }

 private:
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmVariableHandler *self;
  };
  struct Lock {
    std::u16string name;
    std::array<uint8_t, 16> guid;
  };

  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                       UINTN *CommSize);
  EFI_STATUS Serve(VOID *commBuffer, UINTN *commSize);
  EFI_STATUS Dispatch(uint64_t function, uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS ServeGetVariable(uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS ServeGetNextVariableName(uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS ServeSetVariable(uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS ServeQueryVariableInfo(uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS ServeRequestToLock(uint8_t *buffer, uint64_t messageLength);
  EFI_STATUS Violation(const std::string &what);
  // What the mailbox addresses: the driver's table of stores and its SMM_FORWARDING_STATE.
  VAR_STORE_TABLE *Table() const;
  uint8_t *State() const;
  // A name of NameSize bytes at P that ends with its only NUL, or a violation.
  bool ReadName(const uint8_t *p, uint64_t nameSize, const char *what, std::u16string *name);

  Instance instance_;
  uint64_t storeTable_;
  uint64_t connect_;
  uint64_t forwardingState_;

  EFI_STATUS failStatus_ = EFI_SUCCESS;
  bool leaveFunction_ = false;
  Editor editor_;
  Hook onRequest_;

  std::vector<Request> requests_;
  std::vector<std::string> violations_;
  std::vector<Lock> locks_;
  unsigned exitNotices_ = 0;
};
