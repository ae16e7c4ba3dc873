// The service entries and the road to SMM. The SMM side is the handler stand-in of the
// simulation, which reads every message with its own decoder and keeps its own view of the
// stores, so the driver sees what SMM wrote only through its own refresh. Covered: the wire
// format byte for byte in both directions, the three forwarding states, the failure rows, the
// guard around the entries and the bounded name walk.
#include "driver/smm_forwarding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/critical_section.h"
#include "driver/driver_state.h"
#include "driver/nvram_mailbox.h"
#include "driver/variable_lock_protocol.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "services/query_variable_info.h"
#include "sim/sim_platform.h"
#include "sim/smm_variable_handler.h"
#include "store/name_cache.h"
#include "support/board_fixture.h"
#include "support/write_fixture.h"

namespace {

using nvram_test::ByteVec;
using nvram_test::Bytes;
using nvram_test::Concat;
using nvram_test::GuidBytes;
using nvram_test::kDefaultsVariableGuid;
using nvram_test::kVendorGuidA;
using nvram_test::kVendorGuidB;
using nvram_test::Le32;
using nvram_test::Le64;
using nvram_test::SameGuid;
using nvram_test::StoreBuilder;
using nvram_test::Utf16Bytes;
using Handler = SmmVariableHandler;

constexpr UINT32 kNvBsRt = 0x07;
constexpr UINT32 kBsRt = 0x06;
// What the tests put into buffers before a call, to see which bytes were written.
constexpr uint8_t kUnwritten = 0xCC;

// The header GUID of every message, 45AC8863-E3FA-4A38-A23C-00BCD10CBD50, as its bytes.
const ByteVec kHeaderGuid = Bytes("6388AC45 FAE3 384A A23C 00BCD10CBD50");

ByteVec Unwritten(size_t n) { return ByteVec(n, kUnwritten); }
// A name's bytes with its NUL.
ByteVec NameBytes(std::u16string_view name) { return Concat({Utf16Bytes(name), {0, 0}}); }

// The mailbox as the driver entry publishes it.
std::array<uint8_t, Handler::kMailboxSize> MailboxBytes() {
  // Three addresses in a fixed order: the table of stores, the function that connects the
  // forwarding, and the forwarding state that both sides use. They are copied as raw bytes because
  // that is the form in which the handler takes the mailbox.
  const NVRAM_MAILBOX mailbox = {reinterpret_cast<UINTN>(&gDriverState.StoreTable),
                                 reinterpret_cast<UINTN>(&ConnectSmmForwarding),
                                 reinterpret_cast<UINTN>(&gDriverState.Forwarding.State)};
  std::array<uint8_t, Handler::kMailboxSize> bytes;
  std::memcpy(bytes.data(), &mailbox, bytes.size());
  return bytes;
}

// ---- The service entries, as a caller uses them ----

struct ReadResult {
  EFI_STATUS status;
  UINT32 attributes;
  UINTN size;
  ByteVec data;  // the whole caller buffer
};

// Calls the public entry, which may forward to SMM, while the fixture's own Get and Set work on
// the driver's local view. Attributes and data are preset to recognisable patterns, so a test can
// tell which outputs were written. With no room the data pointer is null, as a caller asking for
// the size would pass it.
ReadResult EntryGet(const std::u16string &name, const EFI_GUID &guid, size_t room = 256) {
  std::u16string n = name;
  EFI_GUID g = guid;
  ReadResult r{0, 0xA5A5A5A5u, room, ByteVec(room, kUnwritten)};
  r.status = ::GetVariable(n.data(), &g, &r.attributes, &r.size, r.data.empty() ? nullptr : r.data.data());
  return r;
}

// The value on success, nothing otherwise.
std::optional<ByteVec> EntryValue(const std::u16string &name, const EFI_GUID &guid) {
  ReadResult r = EntryGet(name, guid, 4096);
  // A refusal, a missing variable and a value above 4096 bytes all come out as no value; tests
  // that care about the status use EntryGet.
  if (r.status != EFI_SUCCESS) return std::nullopt;
  r.data.resize(r.size);
  return r.data;
}

EFI_STATUS EntrySet(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const ByteVec &data) {
  std::u16string n = name;
  EFI_GUID g = guid;
  ByteVec d = data;
  return ::SetVariable(n.data(), &g, attributes, d.size(), d.empty() ? nullptr : d.data());
}

// Every name GetNextVariableName hands out, with the status that ended the walk.
std::vector<std::u16string> EntryNames(EFI_STATUS *end = nullptr) {
  // The empty name in the zeroed buffer starts the walk, and each call continues from the name and
  // GUID the previous one left there. The size is set back to 512 bytes in every round, because
  // the call replaces it with the size of the name it returned. Any status but success ends the
  // walk.
  std::vector<std::u16string> names;
  std::array<CHAR16, 256> name{};
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof(name);
    const EFI_STATUS status = ::GetNextVariableName(&size, name.data(), &guid);
    if (status != EFI_SUCCESS) {
      if (end != nullptr) *end = status;
      return names;
    }
    names.emplace_back(name.data());
  }
}

EFI_STATUS EntryQuery(UINT32 attributes, std::array<UINT64, 3> *out) {
  return ::QueryVariableInfo(attributes, &(*out)[0], &(*out)[1], &(*out)[2]);
}

EFI_STATUS Lock(const std::u16string &name, const EFI_GUID &guid) {
  std::u16string n = name;
  EFI_GUID g = guid;
  return gVariableLock.RequestToLock(&gVariableLock, n.data(), &g);
}

std::string Lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) out += "\n  " + line;
  return out;
}

// ---- The fixture: memory stores, the platform, the guard, the buffer and the SMM side ----

struct BootOptions {
  bool buffer = true;   // SetUpCommBuffer has run
  bool handler = true;  // the SMM side has installed the communication protocol
  size_t nvSize = 16384;
  size_t volatileSize = 8192;
  // Records placed in the NV image before the test starts.
  std::function<void(StoreBuilder &)> nvContent;
};

class SmmForwardingTest : public nvram_test::WriteTest {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    Stop();
    WriteTest::TearDown();
  }

  // Builds a complete boot, and can be called again inside a test to give a row of a table a fresh
  // one. The order matters: the stores are installed first because the buffer's size is derived
  // from them, and the platform stands before SetUpCommBuffer allocates from its pool.
  void Start(const BootOptions &setup = {}) {
    Stop();
    WriteTest::SetUp();
    StoreBuilder nv(setup.nvSize);
    if (setup.nvContent) setup.nvContent(nv);
    Install(nv, 0, setup.volatileSize);
    platform_ = std::make_unique<SimPlatform>();
    platform_->SetFailureHook([](const std::string &message) { ADD_FAILURE() << message; });
    InitMmioBases();
    InitCriticalSection(&gDriverState.Guard.Record);
    if (setup.buffer) {
      ASSERT_EQ(SetUpCommBuffer(), EFI_SUCCESS);
    }
    // The handler exists even when its protocol is not installed, so tests can let it try to
    // connect and can count requests that must not arrive.
    handler_ = std::make_unique<Handler>(MailboxBytes());
    if (setup.handler) handler_->Install(*platform_);
  }

  // Carries the checks common to the fixture's tests: the handler found no malformed message, and
  // no entry returned with the guard taken. The platform is destroyed before the handler, since it
  // may still hold the protocol the handler installed. Null pointers are skipped, because the
  // first Start calls this before anything exists.
  void Stop() {
    if (handler_) {
      EXPECT_TRUE(handler_->Violations().empty()) << Lines(handler_->Violations());
    }
    if (platform_) {
      EXPECT_EQ(gDriverState.Guard.Record.Owned, 0) << "an entry left the guard taken";
    }
    platform_.reset();
    handler_.reset();
  }

  // Writes forwarded: the SMM side has connected. Its own first request is forgotten.
  void Connect() {
    // Connecting locks HwErrRecSupport, which is itself a request; forgetting it lets the counts
    // in the tests start from zero.
    ASSERT_EQ(handler_->Connect(), EFI_SUCCESS);
    handler_->ClearRequests();
  }
  // All forwarded from the next service call on.
  void ForwardAll() {
    Connect();
    // Sets the ready state alone. The driver acts on it at the next GetVariable,
    // GetNextVariableName or QueryVariableInfo, so until one of these is called the reads are not
    // yet marked as forwarded.
    handler_->DeclareReady();
  }

  size_t Sent(uint64_t function) const {
    size_t n = 0;
    for (const auto &r : handler_->Requests()) n += r.function == function ? 1 : 0;
    return n;
  }
  size_t SentAny() const { return handler_->Requests().size(); }

  void FillCommBuffer() {
    // The first 16 bytes are left out because they hold the header GUID, which SetUpCommBuffer has
    // put there. The rest is filled so that a field the driver skips shows the pattern instead of
    // a remnant of the last message.
    std::memset(gDriverState.Forwarding.CommBuffer + 16, kUnwritten, gDriverState.Forwarding.CommBufferSize - 16);
  }
  // What the fixed fields of a message leave for names and data. With the default stores the
  // buffer has 32768 bytes and the longest message 32744; 48 fixed bytes (GetVariable,
  // SetVariable) leave 32696, and 32 (GetNextVariableName, RequestToLock) leave 32712.
  UINT64 Room48() const { return gDriverState.Forwarding.CommMaxMessage - 48; }
  UINT64 Room32() const { return gDriverState.Forwarding.CommMaxMessage - 32; }

  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<Handler> handler_;
};

// ==== The wire format ====

using SmmWireFormatTest = SmmForwardingTest;

// One request of each function, captured as it reached SMM: every field at its offset, and the
// fields the driver does not write still holding what was there before.
TEST_F(SmmWireFormatTest, RequestsCarryEveryFieldAtItsOffsetAndNothingElse) {
  ForwardAll();
  std::u16string name = u"Var";
  EFI_GUID guid = kVendorGuidA;

  struct Case {
    const char *what;
    std::function<void()> send;
    ByteVec expected;
  };
  // The length after the GUID counts the message without the 24-byte header, but with the 8-byte
  // function code. For GetVariable it is 48 fixed bytes, 8 for the name with its NUL and 5 of data
  // room, 61 in all, so 85 bytes are passed to Communicate.
  const Case cases[] = {
      {"GetVariable with room for 5 bytes",
       [&] {
         UINT32 attributes = 0;
         UINTN size = 5;
         UINT8 data[5];
         ::GetVariable(name.data(), &guid, &attributes, &size, data);
       },
       Concat({kHeaderGuid, Le64(48 + 8 + 5), Le64(0xC000000000000000), GuidBytes(kVendorGuidA),
               Unwritten(4) /* Attributes: out only */, Unwritten(4) /* reserved */, Le64(8), Le64(5),
               NameBytes(u"Var"), Unwritten(5) /* Data: out only */})},
      {"GetNextVariableName with a 64-byte buffer",
       [&] {
         // The message offers the caller's whole 64 bytes, though the name fills 8 of them. The
         // other 56 must keep the pattern: the copy ends with the NUL, so nothing that lies behind
         // it in the caller's buffer reaches SMM.
         std::array<CHAR16, 32> buffer{u'V', u'a', u'r', 0};
         UINTN size = sizeof(buffer);
         ::GetNextVariableName(&size, buffer.data(), &guid);
       },
       Concat({kHeaderGuid, Le64(32 + 64), Le64(0xC000000000000001), Le64(64), GuidBytes(kVendorGuidA),
               NameBytes(u"Var"), Unwritten(64 - 8)})},
      {"SetVariable of 3 bytes",
       [&] {
         UINT8 data[] = {0x01, 0x02, 0x03};
         ::SetVariable(name.data(), &guid, kNvBsRt, sizeof(data), data);
       },
       Concat({kHeaderGuid, Le64(48 + 8 + 3), Le64(0xC000000000000002), GuidBytes(kVendorGuidA), Le32(kNvBsRt),
               Unwritten(4), Le64(8), Le64(3), NameBytes(u"Var"), Bytes("010203")})},
      {"QueryVariableInfo",
       [&] {
         std::array<UINT64, 3> out{};
         EntryQuery(kNvBsRt, &out);
       },
       Concat({kHeaderGuid, Le64(40), Le64(0xC000000000000003), Le32(kNvBsRt), Unwritten(4), Unwritten(24)})},
      {"RequestToLock", [&] { Lock(name, guid); },
       Concat({kHeaderGuid, Le64(32 + 8), Le64(0xC000000000000004), Le64(8), GuidBytes(kVendorGuidA),
               NameBytes(u"Var")})},
      {"ExitBootServices notice", [&] { SendExitBootServicesNotice(); },
       Concat({kHeaderGuid, Le64(8), Le64(0xC000000000000005)})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FillCommBuffer();
    handler_->ClearRequests();
    c.send();
    ASSERT_EQ(handler_->Requests().size(), 1u);
    const Handler::Request &r = handler_->Requests()[0];
    EXPECT_EQ(r.bytes, c.expected);
    EXPECT_EQ(r.commSize, c.expected.size());
    EXPECT_EQ(r.commBuffer, gDriverState.Forwarding.CommBufferPhysical);
  }
}

// The answers, written by the test at the offsets of the table rather than by the handler.
TEST_F(SmmWireFormatTest, AnswersAreTakenFromTheirOffsets) {
  ForwardAll();
  {
    SCOPED_TRACE("GetVariable: the data follows the NameSize the handler returns");
    // Offset 24 held the function code in the request and holds the status in the answer. The name
    // starts at 72; the request's name, Anything, takes 18 bytes, but the answer says NameSize 4,
    // so the data must be fetched from 76 and not from 90.
    handler_->EditAnswers([](uint8_t *b, UINTN) {
      std::memcpy(b + 24, Le64(EFI_SUCCESS).data(), 8);
      std::memcpy(b + 48, Le32(0x80000007u).data(), 4);
      std::memcpy(b + 56, Le64(4).data(), 8);
      std::memcpy(b + 64, Le64(3).data(), 8);
      std::memcpy(b + 72 + 4, Bytes("A1A2A3").data(), 3);
    });
    const ReadResult r = EntryGet(u"Anything", kVendorGuidA, 8);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.attributes, 0x80000007u);
    EXPECT_EQ(r.size, 3u);
    EXPECT_EQ(r.data, Concat({Bytes("A1A2A3"), Unwritten(5)}));
  }
  {
    SCOPED_TRACE("GetNextVariableName: size, GUID and name");
    handler_->EditAnswers([](uint8_t *b, UINTN) {
      std::memcpy(b + 24, Le64(EFI_SUCCESS).data(), 8);
      std::memcpy(b + 32, Le64(6).data(), 8);
      std::memcpy(b + 40, GuidBytes(kVendorGuidB).data(), 16);
      std::memcpy(b + 56, NameBytes(u"Hi").data(), 6);
    });
    std::array<CHAR16, 16> name{};
    EFI_GUID guid{};
    UINTN size = sizeof(name);
    EXPECT_EQ(::GetNextVariableName(&size, name.data(), &guid), EFI_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(name.data()), u"Hi");
    EXPECT_TRUE(SameGuid(guid, kVendorGuidB));
  }
  {
    SCOPED_TRACE("QueryVariableInfo: the three sizes, and a warning comes back as it is");
    // A warning has the top bit clear and is no error, so the driver must copy the sizes at 40, 48
    // and 56 just as on success and return the status unchanged.
    handler_->EditAnswers([](uint8_t *b, UINTN) {
      std::memcpy(b + 24, Le64(EFI_WARN_STALE_DATA).data(), 8);
      std::memcpy(b + 40, Le64(0x1111222233334444).data(), 8);
      std::memcpy(b + 48, Le64(0x5555).data(), 8);
      std::memcpy(b + 56, Le64(0x66).data(), 8);
    });
    std::array<UINT64, 3> out{};
    EXPECT_EQ(EntryQuery(kNvBsRt, &out), EFI_WARN_STALE_DATA);
    EXPECT_EQ(out, (std::array<UINT64, 3>{0x1111222233334444, 0x5555, 0x66}));
  }
  handler_->EditAnswers(nullptr);
}

// Every function through the stand-in: it checks each message against the table (any break is
// a violation, reported at the end of the test), and its answers come back to the caller.
TEST_F(SmmWireFormatTest, EveryFunctionRoundTripsThroughTheHandler) {
  // Stored through the fixture while everything is still local, so SMM has to find it in the
  // existing image. It is set first yet listed second below, because the walk goes through the
  // non-volatile store before the volatile one.
  ASSERT_EQ(Set(u"Old", kVendorGuidB, kBsRt, {0x0B}), EFI_SUCCESS);
  ForwardAll();
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);

  const ReadResult r = EntryGet(u"Var", kVendorGuidA, 16);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.attributes, kNvBsRt);
  EXPECT_EQ(r.size, 4u);
  EXPECT_EQ(ByteVec(r.data.begin(), r.data.begin() + 4), (ByteVec{1, 2, 3, 4}));

  EFI_STATUS end = EFI_SUCCESS;
  EXPECT_EQ(EntryNames(&end), (std::vector<std::u16string>{u"Var", u"Old"}));
  EXPECT_EQ(end, EFI_NOT_FOUND);

  std::array<UINT64, 3> forwarded{};
  std::array<UINT64, 3> local{};
  ASSERT_EQ(EntryQuery(kBsRt, &forwarded), EFI_SUCCESS);
  // Both answers describe the volatile store. The forwarded write went to the non-volatile one, so
  // the driver's own view of the volatile store is still current without a refresh and the two can
  // be compared.
  ASSERT_EQ(QueryVariableInfoLocal(kBsRt, &local[0], &local[1], &local[2]), EFI_SUCCESS);
  EXPECT_EQ(forwarded, local);

  EXPECT_EQ(Lock(u"Var", kVendorGuidA), EFI_SUCCESS);
  EXPECT_TRUE(handler_->IsLocked(u"Var", kVendorGuidA));
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {9}), EFI_WRITE_PROTECTED);

  EXPECT_EQ(SendExitBootServicesNotice(), EFI_SUCCESS);
  EXPECT_EQ(handler_->ExitBootServicesNotices(), 1u);

  for (uint64_t f = Handler::kGetVariable; f <= Handler::kExitBootServices; ++f) {
    EXPECT_GT(Sent(f), 0u) << "function " << std::hex << f;
  }
}

// ==== The three states ====

using SmmForwardingStatesTest = SmmForwardingTest;

TEST_F(SmmForwardingStatesTest, LocalServesEverythingHereAndIgnoresTheForwardingState) {
  // The state is set by hand as if SMM were ready and both stores had changed. As nothing has
  // connected, writes are not forwarded and the entries must not look at it: a read would
  // otherwise switch to forwarding or clear StoresChanged.
  gDriverState.Forwarding.State = {1, 3};
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {7}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var", kVendorGuidA), ByteVec{7}) << "written into the driver's own view";
  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{7});
  EXPECT_EQ(EntryNames(), std::vector<std::u16string>{u"Var"});
  std::array<UINT64, 3> out{};
  EXPECT_EQ(EntryQuery(kNvBsRt, &out), EFI_SUCCESS);
  EXPECT_EQ(out[0], nv_image_.size());

  EXPECT_EQ(SentAny(), 0u);
  EXPECT_EQ(gDriverState.Flags.ReadsForwarded, 0);
  EXPECT_EQ(gDriverState.Forwarding.State.SmmReady, 1);
  EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 3) << "not looked at, so not cleared";
}

TEST_F(SmmForwardingStatesTest, WritesForwardedSendsWritesAndReadsLocallyAfterTheRefresh) {
  Connect();
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 1);
  // The free pointers mark where the driver believes the records end. They must not move while SMM
  // writes, and must move after the first read, which shows that the refresh happens in the read
  // entry and not in the forwarded write.
  UINT8 *nvFree = Nv()->FreePointer;
  UINT8 *volatileFree = gDriverState.StoreTable.VolatileStore->FreePointer;

  EXPECT_EQ(EntrySet(u"NvVar", kVendorGuidA, kNvBsRt, {0x11}), EFI_SUCCESS);
  EXPECT_EQ(EntrySet(u"VolVar", kVendorGuidA, kBsRt, {0x22}), EFI_SUCCESS);
  EXPECT_EQ(Sent(Handler::kSetVariable), 2u);
  EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 3);
  EXPECT_EQ(Nv()->FreePointer, nvFree) << "SMM changed the image, not the driver's descriptor";
  EXPECT_EQ(gDriverState.StoreTable.VolatileStore->FreePointer, volatileFree);

  // This read finds StoresChanged 3, refreshes both stores, clears the bits and then searches
  // locally. The later reads find zero and go straight to the refreshed view, so the total stays
  // at the two SetVariable requests.
  EXPECT_EQ(EntryValue(u"NvVar", kVendorGuidA), ByteVec{0x11});
  EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 0);
  EXPECT_GT(Nv()->FreePointer, nvFree);
  EXPECT_GT(gDriverState.StoreTable.VolatileStore->FreePointer, volatileFree);
  EXPECT_EQ(EntryValue(u"VolVar", kVendorGuidA), ByteVec{0x22});
  EXPECT_EQ(EntryNames(), (std::vector<std::u16string>{u"NvVar", u"VolVar"}));
  std::array<UINT64, 3> out{};
  EXPECT_EQ(EntryQuery(kNvBsRt, &out), EFI_SUCCESS);

  EXPECT_EQ(SentAny(), 2u) << "reads stay here";
  EXPECT_EQ(gDriverState.Flags.ReadsForwarded, 0);
}

// Each bit refreshes its own store, and the lookup cache is rebuilt from what was refreshed.
TEST_F(SmmForwardingStatesTest, EachChangedBitRefreshesItsOwnStore) {
  struct Case {
    UINT8 bits;
    bool nvSeen;
    bool volatileSeen;
  };
  for (const Case c : {Case{0x01, true, false}, Case{0x02, false, true}, Case{0x03, true, true}}) {
    SCOPED_TRACE(testing::Message() << "StoresChanged " << int(c.bits));
    Start();
    Connect();
    ASSERT_EQ(EntrySet(u"NvVar", kVendorGuidA, kNvBsRt, {0x11}), EFI_SUCCESS);
    ASSERT_EQ(EntrySet(u"VolVar", kVendorGuidA, kBsRt, {0x22}), EFI_SUCCESS);
    // Both writes have been made, but the driver may be told of just a part of them. With 0x01 it
    // picks up NvVar, while VolVar is in the image but not in the driver's view; 0x02 gives the
    // reverse. The first lookup consumes the bits, so the second relies on that same refresh.
    gDriverState.Forwarding.State.StoresChanged = c.bits;

    EXPECT_EQ(EntryValue(u"NvVar", kVendorGuidA).has_value(), c.nvSeen);
    EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 0);
    EXPECT_EQ(EntryValue(u"VolVar", kVendorGuidA).has_value(), c.volatileSeen);
    ASSERT_NE(gDriverState.LookupCache.InUse, nullptr);
  }
}

// The refresh after an SMM-side compaction: the records moved, and the defaults store must be
// opened again from where StdDefaults lies now.
TEST_F(SmmForwardingStatesTest, RefreshAfterAnSmmCompactionRebindsTheDefaults) {
  // The deleted 600-byte record lies in front of StdDefaults, so a compaction drops it and shifts
  // StdDefaults to a lower address. The store has 8192 bytes, while twelve values of 1500 bytes
  // are 18000, which cannot be written without compacting.
  BootOptions setup;
  setup.nvSize = 8192;
  setup.nvContent = [](StoreBuilder &nv) {
    nvram_test::VariableOptions gone;
    gone.deleted = true;
    nv.AddVariable(u"Gone", kVendorGuidB, ByteVec(600, 0x99), gone);
    nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, nvram_test::DefaultsImage({{u"Dflt", {0x44}}}, 512));
  };
  Start(setup);
  auto defaultsImage = [] {
    for (UINT32 i = 0; i < gDriverState.StoreTable.Count; ++i) {
      if (IsDefaultsStore(&gDriverState.StoreTable.Stores[i])) return gDriverState.StoreTable.Stores[i].Image;
    }
    return static_cast<UINT8 *>(nullptr);
  };
  UINT8 *before = defaultsImage();
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(Get(u"Dflt", kVendorGuidA), ByteVec{0x44});

  Connect();
  for (UINT8 i = 0; i < 12; ++i) {
    ASSERT_EQ(EntrySet(u"Big", kVendorGuidA, kNvBsRt, ByteVec(1500, i)), EFI_SUCCESS) << int(i);
  }
  EXPECT_EQ(EntryValue(u"Big", kVendorGuidA), ByteVec(1500, 11));
  // Both addresses point into the same image, so a smaller one means the defaults were rebound to
  // the moved record; the old pointer would now point at whatever the compaction put there.
  EXPECT_LT(defaultsImage(), before) << "StdDefaults moved to the front";
  EXPECT_EQ(EntryValue(u"Dflt", kVendorGuidA), ByteVec{0x44});
}

TEST_F(SmmForwardingStatesTest, ReadyBeforeConnectLeavesWritesWithoutAWay) {
  OnReadyToLock(nullptr, nullptr);
  EXPECT_EQ(gDriverState.Flags.LockingEnabled, 1);
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 1);
  // Set goes to the local view, past the forwarding, and so can prepare the variable although the
  // entry has no way to write. The entry itself must refuse rather than fall back to a local
  // write, which the next read confirms by still finding 1.
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);

  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {2}), EFI_UNSUPPORTED);
  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{1}) << "reads are still served here";

  ASSERT_EQ(handler_->Connect(), EFI_SUCCESS);
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{3});
}

// The first service call after SmmReady switches without refreshing; every later call forwards.
// SetVariable does not look at the state.
TEST_F(SmmForwardingStatesTest, SmmReadySwitchesReadsAtTheNextCallWithoutARefresh) {
  struct Case {
    const char *what;
    std::function<void()> call;
    uint64_t function;
    bool switches;
  };
  const Case cases[] = {
      {"GetVariable", [] { EntryGet(u"Var", kVendorGuidA); }, Handler::kGetVariable, true},
      {"GetNextVariableName", [] { EntryNames(); }, Handler::kGetNextVariableName, true},
      {"QueryVariableInfo", [] { std::array<UINT64, 3> out{}; EntryQuery(kNvBsRt, &out); },
       Handler::kQueryVariableInfo, true},
      {"SetVariable", [] { EntrySet(u"Other", kVendorGuidA, kNvBsRt, {5}); }, Handler::kSetVariable, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    Connect();
    // The write leaves the non-volatile bit set in StoresChanged, and readiness is declared on top
    // of it. The next read thus has both reasons to act, and must switch to SMM while leaving the
    // bit at 1 and the free pointer alone.
    ASSERT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {4}), EFI_SUCCESS);
    UINT8 *nvFree = Nv()->FreePointer;
    handler_->DeclareReady();
    handler_->ClearRequests();

    c.call();
    EXPECT_EQ(gDriverState.Flags.ReadsForwarded, c.switches ? 1 : 0);
    EXPECT_GT(Sent(c.function), 0u);
    EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 1) << "no refresh";
    EXPECT_EQ(Nv()->FreePointer, nvFree);
    if (c.switches) {
      EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{4}) << "served by SMM";
      EXPECT_EQ(Sent(Handler::kGetVariable), c.function == Handler::kGetVariable ? 2u : 1u);
    }
  }
}

TEST_F(SmmForwardingStatesTest, AllForwardedServesEveryServiceFromSmm) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", kVendorGuidB, kBsRt, {2}), EFI_SUCCESS);
  const std::vector<std::u16string> names = Names();
  ForwardAll();

  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{1});
  EXPECT_EQ(EntryNames(), names);
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {5}), EFI_SUCCESS);
  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{5}) << "SMM's write, read through SMM";
  std::array<UINT64, 3> out{};
  EXPECT_EQ(EntryQuery(kBsRt, &out), EFI_SUCCESS);
  EXPECT_EQ(out[0], volatile_image_.size());

  EXPECT_EQ(Sent(Handler::kGetVariable), 2u);
  // One request per name and one more that returns EFI_NOT_FOUND and ends the walk: with two names
  // that is three.
  EXPECT_EQ(Sent(Handler::kGetNextVariableName), names.size() + 1);
  EXPECT_EQ(Sent(Handler::kSetVariable), 1u);
  EXPECT_EQ(Sent(Handler::kQueryVariableInfo), 1u);
  EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, SMM_STORE_CHANGED_NV) << "no refresh once reads are forwarded";
}

TEST_F(SmmForwardingStatesTest, ConnectInstallsTheLockInterfaceAndLocksHwErrRecSupport) {
  ASSERT_EQ(handler_->Connect(), EFI_SUCCESS);
  const EFI_GUID lockGuid = EDKII_VARIABLE_LOCK_PROTOCOL_GUID;
  EXPECT_EQ(platform_->Protocols().Find(lockGuid), std::optional<VOID *>(&gVariableLock));
  EXPECT_TRUE(gVariableLock.RequestToLock == &RequestToLock);
  ASSERT_EQ(handler_->Requests().size(), 1u);
  EXPECT_EQ(handler_->Requests()[0].function, Handler::kRequestToLock);
  EXPECT_TRUE(handler_->IsLocked(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(EntrySet(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, kNvBsRt, {1, 0}), EFI_WRITE_PROTECTED);

  // A second connect changes nothing.
  EXPECT_EQ(handler_->Connect(), EFI_ALREADY_STARTED);
  // A repeated connect must neither install the lock interface twice nor send the HwErrRecSupport
  // lock again, so both counts stay at one.
  EXPECT_EQ(platform_->Protocols().CountInstalled(lockGuid), 1u);
  EXPECT_EQ(Sent(Handler::kRequestToLock), 1u);
}

TEST_F(SmmForwardingStatesTest, ConnectFailsWithoutAProtocolOrABuffer) {
  BootOptions noHandler;
  noHandler.handler = false;
  Start(noHandler);
  EXPECT_EQ(handler_->Connect(), EFI_NOT_FOUND);
  // A failed connect must leave nothing half done: no flag, no stored protocol pointer, no lock
  // interface. Otherwise writes would be forwarded with no protocol to carry them, and the retry
  // below could be refused as a second connect.
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 0);
  EXPECT_EQ(gDriverState.Forwarding.SmmCommunication, nullptr);
  EXPECT_EQ(platform_->Protocols().CountInstalled(EDKII_VARIABLE_LOCK_PROTOCOL_GUID), 0u);
  handler_->Install(*platform_);
  EXPECT_EQ(handler_->Connect(), EFI_SUCCESS) << "a later connect finds the protocol";

  BootOptions noBuffer;
  noBuffer.buffer = false;
  Start(noBuffer);
  EXPECT_EQ(handler_->Connect(), EFI_UNSUPPORTED);
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 0);
  EXPECT_EQ(gDriverState.Forwarding.SmmCommunication, nullptr);
}

// ==== Failures ====

using SmmForwardingFailureTest = SmmForwardingTest;

// The caller's outputs of every forwarded request, preset so that a write shows.
struct Outputs {
  // The defaults serve twice: as inputs, 16 bytes of data room and 64 of name room holding Var,
  // and as the expected result when a call must write nothing. A test compares the used object
  // with a new one.
  UINT32 attributes = 0xA5A5A5A5u;
  UINTN dataSize = 16;
  std::array<UINT8, 16> data;
  UINTN nameSize = 64;
  std::array<CHAR16, 32> name{u'V', u'a', u'r', 0};
  EFI_GUID guid = kVendorGuidA;
  std::array<UINT64, 3> sizes = {0xEEEE, 0xEEEE, 0xEEEE};
  Outputs() { data.fill(kUnwritten); }
  bool operator==(const Outputs &o) const {
    return attributes == o.attributes && dataSize == o.dataSize && data == o.data && nameSize == o.nameSize &&
           name == o.name && SameGuid(guid, o.guid) && sizes == o.sizes;
  }
};

// One forwarded request of each function, over out.
struct ForwardedCall {
  const char *what;
  uint64_t function;
  std::function<EFI_STATUS(Outputs &)> call;
};

// Six requests in the order of their function codes. The calls without outputs ignore the
// argument, so the same check for unchanged outputs can run over all of them. GetVariable comes
// first and, with SMM ready, switches the reads before the others run.
std::vector<ForwardedCall> ForwardedCalls() {
  return {
      {"GetVariable", Handler::kGetVariable,
       [](Outputs &o) {
         std::u16string n = u"Var";
         EFI_GUID g = kVendorGuidA;
         return ::GetVariable(n.data(), &g, &o.attributes, &o.dataSize, o.data.data());
       }},
      {"GetNextVariableName", Handler::kGetNextVariableName,
       [](Outputs &o) { return ::GetNextVariableName(&o.nameSize, o.name.data(), &o.guid); }},
      {"SetVariable", Handler::kSetVariable, [](Outputs &) { return EntrySet(u"New", kVendorGuidA, kNvBsRt, {1}); }},
      {"QueryVariableInfo", Handler::kQueryVariableInfo,
       [](Outputs &o) { return EntryQuery(kNvBsRt, &o.sizes); }},
      {"RequestToLock", Handler::kRequestToLock, [](Outputs &) { return Lock(u"Var", kVendorGuidA); }},
      {"ExitBootServices notice", Handler::kExitBootServices, [](Outputs &) { return SendExitBootServicesNotice(); }},
  };
}

// Communicate failing, the handler not answering, and the handler answering with an error after
// it had filled in its outputs: the status comes back, the caller's outputs stay as they were.
TEST_F(SmmForwardingFailureTest, AFailedOrMissingAnswerWritesNoOutput) {
  struct Mode {
    const char *what;
    std::function<void(Handler &)> arrange;
    EFI_STATUS expected;
  };
  // In the second mode the field at offset 24 still holds the function code when Communicate
  // returns, and the driver takes that as no answer. In the third the handler's answer is complete
  // and just its status is replaced, so the outputs are there in the buffer and must still not be
  // copied.
  const Mode modes[] = {
      {"Communicate fails", [](Handler &h) { h.FailCommunicate(EFI_TIMEOUT); }, EFI_TIMEOUT},
      {"Function left unchanged", [](Handler &h) { h.LeaveFunctionUnchanged(true); }, EFI_NO_RESPONSE},
      {"handler's error after its outputs",
       [](Handler &h) {
         h.EditAnswers([](uint8_t *b, UINTN) { std::memcpy(b + 24, Le64(EFI_NOT_READY).data(), 8); });
       },
       EFI_NOT_READY},
  };
  for (const Mode &mode : modes) {
    for (const ForwardedCall &call : ForwardedCalls()) {
      SCOPED_TRACE(testing::Message() << mode.what << ", " << call.what);
      // A fresh boot for each pair of mode and call, since an arranged failure stays with its
      // handler. Var must exist, or GetVariable would have no value to put into the answer. One
      // request is expected: the driver does not try again.
      Start();
      ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
      ForwardAll();
      mode.arrange(*handler_);
      Outputs out;
      EXPECT_EQ(call.call(out), mode.expected);
      EXPECT_EQ(out, Outputs());
      EXPECT_EQ(Sent(call.function), 1u);
    }
  }
}

// EFI_BUFFER_TOO_SMALL brings back the size needed, and nothing else.
TEST_F(SmmForwardingFailureTest, BufferTooSmallBringsBackOnlyTheSizeNeeded) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1, 2, 3, 4, 5, 6}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LongerName", kVendorGuidB, kNvBsRt, {1}), EFI_SUCCESS);
  ForwardAll();
  {
    SCOPED_TRACE("GetVariable without room and without a buffer");
    std::u16string name = u"Var";
    EFI_GUID guid = kVendorGuidA;
    UINT32 attributes = 0xA5A5A5A5u;
    UINTN size = 0;
    EXPECT_EQ(::GetVariable(name.data(), &guid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(attributes, 0xA5A5A5A5u);
    ASSERT_EQ(handler_->Requests().size(), 1u);
    EXPECT_EQ(handler_->Requests()[0].commSize, 24u + 48 + 8) << "the message offers no room";
  }
  {
    SCOPED_TRACE("GetVariable with too little room");
    Outputs out;
    out.dataSize = 5;
    std::u16string name = u"Var";
    EFI_GUID guid = kVendorGuidA;
    EXPECT_EQ(::GetVariable(name.data(), &guid, &out.attributes, &out.dataSize, out.data.data()),
              EFI_BUFFER_TOO_SMALL);
    Outputs expected;
    expected.dataSize = 6;
    EXPECT_EQ(out, expected);
  }
  {
    SCOPED_TRACE("GetNextVariableName with too little room");
    Outputs out;
    out.name = {u'V', u'a', u'r', 0};
    // Eight bytes hold Var and its NUL exactly. The next name, LongerName, needs 11 units or 22
    // bytes, and that number is the one output that may change; name and GUID must stay, or the
    // caller could not repeat the call with a larger buffer.
    out.nameSize = 8;
    EXPECT_EQ(::GetNextVariableName(&out.nameSize, out.name.data(), &out.guid), EFI_BUFFER_TOO_SMALL);
    Outputs expected;
    expected.nameSize = sizeof(u"LongerName");
    EXPECT_EQ(out, expected);
  }
}

// The sizes in an answer come from outside: an answer that claims more than the request offered
// is refused before anything is copied.
TEST_F(SmmForwardingFailureTest, AnswerSizesBeyondTheOfferAreRefused) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1, 2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Zed", kVendorGuidA, kNvBsRt, {3}), EFI_SUCCESS);
  ForwardAll();
  const UINT64 room = Room48();
  struct Case {
    const char *what;
    bool next;  // GetNextVariableName, else GetVariable
    uint32_t offset;
    UINT64 value;
  };
  // Outputs offers 16 data bytes and 64 name bytes, so 17 and 65 are one too many. The handler's
  // DataSize is 2: a NameSize of room - 1 passes alone, but the sum is room + 1. With a NameSize
  // of 2^64 - 2 the sum wraps to 0, so adding the two without an overflow check would let it
  // through.
  const Case cases[] = {
      {"DataSize one more than offered", false, 64, 17},
      {"DataSize past the buffer", false, 64, ~0ull},
      {"NameSize past the room", false, 56, room + 1},
      {"NameSize and DataSize together past the room", false, 56, room - 1},
      {"NameSize past the buffer", false, 56, ~0ull - 1},
      {"next NameSize one more than offered", true, 32, 65},
      {"next NameSize past the buffer", true, 32, ~0ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    handler_->EditAnswers([&c](uint8_t *b, UINTN) {
      // The hook runs on a finished answer. A status other than success at this point would mean
      // that the refusal came from the handler and not from the driver's size check.
      ASSERT_EQ(ByteVec(b + 24, b + 32), Le64(EFI_SUCCESS)) << "the handler served the request";
      std::memcpy(b + c.offset, Le64(c.value).data(), 8);
    });
    Outputs out;
    if (c.next) {
      EXPECT_EQ(::GetNextVariableName(&out.nameSize, out.name.data(), &out.guid), EFI_DEVICE_ERROR);
    } else {
      std::u16string name = u"Var";
      EFI_GUID guid = kVendorGuidA;
      EXPECT_EQ(::GetVariable(name.data(), &guid, &out.attributes, &out.dataSize, out.data.data()), EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(out, Outputs());
  }
  handler_->EditAnswers(nullptr);
}

// Names and data against the room of one message: what fits is sent, one unit more is refused
// with the status of its service and nothing is sent.
TEST_F(SmmForwardingFailureTest, NamesAndDataLongerThanTheRoomAreRefused) {
  ForwardAll();
  auto name = [](UINT64 bytes) { return std::u16string(bytes / 2 - 1, u'N'); };
  const UINT64 r48 = Room48();
  const UINT64 r32 = Room32();
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> call;
    bool sent;
    EFI_STATUS refused;
  };
  // The limits are exact. Var takes 8 bytes with its NUL, so r48 - 8 bytes of data fill the room
  // and one byte more is refused; names grow by a whole character, 2 bytes. The
  // GetNextVariableName row puts the NUL at index r32 / 2, so the name takes r32 + 2 bytes though
  // its buffer is longer.
  const Case cases[] = {
      {"GetVariable, name fills the room", [&] { return EntryGet(name(r48), kVendorGuidA, 0).status; }, true, 0},
      {"GetVariable, name past the room", [&] { return EntryGet(name(r48 + 2), kVendorGuidA, 0).status; }, false,
       EFI_NOT_FOUND},
      {"GetNextVariableName, name past the room",
       [&] {
         std::vector<CHAR16> buffer(r32 / 2 + 8, u'N');
         buffer[r32 / 2] = 0;
         UINTN size = buffer.size() * 2;
         EFI_GUID guid = kVendorGuidA;
         return ::GetNextVariableName(&size, buffer.data(), &guid);
       },
       false, EFI_NOT_FOUND},
      {"SetVariable, name fills the room", [&] { return EntrySet(name(r48), kVendorGuidA, kNvBsRt, {}); }, true, 0},
      {"SetVariable, name past the room", [&] { return EntrySet(name(r48 + 2), kVendorGuidA, kNvBsRt, {}); }, false,
       EFI_OUT_OF_RESOURCES},
      {"SetVariable, name and data fill the room",
       [&] { return EntrySet(u"Var", kVendorGuidA, kNvBsRt, ByteVec(r48 - 8, 1)); }, true, 0},
      {"SetVariable, name and data past the room",
       [&] { return EntrySet(u"Var", kVendorGuidA, kNvBsRt, ByteVec(r48 - 7, 1)); }, false, EFI_OUT_OF_RESOURCES},
      {"RequestToLock, name fills the room", [&] { return Lock(name(r32), kVendorGuidA); }, true, 0},
      {"RequestToLock, name past the room", [&] { return Lock(name(r32 + 2), kVendorGuidA); }, false,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    handler_->ClearRequests();
    const EFI_STATUS status = c.call();
    EXPECT_EQ(SentAny(), c.sent ? 1u : 0u);
    // The status is checked for refused rows alone, because a message that was sent may still fail
    // in SMM for its own reasons. For sent rows the size counts: 24 header bytes and a message of
    // 32744 give the full 32768.
    if (c.sent) {
      EXPECT_EQ(handler_->Requests()[0].commSize, gDriverState.Forwarding.CommBufferSize)
          << "the longest message there is";
    } else {
      EXPECT_EQ(status, c.refused);
    }
  }

  handler_->ClearRequests();
  // A known function code is put in place by hand, so the length, one byte over the maximum, is
  // the one reason left to refuse.
  std::memcpy(gDriverState.Forwarding.CommBuffer + 24, Le64(Handler::kExitBootServices).data(), 8);
  EXPECT_EQ(SendToSmm(gDriverState.Forwarding.CommMaxMessage + 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SentAny(), 0u);
}

// A GetNextVariableName whose current name does not end within the caller's buffer: refused
// before anything is sent, and the walk reads none of the bytes past the buffer.
TEST_F(SmmForwardingFailureTest, AnUnterminatedCurrentNameIsRefusedUnread) {
  ForwardAll();
  for (UINTN size : {UINTN{0}, UINTN{1}, UINTN{2}, UINTN{5}, UINTN{6}}) {
    SCOPED_TRACE(testing::Message() << "buffer of " << size << " bytes");
    // The block has exactly the size announced and no NUL, so reading past it goes outside the
    // allocation, where a memory checker reports it. The odd sizes leave half a character at the
    // end, which must not be read as a whole one.
    auto buffer = std::make_unique<UINT8[]>(size);
    std::memset(buffer.get(), 'N', size);
    UINTN inOut = size;
    EFI_GUID guid = kVendorGuidA;
    EXPECT_EQ(::GetNextVariableName(&inOut, reinterpret_cast<CHAR16 *>(buffer.get()), &guid),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(inOut, size);
  }
  EXPECT_EQ(SentAny(), 0u);
}

// Without the communication buffer every forwarded request is unsupported, and so is the
// connection; nothing reaches SMM.
TEST_F(SmmForwardingFailureTest, WithoutABufferNothingIsForwarded) {
  BootOptions noBuffer;
  noBuffer.buffer = false;
  for (const ForwardedCall &call : ForwardedCalls()) {
    SCOPED_TRACE(call.what);
    Start(noBuffer);
    // The ready-to-lock point sets WritesForwarded without a connect, and readiness makes the
    // reads follow, so all six calls take the forwarded path and meet the missing buffer there.
    OnReadyToLock(nullptr, nullptr);
    handler_->DeclareReady();
    Outputs out;
    EXPECT_EQ(call.call(out), EFI_UNSUPPORTED);
    EXPECT_EQ(out, Outputs());
  }
  EXPECT_EQ(handler_->Connect(), EFI_UNSUPPORTED);
  EXPECT_EQ(SentAny(), 0u);
}

// With the buffer but before a connect (the ready-to-lock point came first) no message can be
// sent.
TEST_F(SmmForwardingFailureTest, WithoutTheProtocolNoMessageIsSent) {
  for (const ForwardedCall &call : ForwardedCalls()) {
    SCOPED_TRACE(call.what);
    Start();
    // Var exists in the local view, so a driver that fell back to serving the read itself would
    // return success; EFI_UNSUPPORTED shows that it does not.
    ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
    OnReadyToLock(nullptr, nullptr);
    handler_->DeclareReady();
    Outputs out;
    EXPECT_EQ(call.call(out), EFI_UNSUPPORTED);
    EXPECT_EQ(out, Outputs());
    EXPECT_EQ(SentAny(), 0u);
  }
}

// ==== The guard ====

using SmmForwardingGuardTest = SmmForwardingTest;

// While a call is inside the guard, the guarded entries refuse; QueryVariableInfo takes no guard.
TEST_F(SmmForwardingGuardTest, NestedEntriesAreRefusedAndQueryVariableInfoIsNot) {
  for (bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded ? "all forwarded" : "local");
    Start();
    ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_SUCCESS);
    if (forwarded) {
      ForwardAll();
      std::array<UINT64, 3> out{};
      ASSERT_EQ(EntryQuery(kNvBsRt, &out), EFI_SUCCESS);  // switches to forwarded reads
      handler_->ClearRequests();
    }
    ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
    const CRITICAL_SECTION held = gDriverState.Guard.Record;
    EXPECT_EQ(EntryGet(u"Var", kVendorGuidA).status, EFI_ACCESS_DENIED);
    EFI_STATUS end = EFI_SUCCESS;
    EXPECT_TRUE(EntryNames(&end).empty());
    EXPECT_EQ(end, EFI_ACCESS_DENIED);
    EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {2}), EFI_ACCESS_DENIED);
    EXPECT_EQ(std::memcmp(&held, &gDriverState.Guard.Record, sizeof(held)), 0);
    EXPECT_EQ(SentAny(), 0u);
    std::array<UINT64, 3> out{};
    EXPECT_EQ(EntryQuery(kNvBsRt, &out), EFI_SUCCESS);
    EXPECT_EQ(SentAny(), forwarded ? 1u : 0u);
    ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Var", kVendorGuidA), ByteVec{1});
  }
}

// Seen from SMM: the guard is held while GetVariable, GetNextVariableName and SetVariable are
// forwarded, and a call back into those entries from there is refused; QueryVariableInfo,
// RequestToLock and the ExitBootServices notice come without it.
TEST_F(SmmForwardingGuardTest, SmmSeesTheGuardOnlyAroundTheGuardedEntries) {
  ForwardAll();
  struct Seen {
    UINT8 owned;
    EFI_STATUS nestedGet;
  };
  std::vector<std::pair<uint64_t, Seen>> seen;
  handler_->OnRequest([&](uint64_t function) {
    UINTN size = 0;
    std::u16string n = u"X";
    EFI_GUID g = kVendorGuidA;
    EFI_STATUS nested = EFI_SUCCESS;
    // The nested call is made only while the guard is held, where it is refused at once. Without
    // the guard it would be forwarded in turn and enter this hook again, over the message still
    // being served.
    if (gDriverState.Guard.Record.Owned != 0) nested = ::GetVariable(n.data(), &g, nullptr, &size, nullptr);
    seen.push_back({function, Seen{gDriverState.Guard.Record.Owned, nested}});
  });
  for (const ForwardedCall &call : ForwardedCalls()) {
    Outputs out;
    call.call(out);
  }
  handler_->OnRequest(nullptr);
  ASSERT_EQ(seen.size(), 6u);
  for (const auto &[function, s] : seen) {
    const bool guarded = function <= Handler::kSetVariable;
    SCOPED_TRACE(testing::Message() << std::hex << function);
    EXPECT_EQ(s.owned, guarded ? 1 : 0);
    if (guarded) {
      EXPECT_EQ(s.nestedGet, EFI_ACCESS_DENIED);
    }
  }
}

TEST_F(SmmForwardingGuardTest, EntriesWithoutTheGuardRecordReturnItsError) {
  // Without a record the guard cannot be taken, and its error must reach the caller before any
  // work is done; the variable therefore does not exist afterwards. The guard is initialised again
  // at the end, as the pointer is global state.
  gDriverState.Guard.CriticalSection = nullptr;
  EXPECT_EQ(EntryGet(u"Var", kVendorGuidA).status, EFI_INVALID_PARAMETER);
  EFI_STATUS end = EFI_SUCCESS;
  EntryNames(&end);
  EXPECT_EQ(end, EFI_INVALID_PARAMETER);
  EXPECT_EQ(EntrySet(u"Var", kVendorGuidA, kNvBsRt, {1}), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(u"Var", kVendorGuidA));
  InitCriticalSection(&gDriverState.Guard.Record);
}

// ==== QueryVariableInfo ====

using SmmQueryVariableInfoTest = SmmForwardingTest;

TEST_F(SmmQueryVariableInfoTest, RefusedAuthenticatedWriteAndArgumentRules) {
  struct Case {
    const char *what;
    bool forwarded;
    UINT8 refused;
    UINT32 attributes;
    bool withOutputs;
    EFI_STATUS expected;
    bool sent;
  };
  // 0x17 is 0x07 with the authenticated write bit 0x10. The refusal applies to that bit alone and
  // comes before anything is sent, in both states. Missing attributes and a missing output are
  // likewise rejected by the driver itself, so a row with an error expects no request.
  const Case cases[] = {
      {"local, authenticated write refused", false, 1, 0x17, true, EFI_UNSUPPORTED, false},
      {"forwarded, authenticated write refused", true, 1, 0x17, true, EFI_UNSUPPORTED, false},
      {"local, authenticated write allowed", false, 0, 0x17, true, EFI_SUCCESS, false},
      {"forwarded, authenticated write allowed", true, 0, 0x17, true, EFI_SUCCESS, true},
      {"local, refusal does not touch other attributes", false, 1, kNvBsRt, true, EFI_SUCCESS, false},
      {"local, no attributes", false, 0, 0, true, EFI_INVALID_PARAMETER, false},
      {"forwarded, no attributes", true, 0, 0, true, EFI_INVALID_PARAMETER, false},
      {"forwarded, an output absent", true, 0, kNvBsRt, false, EFI_INVALID_PARAMETER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    gDriverState.Forwarding.AuthenticatedWriteRefused = c.refused;
    if (c.forwarded) ForwardAll();
    std::array<UINT64, 3> out = {1, 2, 3};
    EFI_STATUS status;
    if (c.withOutputs) {
      status = EntryQuery(c.attributes, &out);
    } else {
      status = ::QueryVariableInfo(c.attributes, &out[0], nullptr, &out[2]);
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(Sent(Handler::kQueryVariableInfo), c.sent ? 1u : 0u);
  }
}

// ==== BoundedNameSize ====

TEST(BoundedNameSizeTest, MeasuresWithinTheLimitAndReadsNothingBeyond) {
  struct Case {
    const char *what;
    ByteVec bytes;  // exactly the bytes the walk may read: the buffer ends at the limit
    UINT64 expected;
  };
  // The result is the size with its NUL if that lies within the limit, otherwise the limit plus
  // one, so a caller needs one comparison with the limit. Bytes 4100 4200 with limit 4 give 5;
  // with a NUL following and limit 7 the result is 6. A NUL counts as a whole unit: 0001 is the
  // character 0x0100 and does not end the name.
  const Case cases[] = {
      {"limit 0", {}, 1},
      {"empty name, limit 2", Bytes("0000"), 2},
      {"empty name, limit 1: its NUL does not fit", Bytes("00"), 2},
      {"one character, limit 4", Bytes("4100 0000"), 4},
      {"one character, limit 3", Bytes("4100 00"), 4},
      {"no NUL within the limit", Bytes("4100 4200"), 5},
      {"odd limit past a complete name", Bytes("4100 4200 0000 41"), 6},
      {"the NUL would follow the limit", Bytes("4100 4200 4300"), 7},
      {"a character with a zero low byte is no NUL", Bytes("0001 0000"), 4},
  };
  for (const Case &c : cases) {
    // The shift of one byte puts the name at an odd address, where it must be measured the same
    // way.
    for (size_t shift : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.what << (shift ? ", unaligned" : ""));
      // A heap block of exactly the readable bytes, so that a read past them is reported.
      auto block = std::make_unique<UINT8[]>(c.bytes.size() + shift);
      if (!c.bytes.empty()) std::memcpy(block.get() + shift, c.bytes.data(), c.bytes.size());
      const auto *name = reinterpret_cast<const CHAR16 *>(block.get() + shift);
      EXPECT_EQ(BoundedNameSize(name, c.bytes.size()), c.expected);
    }
  }
  EXPECT_EQ(BoundedNameSize(nullptr, 100), 0u);
}

// ==== The communication buffer ====

using SmmCommBufferTest = SmmForwardingTest;

TEST_F(SmmCommBufferTest, IsTwiceTheLargerStoreInRuntimePoolWithItsHeader) {
  struct Case {
    size_t nv, volatileSize, expected;
  };
  // Twice 16384 is 32768 and twice 12288 is 24576, so the rows cover the case of either store
  // being the larger one. The longest message is 24 bytes shorter than the buffer, which is the
  // header's share.
  for (const Case c : {Case{16384, 8192, 32768}, Case{4096, 12288, 24576}}) {
    SCOPED_TRACE(testing::Message() << c.nv << " and " << c.volatileSize);
    BootOptions setup;
    setup.nvSize = c.nv;
    setup.volatileSize = c.volatileSize;
    Start(setup);
    EXPECT_EQ(gDriverState.Forwarding.CommBufferSize, c.expected);
    EXPECT_EQ(gDriverState.Forwarding.CommMaxMessage, c.expected - 24);
    EXPECT_EQ(gDriverState.Forwarding.CommBufferPhysical, gDriverState.Forwarding.CommBuffer);
    EXPECT_EQ(platform_->Memory().MemoryTypeOf(gDriverState.Forwarding.CommBuffer), EfiRuntimeServicesData);
    const auto *allocation = platform_->Memory().Find(gDriverState.Forwarding.CommBuffer);
    ASSERT_NE(allocation, nullptr);
    EXPECT_EQ(allocation->kind, SimMemory::Kind::Pool);
    EXPECT_EQ(platform_->Memory().Find(gDriverState.Forwarding.CommBuffer + c.expected - 1), allocation);
    EXPECT_EQ(ByteVec(gDriverState.Forwarding.CommBuffer, gDriverState.Forwarding.CommBuffer + 16), kHeaderGuid);
  }
}

TEST_F(SmmCommBufferTest, FailuresLeaveNoBuffer) {
  BootOptions noBuffer;
  noBuffer.buffer = false;
  Start(noBuffer);
  platform_->Memory().FailNthAllocation(1);
  EXPECT_EQ(SetUpCommBuffer(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gDriverState.Forwarding.CommBuffer, nullptr);
  EXPECT_EQ(gDriverState.Forwarding.CommBufferPhysical, nullptr);

  // Without a volatile store the sizes cannot be determined. The error must come before the
  // allocation, which the unchanged counter shows; a block taken earlier would be lost.
  gDriverState.StoreTable.VolatileStore = nullptr;
  const auto allocations = platform_->Memory().GetCounters().poolAllocations;
  EXPECT_EQ(SetUpCommBuffer(), EFI_NOT_READY) << "the local QueryVariableInfo's error";
  EXPECT_EQ(platform_->Memory().GetCounters().poolAllocations, allocations);
  EXPECT_EQ(gDriverState.Forwarding.CommBuffer, nullptr);
}

// An event notification returns nothing, so the status of the send goes back through the context
// pointer. The caller's variable has to live until the event has been signalled.
VOID EFIAPI NoticeAtExitBootServices(EFI_EVENT, VOID *status) {
  *static_cast<EFI_STATUS *>(status) = SendExitBootServicesNotice();
}

// What the runtime transition converts of this part: the message pointer and the protocol.
VOID EFIAPI ConvertForwardingPointers(EFI_EVENT, VOID *) {
  gRT->ConvertPointer(0, reinterpret_cast<VOID **>(&gDriverState.Forwarding.CommBuffer));
  gRT->ConvertPointer(0, reinterpret_cast<VOID **>(&gDriverState.Forwarding.SmmCommunication));
}

// Across ExitBootServices and the move to virtual addresses: the notice goes out from the
// exit-boot-services notification without any boot service, and afterwards messages are built
// through the converted pointer while Communicate still gets the physical address. The physical
// range is inaccessible after the move, so a message built there would fault.
TEST_F(SmmCommBufferTest, KeepsWorkingAtVirtualAddressesWithThePhysicalOneForSmm) {
  ASSERT_EQ(Set(u"Var", kVendorGuidA, kNvBsRt | EFI_VARIABLE_RUNTIME_ACCESS, {0x56}), EFI_SUCCESS);
  ForwardAll();
  EFI_STATUS notice = EFI_NOT_STARTED;
  EFI_EVENT exitEvent = nullptr;
  EFI_EVENT changeEvent = nullptr;
  // The test registers its own notifications, because the fixture sets up this part alone and
  // nothing else would send the notice or convert the pointers. Both must be created before
  // ExitBootServices, while CreateEvent is available.
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, NoticeAtExitBootServices, &notice,
                             &exitEvent),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, ConvertForwardingPointers, nullptr,
                             &changeEvent),
            EFI_SUCCESS);
  VOID *const physical = gDriverState.Forwarding.CommBufferPhysical;

  ASSERT_EQ(platform_->LoaderExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(notice, EFI_SUCCESS);
  EXPECT_EQ(handler_->ExitBootServicesNotices(), 1u);
  ASSERT_EQ(platform_->LoaderSetVirtualAddressMap(), EFI_SUCCESS);

  EXPECT_EQ(gDriverState.Forwarding.CommBuffer, VirtualOf(physical));
  EXPECT_NE(static_cast<VOID *>(gDriverState.Forwarding.CommBuffer), physical);
  EXPECT_EQ(gDriverState.Forwarding.CommBufferPhysical, physical);
  handler_->ClearRequests();
  // The value was stored before the move. Its return shows the whole path at the new addresses:
  // the request is built and the answer read through CommBuffer, while the recorded buffer address
  // is still the physical one.
  EXPECT_EQ(EntryValue(u"Var", kVendorGuidA), ByteVec{0x56});
  ASSERT_EQ(handler_->Requests().size(), 1u);
  EXPECT_EQ(handler_->Requests()[0].commBuffer, physical);
}

// ==== On flash ====

// SMM writes the flash-backed store through the driver's own interface until it has to compact
// the area; the driver's refreshed view follows the image, and the image stays equal to flash.
TEST(SmmForwardingOnFlashTest, TheRefreshedViewFollowsSmmWritesAndCompactions) {
  nvram_test::SimulatedBoard board;
  ASSERT_FALSE(EFI_ERROR(board.Boot()));
  // Repeats by hand what the fixture's Start does, in the same order: guard, then buffer, then
  // handler. Keep is stored before the connect, so SMM has an older variable to preserve when it
  // compacts.
  InitMmioBases();
  InitCriticalSection(&gDriverState.Guard.Record);
  ASSERT_EQ(SetUpCommBuffer(), EFI_SUCCESS);
  ASSERT_EQ(nvram_test::SetVar(u"Keep", kVendorGuidB, kNvBsRt, {0x4B}), EFI_SUCCESS);
  Handler handler(MailboxBytes());
  handler.Install(board.platform());
  ASSERT_EQ(handler.Connect(), EFI_SUCCESS);

  // Twice the area in updates of one variable: every one succeeds only if SMM compacts the area.
  const size_t areaSize = board.layout().area_size;
  size_t written = 0;
  // Reading back after each write makes the driver refresh and clear StoresChanged before the next
  // one. The byte value changes from round to round, so a stale view would show the previous
  // value. Keep must survive the compactions although no round touches it.
  for (UINT8 i = 0; written < 2 * areaSize; ++i, written += 2000) {
    ASSERT_EQ(EntrySet(u"Big", kVendorGuidA, kNvBsRt, ByteVec(2000, i)), EFI_SUCCESS) << int(i);
    ASSERT_EQ(EntryValue(u"Big", kVendorGuidA), ByteVec(2000, i)) << int(i);
    ASSERT_EQ(gDriverState.Forwarding.State.StoresChanged, 0);
  }
  EXPECT_EQ(EntryValue(u"Keep", kVendorGuidB), ByteVec{0x4B});
  // An image changed without programming the flash would still satisfy the reads above; this
  // comparison rules that out.
  EXPECT_TRUE(board.NvImageMatchesFlash());
  EXPECT_TRUE(handler.Violations().empty()) << Lines(handler.Violations());
  board.Shutdown();
}

}  // namespace
