// The service guard against the device models: the order of its hardware steps, what it leaves
// alone in each platform state, and the refusals.
#include "driver/critical_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/driver_state.h"
#include "platform/board_hardware.h"
#include "platform/driver_flags.h"
#include "sim/hardware_model.h"

namespace {

using Access = SimHardware::Access;
using Kind = SimHardware::Kind;

constexpr uint64_t kSmiDisable = SimHardware::kFchSmiDisable;
constexpr uint64_t kSmiSource = SimHardware::kFchSmiSourceControl;
constexpr uint64_t kHpetConfig = SimHardware::kHpetGeneralConfig;
constexpr uint64_t kMaster = SimHardware::kPicMasterMaskPort;
constexpr uint64_t kSlave = SimHardware::kPicSlaveMaskPort;

// These helpers build the expected log entries. Access is compared with its value as well as its
// kind, address and width, so a list made of them pins down both the order of the steps and the
// data each one carried.
Access PortIn(uint64_t port, uint64_t value) { return {Kind::IoRead, port, 1, value}; }
Access PortOut(uint64_t port, uint64_t value) { return {Kind::IoWrite, port, 1, value}; }
Access Read8(uint64_t address, uint64_t value) { return {Kind::MmioRead, address, 1, value}; }
Access Write8(uint64_t address, uint64_t value) { return {Kind::MmioWrite, address, 1, value}; }
Access Read64(uint64_t address, uint64_t value) { return {Kind::MmioRead, address, 8, value}; }
Access Write64(uint64_t address, uint64_t value) { return {Kind::MmioWrite, address, 8, value}; }

// The match is on the exact address. An access to a neighbouring byte of the same block is
// therefore not counted here and shows up in the "nothing else is touched" check instead.
bool IsFch(const Access &a) {
  const bool mmio = a.kind == Kind::MmioRead || a.kind == Kind::MmioWrite;
  return mmio && (a.address == kSmiDisable || a.address == kSmiSource);
}
bool IsHpet(const Access &a) {
  return (a.kind == Kind::MmioRead || a.kind == Kind::MmioWrite) && a.address == kHpetConfig;
}
bool IsPicWrite(const Access &a) { return a.kind == Kind::IoWrite && (a.address == kMaster || a.address == kSlave); }
bool IsPicRead(const Access &a) { return a.kind == Kind::IoRead && (a.address == kMaster || a.address == kSlave); }

// Positions of the accesses that satisfy Pred.
template <typename Pred>
std::vector<size_t> Where(const std::vector<Access> &accesses, Pred pred) {
  // Positions come out in ascending order, so front() is the first match and back() the last. With
  // no match the result is empty, and callers that use front() or back() assert the size first.
  std::vector<size_t> at;
  for (size_t i = 0; i < accesses.size(); ++i) {
    if (pred(accesses[i])) at.push_back(i);
  }
  return at;
}

// Everything the guard may change, to compare before and after.
struct DeviceState {
  // The member order must stay in step with the braces in Snapshot, which fills the fields by
  // position.
  UINT8 master, slave, smiDisable, smiSource;
  uint64_t hpet;
  bool operator==(const DeviceState &) const = default;
};

// Reading the model this way must not add to its access log: the entry and exit test takes a
// snapshot, enters without clearing the log, and then expects exactly the entry's own accesses.
DeviceState Snapshot(const SimHardware &hw) {
  return {hw.MasterMask(), hw.SlaveMask(), hw.SmiDisableByte(), hw.SmiSourceControlByte(), hw.HpetConfig()};
}

bool SameRecord(const CRITICAL_SECTION &a, const CRITICAL_SECTION &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

class CriticalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come first, because the two calls after it fill parts of gDriverState.
    // InitCriticalSection also points Guard.CriticalSection at the record it is given, so the
    // tests can enter straight away.
    ResetDriverState();
    InitMmioBases();
    InitCriticalSection(&gDriverState.Guard.Record);
    // The two masks differ so that swapping master and slave would be noticed. Among the other
    // values, 0x01 has bit 7 clear (SMIs allowed), 0x55 has bit 6 set (a bit for the entry to
    // clear), and 0x3 has the HPET running with one further bit that must survive.
    hw_.SetMasks(0xB8, 0x8F);
    hw_.SetSmiBytes(0x01, 0x55);
    hw_.SetHpetConfig(0x3);
  }
  void TearDown() override {
    ResetDriverState();
    // One test sets this global to 0 for a board without the bytes. Putting it back keeps that
    // choice from leaking into the tests that run after it.
    gBoardHardware.FchSmiControl = 1;
  }

  SimHardware hw_;
};

TEST_F(CriticalSectionTest, RecordCarriesTheSignatureBytesAndStartsFree) {
  CRITICAL_SECTION record;
  // The filler makes the zero in Owned meaningful: it can only be there because
  // InitCriticalSection wrote it.
  std::memset(&record, 0xA5, sizeof(record));
  InitCriticalSection(&record);
  EXPECT_EQ(std::memcmp(&record.Signature, "_CS_", 4), 0);
  EXPECT_EQ(record.Owned, 0);
  EXPECT_EQ(gDriverState.Guard.CriticalSection, &record);
  EXPECT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  EXPECT_EQ(record.Owned, 1);
  EXPECT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
}

TEST_F(CriticalSectionTest, EntryAndExitStepThroughTheHardwareInTheirFixedOrder) {
  const DeviceState before = Snapshot(hw_);

  ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  // The disable byte is read twice: once before anything changes, to record whether SMIs were
  // allowed, and again as the first half of the read-modify-write that sets bit 7 (0x01 to 0x81).
  // Source control loses bit 6 (0x55 to 0x15) and the HPET loses bit 0 (0x3 to 0x2).
  const std::vector<Access> entry = {
      PortIn(kMaster, 0xB8),     PortIn(kSlave, 0x8F),        // masks saved
      Read8(kSmiDisable, 0x01),                               // were SMIs allowed?
      PortOut(kMaster, 0xFF),    PortOut(kSlave, 0xFF),       // every line masked
      Read8(kSmiSource, 0x55),   Write8(kSmiSource, 0x15),    // source control cleared
      Read8(kSmiDisable, 0x01),  Write8(kSmiDisable, 0x81),   // SMIs blocked
      Read64(kHpetConfig, 0x3),  Write64(kHpetConfig, 0x2),   // HPET halted, other bits kept
  };
  EXPECT_EQ(hw_.Accesses(), entry);
  EXPECT_EQ(gDriverState.Guard.Record.Owned, 1);
  EXPECT_EQ(gDriverState.Guard.Record.SmiWasEnabled, 1);
  EXPECT_EQ(gDriverState.Guard.Record.SavedMasterMask, 0xB8);
  EXPECT_EQ(gDriverState.Guard.Record.SavedSlaveMask, 0x8F);
  EXPECT_EQ(gDriverState.Guard.SavedHpetConfig, 0x3u);

  hw_.ClearAccesses();
  ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
  // The exit is not the entry run backwards. Source control goes back while SMIs are still
  // blocked, and the interrupt lines stay masked until the HPET has its old configuration again.
  const std::vector<Access> exit = {
      Read8(kSmiSource, 0x15),   Write8(kSmiSource, 0x55),    // source control set again
      Read8(kSmiDisable, 0x81),  Write8(kSmiDisable, 0x01),   // SMIs allowed
      Read64(kHpetConfig, 0x2),  Write64(kHpetConfig, 0x3),   // HPET configuration restored whole
      PortOut(kMaster, 0xB8),    PortOut(kSlave, 0x8F),       // masks restored last
  };
  EXPECT_EQ(hw_.Accesses(), exit);
  EXPECT_EQ(gDriverState.Guard.Record.Owned, 0);
  EXPECT_EQ(Snapshot(hw_), before);

  EXPECT_EQ(EnterCriticalSection(), EFI_SUCCESS) << "the guard is free again after the exit";
}

// What the guard touches and leaves alone in each platform state. In every case the exit
// returns every device to its state before the entry (SMIs that were already blocked stay
// blocked, with their source control bit cleared by the entry), and the order rules hold.
TEST_F(CriticalSectionTest, LeavesAloneWhatThePlatformStateExcludes) {
  struct Case {
    const char *name;
    bool forwarded;
    bool released;
    UINT8 smiDisable;
    UINT8 smiSource;
    uint64_t hpet;
    bool fchWritten;   // the SMI bytes change while inside
    bool fchRead;
    bool hpetWritten;  // the HPET is halted while inside and restarted at the exit
    bool hpetRead;
  };
  const Case cases[] = {
      {"SMIs allowed, HPET running", false, false, 0x01, 0x55, 0x3, true, true, true, true},
      {"HPET already halted", false, false, 0x01, 0x55, 0x2, true, true, false, true},
      {"HPET released", false, true, 0x01, 0x55, 0x3, true, true, false, false},
      {"writes forwarded", true, false, 0x01, 0x55, 0x3, false, false, true, true},
      {"writes forwarded, SMIs blocked", true, false, 0x80, 0x00, 0x3, false, false, true, true},
      {"SMIs already blocked, source control set", false, false, 0x81, 0x40, 0x3, true, true, true, true},
      {"SMIs already blocked, source control clear", false, false, 0x80, 0xBF, 0x3, true, true, true, true},
      {"forwarded and released", true, true, 0x01, 0x55, 0x1, false, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriverState();
    InitMmioBases();
    InitCriticalSection(&gDriverState.Guard.Record);
    gDriverState.Guard.Record.SmiWasEnabled = 1;  // left by a call before the writes were forwarded
    gDriverState.Flags.WritesForwarded = c.forwarded;
    gDriverState.Flags.HpetReleased = c.released;
    hw_.SetMasks(0x12, 0x34);
    hw_.SetSmiBytes(c.smiDisable, c.smiSource);
    hw_.SetHpetConfig(c.hpet);
    DeviceState before = Snapshot(hw_);
    // Blocked SMIs are the one state in which the exit does not undo the entry completely. With
    // 0x81 and 0x40 the entry clears bit 6, giving 0x00, and the exit leaves it so; the expected
    // value is adjusted the same way, 0x40 & 0xBF = 0x00.
    if (!c.forwarded && (c.smiDisable & 0x80) != 0) before.smiSource &= static_cast<UINT8>(~0x40);
    hw_.ClearAccesses();

    ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
    const std::vector<Access> entry = hw_.Accesses();
    EXPECT_EQ(hw_.MasterMask(), 0xFF);
    EXPECT_EQ(hw_.SlaveMask(), 0xFF);
    if (!c.forwarded) {
      EXPECT_NE(hw_.SmiDisableByte() & 0x80, 0) << "SMIs are blocked while inside";
      EXPECT_EQ(gDriverState.Guard.Record.SmiWasEnabled, (c.smiDisable & 0x80) == 0 ? 1 : 0);
    } else {
      EXPECT_EQ(gDriverState.Guard.Record.SmiWasEnabled, 1) << "not recorded while writes are forwarded";
    }
    if (!c.released) {
      EXPECT_EQ(hw_.HpetConfig() & 1, 0u) << "the HPET is halted while inside";
    }
    // With writes forwarded the bytes must keep their values during the section too, not just
    // after it, so they are checked before the exit runs.
    if (!c.fchWritten) {
      EXPECT_EQ(hw_.SmiDisableByte(), c.smiDisable);
      EXPECT_EQ(hw_.SmiSourceControlByte(), c.smiSource);
    }

    hw_.ClearAccesses();
    ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
    const std::vector<Access> exit = hw_.Accesses();
    EXPECT_EQ(Snapshot(hw_), before);

    std::vector<Access> all = entry;
    all.insert(all.end(), exit.begin(), exit.end());
    const auto writes = [](const Access &a) { return a.kind == Kind::MmioWrite; };
    // Each flag is compared with "at least one such access in entry or exit". A false flag
    // therefore demands none at all, while a true one does not fix the number. Writing back an
    // unchanged byte still counts as a write, as with source control 0xBF.
    EXPECT_EQ(!Where(all, [&](const Access &a) { return IsFch(a) && writes(a); }).empty(), c.fchWritten);
    EXPECT_EQ(!Where(all, [&](const Access &a) { return IsFch(a) && !writes(a); }).empty(), c.fchRead);
    EXPECT_EQ(!Where(all, [&](const Access &a) { return IsHpet(a) && writes(a); }).empty(), c.hpetWritten);
    EXPECT_EQ(!Where(all, [&](const Access &a) { return IsHpet(a) && !writes(a); }).empty(), c.hpetRead);
    EXPECT_TRUE(Where(all, [](const Access &a) { return !IsFch(a) && !IsHpet(a) && !IsPicRead(a) && !IsPicWrite(a); })
                    .empty())
        << "nothing else is touched";

    // Entry: both masks read before the first mask write; the SMI bytes written only after the
    // masks; the masks not read again.
    const auto entryPicReads = Where(entry, IsPicRead);
    const auto entryPicWrites = Where(entry, IsPicWrite);
    ASSERT_EQ(entryPicReads.size(), 2u);
    ASSERT_EQ(entryPicWrites.size(), 2u);
    EXPECT_LT(entryPicReads.back(), entryPicWrites.front());
    // In the forwarded cases the entry writes no SMI byte and this loop has nothing to check.
    // Otherwise back() is the later of the two mask writes, so both controllers must be masked
    // first.
    for (size_t at : Where(entry, [&](const Access &a) { return IsFch(a) && writes(a); })) {
      EXPECT_GT(at, entryPicWrites.back());
    }
    // Exit: the SMI bytes written before the masks, the masks written last.
    const auto exitPicWrites = Where(exit, IsPicWrite);
    ASSERT_EQ(exitPicWrites.size(), 2u);
    EXPECT_EQ(exitPicWrites.back(), exit.size() - 1);
    EXPECT_EQ(exitPicWrites.front(), exit.size() - 2);
    // The masks written at the exit must come from the record. Reading the ports here would return
    // the 0xFF that the entry put there.
    EXPECT_TRUE(Where(exit, IsPicRead).empty());
  }
}

// A board without the FCH SMI control bytes: the guard never reaches for them, and still masks
// the interrupt lines and halts the HPET.
TEST_F(CriticalSectionTest, BoardWithoutFchSmiControlLeavesItsAddressesAlone) {
  gBoardHardware.FchSmiControl = 0;
  const DeviceState before = Snapshot(hw_);
  hw_.ClearAccesses();
  ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  EXPECT_EQ(hw_.MasterMask(), 0xFF);
  EXPECT_EQ(hw_.SlaveMask(), 0xFF);
  EXPECT_EQ(hw_.HpetConfig() & 1, 0u);
  ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
  // The log is not cleared between entry and exit, so this covers both halves of the section.
  EXPECT_TRUE(Where(hw_.Accesses(), IsFch).empty());
  EXPECT_EQ(Snapshot(hw_), before);
}

TEST_F(CriticalSectionTest, NestedEntryIsRefusedAndTouchesNothing) {
  const DeviceState before = Snapshot(hw_);
  ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  const CRITICAL_SECTION inside = gDriverState.Guard.Record;
  const UINT64 savedHpet = gDriverState.Guard.SavedHpetConfig;
  const DeviceState insideState = Snapshot(hw_);
  hw_.ClearAccesses();

  // The refusal has to come before any saving. A second pass would read 0xFF from both mask ports
  // and find SMIs blocked and the HPET halted, and the outer exit would then restore those values
  // instead of the original ones.
  EXPECT_EQ(EnterCriticalSection(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(hw_.Accesses().empty());
  EXPECT_TRUE(SameRecord(gDriverState.Guard.Record, inside));
  EXPECT_EQ(gDriverState.Guard.SavedHpetConfig, savedHpet);
  EXPECT_EQ(Snapshot(hw_), insideState);

  EXPECT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(hw_), before) << "the refused entry did not overwrite what the outer one saved";
}

TEST_F(CriticalSectionTest, RefusesWithoutAValidRecordOrAnOwner) {
  CRITICAL_SECTION foreign = {};
  std::memcpy(&foreign.Signature, "_cs_", 4);
  // Each wrong-signature case must fail on the signature alone. The unowned record would otherwise
  // be fit for entering and the owned one fit for leaving, so neither refusal can be put down to
  // the Owned field.
  CRITICAL_SECTION ownedForeign = foreign;
  ownedForeign.Owned = 1;
  CRITICAL_SECTION idle = {};
  InitCriticalSection(&idle);

  struct Case {
    const char *name;
    CRITICAL_SECTION *record;
    EFI_STATUS (*call)();
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"enter without a record", nullptr, EnterCriticalSection, EFI_INVALID_PARAMETER},
      {"leave without a record", nullptr, LeaveCriticalSection, EFI_INVALID_PARAMETER},
      {"enter with a wrong signature", &foreign, EnterCriticalSection, EFI_INVALID_PARAMETER},
      {"leave with a wrong signature", &ownedForeign, LeaveCriticalSection, EFI_INVALID_PARAMETER},
      {"leave without an owner", &idle, LeaveCriticalSection, EFI_NOT_STARTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This replaces the pointer that InitCriticalSection(&idle) set above, and a null record is
    // one of the cases. The expected codes keep a bad record (EFI_INVALID_PARAMETER) apart from a
    // good one nobody owns (EFI_NOT_STARTED).
    gDriverState.Guard.CriticalSection = c.record;
    CRITICAL_SECTION snapshot = {};
    if (c.record != nullptr) snapshot = *c.record;
    const DeviceState before = Snapshot(hw_);
    hw_.ClearAccesses();

    EXPECT_EQ(c.call(), c.expected);
    EXPECT_TRUE(hw_.Accesses().empty());
    EXPECT_EQ(Snapshot(hw_), before);
    if (c.record != nullptr) {
      EXPECT_TRUE(SameRecord(*c.record, snapshot));
    }
  }

  gDriverState.Guard.CriticalSection = &idle;
  ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
  hw_.ClearAccesses();
  EXPECT_EQ(LeaveCriticalSection(), EFI_NOT_STARTED) << "a second exit finds no owner";
  EXPECT_TRUE(hw_.Accesses().empty());
}

// A RAM-like device standing in for a register block at the address it was converted to.
class RegisterRam : public SimHardware::Device {
 public:
  explicit RegisterRam(size_t size) : bytes_(size, 0) {}
  // The offset counts from the address the device was attached at. Only the low bytes of v are
  // filled, so a one-byte read comes back zero-extended; offset plus width must stay within the
  // size given to the constructor.
  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t v = 0;
    std::memcpy(&v, &bytes_[offset], width);
    return v;
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override { std::memcpy(&bytes_[offset], &value, width); }
  std::vector<uint8_t> bytes_;
};

TEST_F(CriticalSectionTest, ReachesTheRegisterBlocksThroughTheConvertedBases) {
  constexpr uint64_t kFchVirtual = 0x7F0000080000;
  constexpr uint64_t kHpetVirtual = 0x7F0000100000;
  RegisterRam fch(0x1000);
  RegisterRam hpet(0x400);
  fch.bytes_[0x29B] = 0x01;
  fch.bytes_[0x2B2] = 0x40;
  hpet.bytes_[0x10] = 0x03;
  hw_.AttachMmio(kFchVirtual, fch.bytes_.size(), fch);
  hw_.AttachMmio(kHpetVirtual, hpet.bytes_.size(), hpet);
  // From here on the guard must compute its addresses from these bases. The model's own registers
  // at the physical addresses stay attached, so a fixed address left in the code would change them
  // and fail the last comparison.
  gDriverState.Guard.FchMmioBase = reinterpret_cast<VOID *>(kFchVirtual);
  gDriverState.Guard.HpetMmioBase = reinterpret_cast<VOID *>(kHpetVirtual);
  const DeviceState physical = Snapshot(hw_);

  ASSERT_EQ(EnterCriticalSection(), EFI_SUCCESS);
  EXPECT_EQ(fch.bytes_[0x29B], 0x81);
  EXPECT_EQ(fch.bytes_[0x2B2], 0x00);
  EXPECT_EQ(hpet.bytes_[0x10], 0x02);
  ASSERT_EQ(LeaveCriticalSection(), EFI_SUCCESS);
  EXPECT_EQ(fch.bytes_[0x29B], 0x01);
  EXPECT_EQ(fch.bytes_[0x2B2], 0x40);
  EXPECT_EQ(hpet.bytes_[0x10], 0x03);

  const auto mmio = Where(hw_.Accesses(), [](const Access &a) {
    return a.kind == Kind::MmioRead || a.kind == Kind::MmioWrite;
  });
  // The entry makes seven memory accesses (one lone read of the disable byte, then three read and
  // write pairs) and the exit six (three pairs), which gives 13. The port accesses are filtered
  // out.
  EXPECT_EQ(mmio.size(), 13u);
  for (size_t at : mmio) {
    const uint64_t address = hw_.Accesses()[at].address;
    EXPECT_TRUE(address == kFchVirtual + 0x29B || address == kFchVirtual + 0x2B2 || address == kHpetVirtual + 0x10)
        << std::hex << address;
  }
  EXPECT_EQ(Snapshot(hw_), physical);
}

}  // namespace
