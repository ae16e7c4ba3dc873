// A sequence of service calls decoded from the input, run against the driver's stores on a board
// with a backup area and, beside it, against a simple model of what must be stored: SetVariable
// with any name, GUID, attributes, size and data (APPEND_WRITE included), GetVariable with any
// buffer size, GetNextVariableName from any name with any buffer size, QueryVariableInfo,
// ExitBootServices, a power cut inside a write and a reboot. Any difference aborts.
//
// The model follows the driver's answers: a write the driver accepts changes the model as the
// request says, one it refuses changes nothing. Variables under the two vendor GUIDs of the
// model are tracked exactly; the rest (other GUIDs, or written with time-based authentication,
// where hooks and the descriptor handling act) only need to enumerate once each. A successful
// write may purge other variables of a full store (they vanish, they never change); a refused
// one and the reads change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "driver/runtime_transition.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "platform/well_known_guids.h"
#include "support/board_fixture.h"
#include "support/store_builder.h"

// A named namespace: the fuzz regression test builds every target into one file.
namespace fuzz_requests {

using namespace nvram_test;

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kStoredBits = 0x0F;  // NV, BS, RT, HR as GetVariable reports them

[[noreturn]] void Fail(const char *what, const std::u16string &name = u"") {
  std::string narrow;
  for (char16_t c : name) narrow += c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?';
  std::fprintf(stderr, "fuzz_requests: %s (%s)\n", what, narrow.c_str());
  std::abort();
}

using Reader = FuzzInput;

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const Key &o) const {
    if (name != o.name) return name < o.name;
    return std::memcmp(&guid, &o.guid, sizeof(EFI_GUID)) < 0;
  }
};

struct Value {
  UINT32 attributes;
  std::vector<uint8_t> data;
  bool operator==(const Value &o) const { return attributes == o.attributes && data == o.data; }
};

using Model = std::map<Key, Value>;

const EFI_GUID kTracked[2] = {kVendorGuidA, kVendorGuidB};

bool IsTracked(const EFI_GUID &guid) {
  return SameGuid(guid, kTracked[0]) || SameGuid(guid, kTracked[1]);
}

struct Run {
  explicit Run(SimulatedBoard &b) : board(b) {}
  SimulatedBoard &board;
  Model model;  // tracked variables only
  std::set<Key> untouchable;  // tracked keys written with time-based authentication
  bool atRuntime = false;

  bool Visible(const Value &v) const { return !atRuntime || (v.attributes & kRt) != 0; }

  // GetVariable as the service answers it.
  std::optional<Value> Read(const Key &k) {
    std::vector<uint8_t> buffer(70000);
    UINT64 size = buffer.size();
    UINT32 attributes = 0;
    EFI_STATUS status = GetVariableLocal(k.name.c_str(), &k.guid, &attributes, &size, buffer.data());
    if (status == EFI_NOT_FOUND) return std::nullopt;
    if (status != EFI_SUCCESS) Fail("GetVariable failed on a variable the model holds", k.name);
    buffer.resize(size);
    return Value{attributes, buffer};
  }

  // Every variable the enumeration names, each once.
  std::set<Key> Enumerate() {
    std::set<Key> seen;
    std::vector<CHAR16> name(4096, 0);
    EFI_GUID guid{};
    for (int guard = 0;; ++guard) {
      if (guard > 10000) Fail("enumeration does not end");
      UINT64 size = name.size() * sizeof(CHAR16);
      EFI_STATUS status = GetNextVariableNameLocal(&size, name.data(), &guid);
      if (status == EFI_NOT_FOUND) break;
      if (status != EFI_SUCCESS) Fail("GetNextVariableName failed inside an enumeration");
      Key k{std::u16string(name.data()), guid};
      if (!seen.insert(k).second) Fail("a variable was enumerated twice", k.name);
    }
    return seen;
  }

  // The driver holds exactly the model's tracked variables (as far as they are visible), and
  // memory equals flash. With mayVanish, a tracked variable may be gone (a purge); the model
  // follows.
  void Check(bool mayVanish) {
    std::set<Key> seen = Enumerate();
    for (auto it = model.begin(); it != model.end();) {
      const bool visible = Visible(it->second);
      std::optional<Value> now = Read(it->first);
      if (!now && visible && mayVanish) {
        if (seen.count(it->first)) Fail("enumerated but not readable", it->first.name);
        it = model.erase(it);
        continue;
      }
      if (visible != now.has_value()) Fail(visible ? "a stored variable is missing" : "a hidden variable reads", it->first.name);
      if (now && !(*now == it->second)) {
        std::fprintf(stderr, "fuzz_requests: reads attributes 0x%x, %zu bytes; the model holds 0x%x, %zu bytes\n",
                     now->attributes, now->data.size(), it->second.attributes, it->second.data.size());
        Fail("a stored variable reads another value", it->first.name);
      }
      if (visible != (seen.count(it->first) != 0)) Fail("enumeration disagrees with the model", it->first.name);
      ++it;
    }
    for (const Key &k : seen) {
      if (IsTracked(k.guid) && !model.count(k) && !untouchable.count(k)) Fail("an unknown variable is enumerated", k.name);
    }
    if (!atRuntime && !board.NvImageMatchesFlash()) Fail("memory image differs from flash");
    if (ScratchSlotsInUse() != 0) Fail("a scratch slot was left taken");
  }

  // What the model holds after the driver accepted the request.
  void Apply(const Key &k, UINT32 attributes, const std::vector<uint8_t> &data) {
    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    if (attributes == 0 || (attributes & kBs) == 0 || (!append && data.empty())) {
      model.erase(k);
      return;
    }
    auto it = model.find(k);
    if (append && it != model.end()) {
      it->second.data.insert(it->second.data.end(), data.begin(), data.end());
      return;
    }
    model[k] = Value{attributes & kStoredBits, data};
  }

  // A volatile variable is gone after a reboot; so is the runtime state.
  void Rebooted() {
    for (auto it = model.begin(); it != model.end();) {
      it = (it->second.attributes & kNv) ? std::next(it) : model.erase(it);
    }
    atRuntime = false;
  }
};

std::u16string NameFrom(Reader &in) {
  static const char16_t *const kPool[] = {u"A", u"B", u"Boot0001", u"BootOrder", u"Lang", u"A\u00e9\u4e2d"};
  const uint8_t pick = in.Byte();
  if (pick < 0xF0) return kPool[pick % 6];
  // A name from the input: up to 15 UTF-16 units, a NUL among them ending it early.
  std::u16string name;
  for (int n = pick & 0x0F; n > 0; --n) {
    char16_t c = in.Word();
    if (c == 0) break;
    name += c;
  }
  return name;
}

EFI_GUID GuidFrom(Reader &in) {
  const uint8_t pick = in.Byte();
  if (pick < 0xE0) return kTracked[pick & 1];
  if (pick < 0xF0) return EFI_GLOBAL_VARIABLE;
  EFI_GUID guid;
  uint8_t bytes[16];
  for (uint8_t &b : bytes) b = in.Byte();
  std::memcpy(&guid, bytes, sizeof(guid));
  return guid;
}

std::vector<uint8_t> DataFrom(Reader &in) {
  // Length in 0..4095 (mostly small), then a pattern of up to four bytes repeated.
  size_t length = in.Word() & 0x0FFF;
  if (length > 600 && (in.Byte() & 3) != 0) length %= 64;
  return in.Pattern(length);
}

struct Request {
  Key key;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

Request RequestFrom(Reader &in, bool append) {
  Request r;
  r.key.name = NameFrom(in);
  r.key.guid = GuidFrom(in);
  const uint8_t a = in.Byte();
  // Mostly the usual combinations; otherwise any of the defined bits and one unknown bit.
  static const UINT32 kUsual[] = {kNv | kBs | kRt, kNv | kBs, kBs | kRt, kBs, 0};
  r.attributes = a < 0xC0 ? kUsual[a % 5] : (a & 0x7F) | ((a & 0x80) ? 0x100u : 0u);
  if (append) r.attributes |= EFI_VARIABLE_APPEND_WRITE;
  r.data = DataFrom(in);
  return r;
}

EFI_STATUS Set(const Request &r) {
  EFI_STATUS status = DispatchSetVariable(r.key.name.c_str(), &r.key.guid, r.attributes, r.data.size(),
                                          r.data.empty() ? nullptr : r.data.data());
  if (std::getenv("FUZZ_REQUESTS_TRACE") != nullptr) {
    std::string narrow;
    for (char16_t c : r.key.name) narrow += c < 0x80 && c >= 0x20 ? static_cast<char>(c) : '?';
    std::fprintf(stderr, "set %s guid %08x attributes 0x%x size %zu: 0x%llx\n", narrow.c_str(), r.key.guid.Data1,
                 r.attributes, r.data.size(), static_cast<unsigned long long>(status));
  }
  return status;
}

void DoSet(Run &run, const Request &r) {
  EFI_STATUS status = Set(r);
  if (IsTracked(r.key.guid) && (r.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    if (status == EFI_SUCCESS) {
      run.model.erase(r.key);
      run.untouchable.insert(r.key);
    }
    run.Check(status == EFI_SUCCESS);
    return;
  }
  if ((r.attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0 && status == EFI_SUCCESS) {
    Fail("a write with AUTHENTICATED_WRITE_ACCESS was stored", r.key.name);
  }
  if (status == EFI_SUCCESS && IsTracked(r.key.guid) && !run.untouchable.count(r.key)) {
    run.Apply(r.key, r.attributes, r.data);
  }
  run.Check(status == EFI_SUCCESS);
}

void DoGet(Run &run, Reader &in) {
  Key k{NameFrom(in), GuidFrom(in)};
  UINT64 room = in.Word() & 0x1FFF;
  std::vector<uint8_t> buffer(room + 16, 0xA5);
  UINT64 size = room;
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariableLocal(k.name.c_str(), &k.guid, &attributes, &size, room ? buffer.data() : nullptr);
  for (size_t i = room; i < buffer.size(); ++i) {
    if (buffer[i] != 0xA5) Fail("GetVariable wrote past the buffer", k.name);
  }
  if (!IsTracked(k.guid) || run.untouchable.count(k)) return;
  auto it = run.model.find(k);
  if (it == run.model.end() || !run.Visible(it->second)) {
    if (status != EFI_NOT_FOUND) Fail("GetVariable found what the model does not hold", k.name);
    return;
  }
  const Value &v = it->second;
  if (room < v.data.size()) {
    if (status != EFI_BUFFER_TOO_SMALL || size != v.data.size()) Fail("a small buffer was not refused", k.name);
  } else if (status != EFI_SUCCESS || size != v.data.size() || !std::equal(v.data.begin(), v.data.end(), buffer.begin())) {
    Fail("GetVariable does not read the model's value", k.name);
  }
  if (attributes != v.attributes) Fail("GetVariable reports other attributes", k.name);
}

void DoGetNext(Run &run, Reader &in) {
  std::set<Key> visible = run.Enumerate();
  std::u16string start = NameFrom(in);
  EFI_GUID guid = GuidFrom(in);
  if (in.Byte() & 1) start.clear();
  UINT64 room = in.Byte() * 2u;
  std::vector<CHAR16> buffer(start.size() + 1 + 300, 0x5A5A);
  std::copy(start.begin(), start.end(), buffer.begin());
  buffer[start.size()] = 0;
  const std::vector<CHAR16> given = buffer;
  UINT64 size = room;
  const EFI_GUID givenGuid = guid;
  EFI_STATUS status = GetNextVariableNameLocal(&size, buffer.data(), &guid);
  if (std::getenv("FUZZ_REQUESTS_TRACE") != nullptr) {
    std::fprintf(stderr, "next after %zu units guid %08x room %llu runtime %d: 0x%llx\n", start.size(), givenGuid.Data1,
                 static_cast<unsigned long long>(room), run.atRuntime, static_cast<unsigned long long>(status));
  }
  const size_t units = room / 2;
  for (size_t i = std::max(units, start.size() + 1); i < buffer.size(); ++i) {
    if (buffer[i] != given[i]) Fail("GetNextVariableName wrote past the buffer", start);
  }
  const bool known = start.empty() || visible.count(Key{start, givenGuid});
  if ((start.size() + 1) * 2 > room) {
    if (status != EFI_INVALID_PARAMETER) Fail("a name that does not fit its buffer was accepted", start);
    return;
  }
  switch (status) {
    case EFI_SUCCESS:
      if (size > room || !visible.count(Key{std::u16string(buffer.data()), guid})) {
        Fail("GetNextVariableName named what is not there", std::u16string(buffer.data()));
      }
      if (!known) Fail("an unknown name was continued from", start);
      break;
    case EFI_BUFFER_TOO_SMALL:
      if (size <= room || buffer != given) Fail("a refused name buffer changed", start);
      break;
    case EFI_NOT_FOUND:
      if (!known) Fail("an unknown name ended the enumeration", start);
      break;
    case EFI_INVALID_PARAMETER:
      if (known) Fail("a known name was refused", start);
      break;
    default:
      Fail("GetNextVariableName answered an unexpected status", start);
  }
}

void DoQuery(Reader &in) {
  UINT32 attributes = in.Byte();
  UINT64 maximum = 0, remaining = 0, largest = 0;
  if (QueryVariableInfoLocal(attributes, &maximum, &remaining, &largest) == EFI_SUCCESS &&
      (remaining > maximum || largest > maximum)) {
    Fail("QueryVariableInfo figures do not add up");
  }
}

// A write with the power cut after some flash changes (and part of the next one); the next boot
// must come up with every other variable as it was (or purged) and the written one old or new.
void DoPowerCut(Run &run, Reader &in) {
  const uint64_t after = in.Byte() % 64;
  const size_t done = in.Byte() % 8 == 0 ? in.Word() % 0x2000 : 0;
  Request r = RequestFrom(in, (in.Byte() & 3) == 0);
  if (!IsTracked(r.key.guid) || run.untouchable.count(r.key) ||
      (r.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) {
    return;
  }
  run.board.device().CutPowerAfterOps(after, done);
  EFI_STATUS status = Set(r);
  if (!run.board.device().PowerCut()) {
    run.board.device().CutPowerAfterOps(UINT64_C(1) << 40);
    if (status == EFI_SUCCESS) run.Apply(r.key, r.attributes, r.data);
    run.Check(status == EFI_SUCCESS);
    return;
  }
  Run written = run;
  written.Apply(r.key, r.attributes, r.data);
  if (run.board.Reboot() != EFI_SUCCESS) Fail("set-up failed after a power cut");
  run.Rebooted();
  written.Rebooted();
  std::optional<Value> now = run.Read(r.key);
  auto was = run.model.find(r.key);
  auto will = written.model.find(r.key);
  const bool isOld = was == run.model.end() ? !now : (now && *now == was->second);
  const bool isNew = will == written.model.end() ? !now : (now && *now == will->second);
  if (!isOld && !isNew) Fail("the interrupted write left neither the old nor the new value", r.key.name);
  if (isNew) run.model = written.model;
  run.Check(true);
}

}  // namespace fuzz_requests

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzz_requests;
  BoardLayout layout;
  layout.flash_size = 0x10000;
  layout.area_size = 0x4000;
  layout.backup_offset = 0x8000;
  SimulatedBoard board(layout);
  if (board.Boot() != EFI_SUCCESS) Fail("set-up failed on an erased flash");
  Run run(board);
  Reader in(data, size);
  const bool trace = std::getenv("FUZZ_REQUESTS_TRACE") != nullptr;
  for (int step = 0; step < 200 && !in.done(); ++step) {
    const uint8_t op = in.Byte() % 9;
    if (trace) std::fprintf(stderr, "op %u\n", op);
    switch (op) {
      case 0:
      case 1:
        DoSet(run, RequestFrom(in, false));
        break;
      case 2:
        DoSet(run, RequestFrom(in, true));
        break;
      case 3:
        DoGet(run, in);
        break;
      case 4:
        DoGetNext(run, in);
        break;
      case 5:
        DoQuery(in);
        break;
      case 6:
        if (!run.atRuntime) {
          OnExitBootServices(nullptr, nullptr);
          run.atRuntime = true;
          run.Check(false);
        }
        break;
      case 7:
        DoPowerCut(run, in);
        break;
      case 8:
        if (board.Reboot() != EFI_SUCCESS) Fail("set-up failed at a reboot");
        run.Rebooted();
        run.Check(false);
        break;
    }
  }
  return 0;
}
