/*
 * Answers driver requests that arrive as raw bytes in a communication buffer. Communicate recovers
 * the handler object and calls Serve, which checks the envelope and passes the payload to
 * Dispatch; the method chosen by the function code decodes the fields, calls the shared store code
 * and writes results back in place. Requests that touch the stores run inside an SmmView, which
 * prepares the driver's global table for the request and restores it at scope exit. The result
 * status replaces the Function field, while Communicate's own return value reports whether the
 * message was accepted for serving.
 */
#include "sim/smm_variable_handler.h"

#include <cstring>
#include <sstream>

#include "driver/driver_state.h"
#include "persistence/defaults_store.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "sim/sim_platform.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "store/store_traversal.h"

namespace {

// The handler's own little-endian decoding of the buffer.
uint64_t Rd64(const uint8_t *p) {
  // Going from the highest byte down makes p[0] the lowest one: 02 01 followed by six zeros gives
  // 0x0102. Byte access also means p needs no alignment.
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t Rd32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void Wr64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g;
  // p[3] is widened to unsigned first, because shifting a promoted int by 24 would reach its sign
  // bit for values from 0x80 up.
  g.Data1 = static_cast<UINT32>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  g.Data2 = static_cast<UINT16>(p[4] | (p[5] << 8));
  g.Data3 = static_cast<UINT16>(p[6] | (p[7] << 8));
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}
// Inverse of GuidAt. IsLocked uses it to get a GUID into the byte form in which locks are stored.
void PutGuid(uint8_t *p, const EFI_GUID &g) {
  Wr32(p, g.Data1);
  p[4] = static_cast<uint8_t>(g.Data2);
  p[5] = static_cast<uint8_t>(g.Data2 >> 8);
  p[6] = static_cast<uint8_t>(g.Data3);
  p[7] = static_cast<uint8_t>(g.Data3 >> 8);
  std::memcpy(p + 8, g.Data4, 8);
}
std::array<uint8_t, 16> GuidBytesAt(const uint8_t *p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return b;
}

// a + b == c without wrapping.
bool SumIs(uint64_t a, uint64_t b, uint64_t c) { return b <= c && a == c - b; }

std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

// The SMM side's view of the stores for the length of one request. The driver's descriptors
// and its lookup cache are put aside and come back afterwards; the images are shared, and every
// image a request changed is reported in StoresChanged.
class SmmView {
 public:
  SmmView(VAR_STORE_TABLE *table, uint8_t *storesChanged)
      : table_(table),
        storesChanged_(storesChanged),
        driverTable_(*table),
        driverCache_(gDriverState.LookupCache.InUse) {
    gDriverState.LookupCache.InUse = nullptr;
    table_->EnumStore = 0;
    for (VAR_STORE_INFO *store : {table_->NvStore, table_->VolatileStore}) {
      if (store == nullptr) continue;
      InitStoreCursors(store);
      FindStoreEnd(store);
    }
    BindDefaultsStores();
    // The baseline is taken after the setup above, so changes are measured from the start of the
    // request itself. A null store gives an empty snapshot both times and counts as unchanged.
    nvBefore_ = Snapshot(table_->NvStore);
    volatileBefore_ = Snapshot(table_->VolatileStore);
  }
  // Runs when the serving method returns, after its answer has been written. The images are
  // compared before the driver's table is put back, since Snapshot finds them through the
  // descriptors the request used.
  ~SmmView() {
    uint8_t changed = 0;
    // The comparison is by content: a request that leaves the bytes identical sets no bit, even if
    // it succeeded.
    if (Snapshot(table_->NvStore) != nvBefore_) changed |= 0x01;
    if (Snapshot(table_->VolatileStore) != volatileBefore_) changed |= 0x02;
    *table_ = driverTable_;
    gDriverState.LookupCache.InUse = driverCache_;
    // New bits join those already set: 0x02 from an earlier request and a change to the NV store
    // now give 0x03.
    if (changed != 0) *storesChanged_ = static_cast<uint8_t>(*storesChanged_ | changed);
  }
  SmmView(const SmmView &) = delete;
  SmmView &operator=(const SmmView &) = delete;

 private:
  static std::vector<uint8_t> Snapshot(const VAR_STORE_INFO *store) {
    if (store == nullptr || store->Image == nullptr) return {};
    return std::vector<uint8_t>(store->Image, store->Image + store->ImageSize);
  }

  VAR_STORE_TABLE *table_;
  uint8_t *storesChanged_;
  VAR_STORE_TABLE driverTable_;
  VAR_NAME_CACHE *driverCache_;
  std::vector<uint8_t> nvBefore_;
  std::vector<uint8_t> volatileBefore_;
};

}  // namespace

// The mailbox holds three little-endian addresses at offsets 0, 8 and 16. instance_ keeps a
// pointer to this object, so the handler must stay at one address.
SmmVariableHandler::SmmVariableHandler(const std::array<uint8_t, kMailboxSize> &mailbox)
    : instance_{{Communicate}, this},
      storeTable_(Rd64(mailbox.data())),
      connect_(Rd64(mailbox.data() + 8)),
      forwardingState_(Rd64(mailbox.data() + 16)) {}

void SmmVariableHandler::Install(SimPlatform &platform) {
  const EFI_GUID guid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID_INIT;
  platform.InstallProtocol(guid, &instance_.protocol);
}

// The address is called as it stands, so the mailbox must hold a function with this signature and
// calling convention.
EFI_STATUS SmmVariableHandler::Connect() {
  using ConnectFunction = EFI_STATUS(EFIAPI *)(VOID);
  return reinterpret_cast<ConnectFunction>(static_cast<uintptr_t>(connect_))();
}

VAR_STORE_TABLE *SmmVariableHandler::Table() const {
  return reinterpret_cast<VAR_STORE_TABLE *>(static_cast<uintptr_t>(storeTable_));
}

// Byte 0 is the ready flag and byte 1 the mask of changed stores, hence the State() + 1 passed to
// SmmView.
uint8_t *SmmVariableHandler::State() const {
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(forwardingState_));
}

void SmmVariableHandler::DeclareReady() { State()[0] = 1; }

// Name and GUID must both match exactly; the same name under another GUID is not locked.
bool SmmVariableHandler::IsLocked(const std::u16string &name, const EFI_GUID &guid) const {
  uint8_t bytes[16];
  PutGuid(bytes, guid);
  for (const Lock &lock : locks_) {
    if (lock.name == name && std::memcmp(lock.guid.data(), bytes, 16) == 0) return true;
  }
  return false;
}

EFI_STATUS EFIAPI SmmVariableHandler::Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                  UINTN *CommSize) {
  // The cast relies on protocol being the first member of Instance. Callers must pass the
  // installed pointer, not a copy of the protocol, because self is read from behind it.
  const auto *instance = reinterpret_cast<const Instance *>(This);
  return instance->self->Serve(CommBuffer, CommSize);
}

EFI_STATUS SmmVariableHandler::Serve(VOID *commBuffer, UINTN *commSize) {
  if (commBuffer == nullptr || commSize == nullptr) return Violation("Communicate without a buffer or a size");
  // Function fills bytes 24 to 31, so 32 is the least the reads below need. Calls rejected up to
  // here leave no entry in requests_.
  if (*commSize < 32) return Violation("CommSize " + std::to_string(*commSize) + " leaves no room for Function");
  Request request;
  request.commBuffer = commBuffer;
  request.commSize = *commSize;

  // SMM reaches the buffer at its physical address; in the simulation runtime memory may have
  // moved to its virtual address since.
  uint8_t *buffer = static_cast<uint8_t *>(commBuffer);
  if (SimPlatform *platform = SimPlatform::Current();
      platform != nullptr && platform->Memory().IsOldRuntimeAddress(commBuffer)) {
    buffer = static_cast<uint8_t *>(platform->Memory().VirtualOf(commBuffer));
  }
  request.bytes.assign(buffer, buffer + *commSize);
  request.function = Rd64(buffer + 24);
  // Recorded before the forced failure and the layout checks, so that failed and malformed calls
  // also show up in Requests.
  requests_.push_back(request);
  if (failStatus_ != EFI_SUCCESS) return failStatus_;

  // A violation found from here to the length check is returned by Communicate and leaves the
  // buffer untouched. One found inside Dispatch is written to the Function field instead, and
  // Communicate returns EFI_SUCCESS.
  if (GuidBytesAt(buffer) != kHeaderGuidBytes) return Violation("HeaderGuid is not the mailbox GUID");
  // The store code this stand-in runs works on the driver's one table: the mailbox must name it.
  if (Table() != &gDriverState.StoreTable) return Violation("StoreTable is not the driver's table");
  const uint64_t messageLength = Rd64(buffer + 16);
  // MessageLength leaves out the 24 bytes before Function, so a CommSize of 82 needs 58. The
  // serving methods depend on this: a payload that fits MessageLength also fits the buffer.
  if (!SumIs(messageLength, 24, *commSize)) {
    return Violation("MessageLength " + std::to_string(messageLength) + " with CommSize " + std::to_string(*commSize));
  }
  if (onRequest_) onRequest_(request.function);
  if (leaveFunction_) return EFI_SUCCESS;

  const EFI_STATUS status = Dispatch(request.function, buffer, messageLength);
  // The editor runs after the status is stored so that it can alter that field too.
  Wr64(buffer + 24, status);
  if (editor_) editor_(buffer, *commSize);
  return EFI_SUCCESS;
}

EFI_STATUS SmmVariableHandler::Violation(const std::string &what) {
  violations_.push_back(what);
  return EFI_PROTOCOL_ERROR;
}

// The caller must have checked that nameSize bytes lie within the buffer. Failures are recorded
// here, so callers just return EFI_PROTOCOL_ERROR; name may then hold a partial result.
bool SmmVariableHandler::ReadName(const uint8_t *p, uint64_t nameSize, const char *what, std::u16string *name) {
  if (nameSize < 2 || nameSize % 2 != 0) {
    Violation(std::string(what) + ": NameSize " + std::to_string(nameSize) + " is no UTF-16 name with its NUL");
    return false;
  }
  name->clear();
  // The last unit is left to the terminator check below. With NameSize 6 the units at 0 and 2 must
  // be non-zero and the one at 4 zero; NameSize 2 skips the loop and yields an empty name.
  for (uint64_t at = 0; at + 2 < nameSize; at += 2) {
    const char16_t c = static_cast<char16_t>(p[at] | (p[at + 1] << 8));
    if (c == 0) {
      Violation(std::string(what) + ": the name ends before NameSize " + std::to_string(nameSize));
      return false;
    }
    name->push_back(c);
  }
  if (p[nameSize - 2] != 0 || p[nameSize - 1] != 0) {
    Violation(std::string(what) + ": no NUL at the end of NameSize " + std::to_string(nameSize));
    return false;
  }
  return true;
}

EFI_STATUS SmmVariableHandler::Dispatch(uint64_t function, uint8_t *buffer, uint64_t messageLength) {
  switch (function) {
    case kGetVariable:
      return ServeGetVariable(buffer, messageLength);
    case kGetNextVariableName:
      return ServeGetNextVariableName(buffer, messageLength);
    case kSetVariable:
      return ServeSetVariable(buffer, messageLength);
    case kQueryVariableInfo:
      return ServeQueryVariableInfo(buffer, messageLength);
    case kRequestToLock:
      return ServeRequestToLock(buffer, messageLength);
    case kExitBootServices:
      if (messageLength != 8) return Violation("ExitBootServices: MessageLength " + std::to_string(messageLength));
      ++exitNotices_;
      return EFI_SUCCESS;
    default:
      return Violation("unknown function " + Hex(function));
  }
}

EFI_STATUS SmmVariableHandler::ServeGetVariable(uint8_t *buffer, uint64_t messageLength) {
  // The fixed fields end at offset 72, which is 48 past the start of Function. Without this check
  // the sizes at 56 and 64 could lie outside the message.
  if (messageLength < 48) return Violation("GetVariable: MessageLength " + std::to_string(messageLength));
  const uint64_t nameSize = Rd64(buffer + 56);
  const uint64_t dataSize = Rd64(buffer + 64);
  // Bounding nameSize first keeps 48 + nameSize from wrapping. A 6-byte name with 4 bytes of data
  // needs a MessageLength of 58.
  if (nameSize > messageLength || !SumIs(48 + nameSize, dataSize, messageLength)) {
    return Violation("GetVariable: MessageLength " + std::to_string(messageLength) + " is not 48 + NameSize " +
                     std::to_string(nameSize) + " + DataSize " + std::to_string(dataSize));
  }
  std::u16string name;
  if (!ReadName(buffer + 72, nameSize, "GetVariable", &name)) return EFI_PROTOCOL_ERROR;
  const EFI_GUID guid = GuidAt(buffer + 32);

  SmmView view(Table(), State() + 1);
  UINT32 attributes = 0;
  // DataSize is the capacity offered, and the data goes straight into the buffer behind the name.
  // If it is too small, the size is still reported so the sender can retry, but Attributes stays
  // as sent.
  UINT64 size = dataSize;
  const EFI_STATUS status = GetVariableLocal(name.c_str(), &guid, &attributes, &size, buffer + 72 + nameSize);
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) Wr64(buffer + 64, size);
  if (status == EFI_SUCCESS) Wr32(buffer + 48, attributes);
  return status;
}

EFI_STATUS SmmVariableHandler::ServeGetNextVariableName(uint8_t *buffer, uint64_t messageLength) {
  if (messageLength < 32) return Violation("GetNextVariableName: MessageLength " + std::to_string(messageLength));
  const uint64_t room = Rd64(buffer + 32);
  if (!SumIs(32, room, messageLength)) {
    return Violation("GetNextVariableName: MessageLength " + std::to_string(messageLength) + " is not 32 + NameSize " +
                     std::to_string(room));
  }
  // The current name, with its NUL, lies inside the room the message offers.
  std::u16string current;
  bool terminated = false;
  // Unlike in ReadName, the room may exceed the name: the search stops at the first NUL and
  // ignores the rest. A room below 2 bytes cannot hold a NUL and is a violation.
  for (uint64_t at = 0; at + 2 <= room; at += 2) {
    const char16_t c = static_cast<char16_t>(buffer[56 + at] | (buffer[56 + at + 1] << 8));
    if (c == 0) {
      terminated = true;
      break;
    }
    current.push_back(c);
  }
  if (!terminated) return Violation("GetNextVariableName: the current name does not end within NameSize");
  EFI_GUID guid = GuidAt(buffer + 40);

  SmmView view(Table(), State() + 1);
  // Working on a copy keeps the name in the message intact if the call fails. The NUL was found
  // within the room, so current and its terminator fit in room / 2 units.
  std::vector<CHAR16> name(room / 2 + 1, 0);
  std::memcpy(name.data(), current.c_str(), (current.size() + 1) * sizeof(char16_t));
  UINT64 size = room;
  const EFI_STATUS status = GetNextVariableNameLocal(&size, name.data(), &guid);
  if (status == EFI_SUCCESS) {
    for (uint64_t i = 0; i < size / 2; ++i) {
      buffer[56 + 2 * i] = static_cast<uint8_t>(name[i]);
      buffer[56 + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    PutGuid(buffer + 40, guid);
  }
  // When the room is too small, NameSize changes but name and GUID do not, so the same enumeration
  // step can be repeated with a larger message.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) Wr64(buffer + 32, size);
  return status;
}

EFI_STATUS SmmVariableHandler::ServeSetVariable(uint8_t *buffer, uint64_t messageLength) {
  if (messageLength < 48) return Violation("SetVariable: MessageLength " + std::to_string(messageLength));
  const uint64_t nameSize = Rd64(buffer + 56);
  const uint64_t dataSize = Rd64(buffer + 64);
  if (nameSize > messageLength || !SumIs(48 + nameSize, dataSize, messageLength)) {
    return Violation("SetVariable: MessageLength " + std::to_string(messageLength) + " is not 48 + NameSize " +
                     std::to_string(nameSize) + " + DataSize " + std::to_string(dataSize));
  }
  std::u16string name;
  if (!ReadName(buffer + 72, nameSize, "SetVariable", &name)) return EFI_PROTOCOL_ERROR;
  const EFI_GUID guid = GuidAt(buffer + 32);
  const uint32_t attributes = Rd32(buffer + 48);
  // Checked before the view exists, so a refused write leaves table and images alone. Attributes
  // and data size play no part, so deletions are refused as well.
  if (IsLocked(name, guid)) return EFI_WRITE_PROTECTED;

  SmmView view(Table(), State() + 1);
  // With no data this address would be one past the end of the message, so null is passed instead.
  const uint8_t *data = dataSize != 0 ? buffer + 72 + nameSize : nullptr;
  return DispatchSetVariable(name.c_str(), &guid, attributes, dataSize, data);
}

EFI_STATUS SmmVariableHandler::ServeQueryVariableInfo(uint8_t *buffer, uint64_t messageLength) {
  // The last result field ends at offset 64, which is 24 + 40, so the three writes below stay
  // inside the buffer.
  if (messageLength != 40) return Violation("QueryVariableInfo: MessageLength " + std::to_string(messageLength));
  const uint32_t attributes = Rd32(buffer + 32);

  SmmView view(Table(), State() + 1);
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariable = 0;
  const EFI_STATUS status = QueryVariableInfoLocal(attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  if (status == EFI_SUCCESS) {
    Wr64(buffer + 40, maximumStorage);
    Wr64(buffer + 48, remainingStorage);
    Wr64(buffer + 56, maximumVariable);
  }
  return status;
}

// Needs no SmmView, because the lock list belongs to the handler and the stores are not consulted;
// the variable need not exist.
EFI_STATUS SmmVariableHandler::ServeRequestToLock(uint8_t *buffer, uint64_t messageLength) {
  if (messageLength < 32) return Violation("RequestToLock: MessageLength " + std::to_string(messageLength));
  const uint64_t nameSize = Rd64(buffer + 32);
  if (!SumIs(32, nameSize, messageLength)) {
    return Violation("RequestToLock: MessageLength " + std::to_string(messageLength) + " is not 32 + NameSize " +
                     std::to_string(nameSize));
  }
  std::u16string name;
  if (!ReadName(buffer + 56, nameSize, "RequestToLock", &name)) return EFI_PROTOCOL_ERROR;
  const EFI_GUID guid = GuidAt(buffer + 40);
  // Repeating a request succeeds without a second entry. Nothing removes entries, so a lock lasts
  // as long as the handler.
  if (!IsLocked(name, guid)) locks_.push_back(Lock{name, GuidBytesAt(buffer + 40)});
  return EFI_SUCCESS;
}
