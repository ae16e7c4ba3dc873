// The SMM variable handler's answers: requests are forwarded through the communication buffer
// to a handler that leaves in it whatever the input says (every field: the status word or the
// function left as it was, the sizes, the GUID, the attributes, the name and the data, and the
// communicate size), and may set the two forwarding bytes in driver memory. The driver must
// copy nothing from outside the buffer or past what it offered, write the caller's outputs only
// as its contract says, and never write past the caller's buffers.
//
// Input: byte 0 picks the buffer size; then requests, each a kind byte, the caller's side (name,
// GUID, room) and the handler's answer (status, then (offset, length, bytes) patches).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "driver/driver_state.h"
#include "driver/smm_forwarding.h"
#include "platform/driver_flags.h"

namespace fuzz_smm {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "fuzz_smm: %s\n", what);
  std::abort();
}

using Reader = FuzzInput;

// What the handler does with the next request; filled from the input before each request.
struct Answer {
  Reader *in = nullptr;
  std::vector<uint8_t> *buffer = nullptr;
  bool called = false;
};
Answer gAnswer;

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize) {
  Reader &in = *gAnswer.in;
  std::vector<uint8_t> &buffer = *gAnswer.buffer;
  gAnswer.called = true;
  if (CommBuffer != buffer.data()) Fail("Communicate was not handed the buffer");
  if (*CommSize > buffer.size()) Fail("the message claims more than the buffer holds");
  const uint8_t how = in.Byte();
  if ((how & 0x07) == 0) return EFI_DEVICE_ERROR;  // Communicate itself fails
  // The status word: a usual answer, a raw 64-bit value, or the function left as it was.
  static const EFI_STATUS kUsual[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND, EFI_INVALID_PARAMETER,
                                      EFI_WRITE_PROTECTED, EFI_OUT_OF_RESOURCES, EFI_SECURITY_VIOLATION};
  const uint8_t kind = (how >> 3) & 0x03;
  if (kind == 0) {
    std::memcpy(buffer.data() + SMM_MESSAGE_OFFSET_FUNCTION, &kUsual[in.Byte() % 7], 8);
  } else if (kind == 1) {
    uint64_t raw = in.Bytes(8);
    std::memcpy(buffer.data() + SMM_MESSAGE_OFFSET_FUNCTION, &raw, 8);
  }  // kind 2, 3: the function stays, as from a handler that did not answer
  // Patches anywhere in the buffer, sizes included.
  for (uint8_t patches = in.Byte() % 6; patches > 0; --patches) {
    const size_t offset = in.Bytes(2) % buffer.size();
    size_t length = in.Byte() % 17;
    if (length > buffer.size() - offset) length = buffer.size() - offset;
    const bool large = (in.Byte() & 1) != 0;
    for (size_t i = 0; i < length; ++i) buffer[offset + i] = large && i == length - 1 ? 0x7F : in.Byte();
  }
  if (how & 0x20) *CommSize = static_cast<UINTN>(in.Bytes(4));
  if (how & 0x40) gForwarding.State.SmmReady = in.Byte();
  return EFI_SUCCESS;
}

const EFI_SMM_COMMUNICATION_PROTOCOL kProtocol = {Communicate};

constexpr uint8_t kGuard = 0xA5;

// A caller's buffer of Room bytes with guard bytes behind it.
struct CallerBuffer {
  explicit CallerBuffer(size_t room) : room(room), bytes(room + 32, kGuard) {}
  bool GuardIntact() const {
    for (size_t i = room; i < bytes.size(); ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  size_t room;
  std::vector<uint8_t> bytes;
};

std::vector<CHAR16> NameFrom(Reader &in) {
  std::vector<CHAR16> name;
  for (size_t n = in.Byte() % 24; n > 0; --n) name.push_back(static_cast<CHAR16>(in.Bytes(2) | 0x41));
  name.push_back(0);
  return name;
}

void GetVariableRequest(Reader &in) {
  std::vector<CHAR16> name = NameFrom(in);
  EFI_GUID guid = {static_cast<UINT32>(in.Bytes(4)), 0, 0, {0}};
  CallerBuffer data(in.Bytes(2) % 0x3000);
  UINT64 size = data.room;
  UINT32 attributes = 0xDEADBEEF;
  const std::vector<uint8_t> before = data.bytes;
  EFI_STATUS status = ForwardGetVariable(name.data(), &guid, &attributes, &size, data.room ? data.bytes.data() : nullptr);
  if (!data.GuardIntact()) Fail("GetVariable wrote past the caller's buffer");
  if (!EFI_ERROR(status)) {
    if (size > data.room) Fail("GetVariable reported more data than the caller's room");
  } else {
    if (data.bytes != before || attributes != 0xDEADBEEF) Fail("GetVariable changed the outputs of a failed request");
    if (status != EFI_BUFFER_TOO_SMALL && size != data.room) Fail("GetVariable changed DataSize on a failure");
  }
}

void GetNextRequest(Reader &in) {
  std::vector<CHAR16> start = NameFrom(in);
  const size_t units = start.size() + in.Byte() % 64;
  CallerBuffer name(units * 2 + (in.Byte() & 1));
  std::memcpy(name.bytes.data(), start.data(), start.size() * 2);
  EFI_GUID guid = {static_cast<UINT32>(in.Bytes(4)), 0, 0, {0}};
  const EFI_GUID guidBefore = guid;
  UINT64 size = name.room;
  const std::vector<uint8_t> before = name.bytes;
  EFI_STATUS status = ForwardGetNextVariableName(&size, reinterpret_cast<CHAR16 *>(name.bytes.data()), &guid);
  if (!name.GuardIntact()) Fail("GetNextVariableName wrote past the caller's buffer");
  if (!EFI_ERROR(status)) {
    if (size > name.room) Fail("GetNextVariableName reported a name larger than the caller's room");
  } else {
    if (name.bytes != before || std::memcmp(&guid, &guidBefore, sizeof(guid)) != 0) {
      Fail("GetNextVariableName changed the outputs of a failed request");
    }
    if (status != EFI_BUFFER_TOO_SMALL && size != name.room) Fail("GetNextVariableName changed the size on a failure");
  }
}

void SetVariableRequest(Reader &in) {
  std::vector<CHAR16> name = NameFrom(in);
  EFI_GUID guid = {static_cast<UINT32>(in.Bytes(4)), 0, 0, {0}};
  std::vector<uint8_t> data(in.Bytes(2) % 0x3000, 0x5C);
  ForwardSetVariable(name.data(), &guid, 0x07, data.size(), data.empty() ? nullptr : data.data());
}

void QueryRequest(Reader &in) {
  UINT64 figures[3] = {1, 2, 3};
  EFI_STATUS status = QueryVariableInfo(in.Byte() | 1u, &figures[0], &figures[1], &figures[2]);
  if (EFI_ERROR(status) && (figures[0] != 1 || figures[1] != 2 || figures[2] != 3)) {
    Fail("QueryVariableInfo changed its outputs on a failure");
  }
}

void LockRequest(Reader &in) {
  std::vector<CHAR16> name = NameFrom(in);
  EFI_GUID guid = {static_cast<UINT32>(in.Bytes(4)), 0, 0, {0}};
  RequestToLock(nullptr, name.data(), &guid);
}

}  // namespace fuzz_smm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzz_smm;
  Reader in(data, size);
  ResetDriverState();
  // A buffer from just above the fixed part of a message up to 16 KiB, as set-up sizes it.
  std::vector<uint8_t> buffer(64 + (in.Bytes(2) % 0x4000), 0);
  gForwarding.CommBuffer = buffer.data();
  gForwarding.CommBufferPhysical = buffer.data();
  gForwarding.CommBufferSize = buffer.size();
  gForwarding.CommMaxMessage = buffer.size() - SMM_MESSAGE_OFFSET_FUNCTION;
  gForwarding.SmmCommunication = const_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(&kProtocol);
  gFlags.WritesForwarded = 1;
  gFlags.ReadsForwarded = 1;
  gAnswer = {&in, &buffer, false};
  for (int step = 0; step < 64 && !in.done(); ++step) {
    switch (in.Byte() % 6) {
      case 0: GetVariableRequest(in); break;
      case 1: GetNextRequest(in); break;
      case 2: SetVariableRequest(in); break;
      case 3: QueryRequest(in); break;
      case 4: LockRequest(in); break;
      case 5: SendExitBootServicesNotice(); break;
    }
  }
  gAnswer = {};
  ResetDriverState();
  return 0;
}
