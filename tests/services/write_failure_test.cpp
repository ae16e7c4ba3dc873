// Every flash operation of a write failing in turn, on a board with and without a backup area:
// afterwards the memory image equals flash, no half-written record is visible, every other
// variable reads its exact value and the variable being written reads its old or its new value,
// in this boot and in the next.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "driver/driver_state.h"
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

// Updates Churn until the area in use changes (a compaction into the other area).
void ChurnUntilTheAreasSwap() {
  const UINT64 start = gDriverState.FlashStore.ActiveArea;
  for (int i = 0; i < 400 && gDriverState.FlashStore.ActiveArea == start; ++i) {
    SetVar(u"Churn", kVendorGuidB, kNv, std::vector<uint8_t>(600, static_cast<uint8_t>(i)));
  }
  ASSERT_NE(gDriverState.FlashStore.ActiveArea, start) << "no compaction";
}

const char* AreaName(UINT64 address) { return address == FlashAccess::Current()->Base() ? "main" : "backup"; }

// A compaction whose erase of the other area fails part-way: that area still holds an older
// image in which a since deleted variable is live. Memory must show what a boot reads, so that
// no later resynchronisation merges the stale records back; and the area in use must never be
// the one erased. The retried commit may also find the flash refusing writes (the n-th
// EnableWrites after the erase failed), which leaves the store to be resynchronised.
TEST(WriteFailureTest, AFailedEraseOfTheNewAreaBringsNothingStaleBack) {
  for (size_t done : {size_t{0}, NorFlash::kPageSize}) {
    for (uint64_t refused = 0; refused <= 4; ++refused) {
      SCOPED_TRACE(testing::Message() << done << " bytes erased before the failure, EnableWrites #" << refused
                                      << " refused");
      SimulatedBoard board;
      ASSERT_EQ(board.Boot(), EFI_SUCCESS);
      ASSERT_EQ(SetVar(u"Filler", kVendorGuidA, kNv, std::vector<uint8_t>(5000, 0x11)), EFI_SUCCESS);
      ASSERT_EQ(SetVar(u"Gone", kVendorGuidA, kNv, Text("deleted later")), EFI_SUCCESS);
      ASSERT_EQ(SetVar(u"Keep", kVendorGuidA, kNv, Text("kept")), EFI_SUCCESS);
      ChurnUntilTheAreasSwap();  // the old area, now superseded, holds Gone
      ASSERT_EQ(SetVar(u"Gone", kVendorGuidA, kNv, {}), EFI_SUCCESS);
      ASSERT_FALSE(GetVar(u"Gone", kVendorGuidA).has_value());
      const char* inUse = AreaName(gDriverState.FlashStore.ActiveArea);
      const uint64_t inUseErases = board.device().Area(inUse).eraseOps;

      const uint64_t erases = board.device().Totals().eraseOps;
      board.device().FailNth(NorFlash::Op::Erase, 1, done);
      if (refused != 0) FlashAccess::Current()->FailEnableWrites(refused);
      for (int i = 0; i < 400 && board.device().Totals().eraseOps == erases; ++i) {
        SetVar(u"Churn", kVendorGuidB, kNv, std::vector<uint8_t>(600, static_cast<uint8_t>(i)));
      }
      EXPECT_EQ(board.device().Area(inUse).eraseOps, inUseErases) << "the area in use was erased";
      EXPECT_TRUE(board.NvImageMatchesFlash());
      EXPECT_FALSE(GetVar(u"Gone", kVendorGuidA).has_value()) << "right after the failure";
      // More writes and compactions later: still gone, in this boot and the next.
      for (int i = 0; i < 60; ++i) {
        SetVar(u"Churn", kVendorGuidB, kNv, std::vector<uint8_t>(600, static_cast<uint8_t>(i)));
      }
      EXPECT_FALSE(GetVar(u"Gone", kVendorGuidA).has_value()) << "after more writes";
      EXPECT_EQ(GetVar(u"Keep", kVendorGuidA), Text("kept"));
      EXPECT_TRUE(board.NvImageMatchesFlash());
      ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
      EXPECT_FALSE(GetVar(u"Gone", kVendorGuidA).has_value()) << "next boot";
      EXPECT_EQ(GetVar(u"Keep", kVendorGuidA), Text("kept"));
    }
  }
}

}  // namespace
}  // namespace nvram_test
