// Every flash operation of a write failing in turn, on a board with and without a backup area:
// afterwards the memory image equals flash, no half-written record is visible, every other
// variable reads its exact value and the variable being written reads its old or its new value,
// in this boot and in the next.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/well_known_guids.h"
#include "support/board_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

using Value = std::optional<std::vector<uint8_t>>;

struct Scenario {
  const char* what;
  std::function<void()> prepare;      // runs on the first boot; its result is the starting image
  std::u16string name;                // the variable the operation writes
  std::function<EFI_STATUS()> write;  // the operation
  Value old_value;
  Value new_value;
};

constexpr UINT32 kNv = 0x07;

void Fill(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::u16string name = u"Fill";
    name += static_cast<char16_t>(u'A' + i % 6);
    ASSERT_EQ(SetVar(name, kVendorGuidB, kNv, std::vector<uint8_t>(300, static_cast<uint8_t>(i))), EFI_SUCCESS);
  }
}

std::vector<Scenario> Scenarios() {
  return {
      {"create", [] {}, u"New", [] { return SetVar(u"New", kVendorGuidA, kNv, Text("fresh")); }, std::nullopt,
       Text("fresh")},
      {"update", [] { SetVar(u"V", kVendorGuidA, kNv, Text("old")); }, u"V",
       [] { return SetVar(u"V", kVendorGuidA, kNv, Text("new!")); }, Text("old"), Text("new!")},
      {"append", [] { SetVar(u"V", kVendorGuidA, kNv, Text("old")); }, u"V",
       [] { return SetVar(u"V", kVendorGuidA, kNv | EFI_VARIABLE_APPEND_WRITE, Text("+more")); }, Text("old"),
       Text("old+more")},
      {"delete", [] { SetVar(u"V", kVendorGuidA, kNv, Text("old")); }, u"V",
       [] { return SetVar(u"V", kVendorGuidA, kNv, {}); }, Text("old"), std::nullopt},
      {"reclaim",
       [] {
         SetVar(u"V", kVendorGuidA, kNv, Text("old"));
         Fill(90);
       },
       u"V", [] { return SetVar(u"V", kVendorGuidA, kNv, std::vector<uint8_t>(1200, 0x77)); }, Text("old"),
       std::vector<uint8_t>(1200, 0x77)},
  };
}

// The values every variable has after the prepare step, read on the first boot.
std::map<std::u16string, Value> Snapshot() {
  std::map<std::u16string, Value> out;
  CHAR16 name[128] = {};
  EFI_GUID guid{};
  for (;;) {
    UINT64 size = sizeof(name);
    if (GetNextVariableNameLocal(&size, name, &guid) != EFI_SUCCESS) break;
    out[name] = GetVar(name, guid);
  }
  return out;
}

const EFI_GUID& GuidOf(const std::u16string& name) {
  return name.rfind(u"Fill", 0) == 0 ? kVendorGuidB : kVendorGuidA;
}

void ExpectState(const Scenario& s, const std::map<std::u16string, Value>& before, EFI_STATUS status,
                 const char* when) {
  SCOPED_TRACE(when);
  for (const auto& [name, value] : before) {
    if (name == s.name) continue;
    EXPECT_EQ(GetVar(name, GuidOf(name)), value) << "an untouched variable changed";
  }
  Value now = GetVar(s.name, kVendorGuidA);
  EXPECT_TRUE(now == s.old_value || now == s.new_value) << "neither the old nor the new value";
  if (status == EFI_SUCCESS) {
    EXPECT_EQ(now, s.new_value);
  }
}

struct FaultKind {
  const char* what;
  std::function<void(SimulatedBoard&, uint64_t)> arm;
  std::function<uint64_t(SimulatedBoard&)> count;
};

void RunEveryFault(const BoardLayout& layout) {
  const FaultKind kinds[] = {
      {"program", [](SimulatedBoard& b, uint64_t n) { b.device().FailNth(NorFlash::Op::Program, n); },
       [](SimulatedBoard& b) { return b.device().Totals().programOps; }},
      {"partial program", [](SimulatedBoard& b, uint64_t n) { b.device().FailNth(NorFlash::Op::Program, n, 1); },
       [](SimulatedBoard& b) { return b.device().Totals().programOps; }},
      {"erase", [](SimulatedBoard& b, uint64_t n) { b.device().FailNth(NorFlash::Op::Erase, n); },
       [](SimulatedBoard& b) { return b.device().Totals().eraseOps; }},
      {"erase of the first page only",
       [](SimulatedBoard& b, uint64_t n) { b.device().FailNth(NorFlash::Op::Erase, n, NorFlash::kPageSize); },
       [](SimulatedBoard& b) { return b.device().Totals().eraseOps; }},
      {"read", [](SimulatedBoard& b, uint64_t n) { b.device().FailNth(NorFlash::Op::Read, n); },
       [](SimulatedBoard& b) { return b.device().Totals().readOps; }},
      {"enable writes", [](SimulatedBoard&, uint64_t n) { FlashAccess::Current()->FailEnableWrites(n); },
       [](SimulatedBoard&) { return FlashAccess::Current()->EnableCalls(); }},
  };
  for (const Scenario& s : Scenarios()) {
    SimulatedBoard start(layout);
    ASSERT_EQ(start.Boot(), EFI_SUCCESS);
    s.prepare();
    std::map<std::u16string, Value> before = Snapshot();
    std::vector<uint8_t> image = start.device().Frozen();
    start.Shutdown();
    for (const FaultKind& kind : kinds) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << s.what << ", " << kind.what << " " << n);
        SimulatedBoard board(layout, image);
        ASSERT_EQ(board.Boot(), EFI_SUCCESS);
        uint64_t ops = kind.count(board);
        kind.arm(board, n);
        EFI_STATUS status = s.write();
        bool fired = kind.count(board) - ops >= n;
        EXPECT_TRUE(board.NvImageMatchesFlash());
        EXPECT_EQ(board.device().Totals().programFaults, 0u) << "a program tried to set a 0 bit";
        ExpectState(s, before, status, "same boot");
        Value seen = GetVar(s.name, kVendorGuidA);
        ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
        ExpectState(s, before, status, "next boot");
        EXPECT_EQ(GetVar(s.name, kVendorGuidA), seen) << "the next boot disagrees with what this one read";
        EXPECT_EQ(ScratchSlotsInUse(), 0u);
        if (::testing::Test::HasFailure() || !fired) break;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(WriteFailureTest, EveryFlashFailureWithBackupArea) { RunEveryFault(BoardLayout{}); }

TEST(WriteFailureTest, EveryFlashFailureWithoutBackupArea) {
  BoardLayout layout;
  layout.backup_offset = std::nullopt;
  RunEveryFault(layout);
}

}  // namespace
}  // namespace nvram_test
