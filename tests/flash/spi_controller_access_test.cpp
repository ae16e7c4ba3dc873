// The controller layer of the SPI flash library: one command through the SPI100 controller,
// the window rules, ROM access unlock and relock, the delay and the cache flush.
#include <gtest/gtest.h>

#include <vector>

#include "flash/spi_controller_access.h"
#include "flash/spi_flash_state.h"
#include "support/spi_board.h"

namespace {

using nvram_test::SpiBoard;
using Bytes = std::vector<uint8_t>;
using Kind = SimHardware::Kind;

constexpr uint32_t MiB = 1u << 20;

TEST(SpiTransactTest, SendsTheAddressMostSignificantFirstThenTheData) {
  SpiBoard board("W25Q128");
  uint8_t data[2] = {0xAB, 0xCD};
  // The second argument counts all bytes sent after the opcode, address included: 5 is three
  // address bytes plus two data bytes.
  SpiTransact(0x02, 5, 0, 3, 0x123456, data, 0);
  ASSERT_EQ(board.controller().Commands().size(), 1u);
  EXPECT_EQ(board.controller().Commands()[0].opcode, 0x02);
  EXPECT_EQ(board.controller().Commands()[0].sent, (Bytes{0x12, 0x34, 0x56, 0xAB, 0xCD}));

  board.controller().ClearCommands();
  // All four sent bytes are used by the address, so nothing is taken from the data buffer although
  // one is passed.
  SpiTransact(0x20, 4, 0, 4, 0x01020304, data, 0);
  EXPECT_EQ(board.controller().Commands()[0].sent, (Bytes{0x01, 0x02, 0x03, 0x04})) << "no data after the address";
}

TEST(SpiTransactTest, ReceivesAfterTheSentBytesAndCopiesNothingWithoutARxCount) {
  SpiBoard board("W25Q128");
  uint8_t id[3] = {};
  SpiTransact(0x9F, 0, 3, 0, 0, id, 0);
  EXPECT_EQ(Bytes(id, id + 3), (Bytes{0xEF, 0x40, 0x18}));
  board.device().MutableBytes()[0x10] = 0x11;
  uint8_t out[2] = {0x55, 0x55};
  // Three address bytes are sent and one byte is received. The second buffer byte keeps 0x55,
  // which shows that the copy stops at the receive count.
  SpiTransact(0x03, 3, 1, 3, 0x10, out, 0);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1], 0x55);
  uint8_t untouched = 0x66;
  // The part would answer this command, but with a receive count of zero the buffer must stay as
  // it was.
  SpiTransact(0x9F, 0, 0, 0, 0, &untouched, 0);
  EXPECT_EQ(untouched, 0x66);
}

TEST(SpiTransactTest, WaitsForThePartWhenAsked) {
  SpiBoard board("W25Q128");
  // Write enable has to come first, otherwise the part ignores the erase and there would be
  // nothing to wait for.
  SpiTransact(0x06, 0, 0, 0, 0, nullptr, 0);
  const uint64_t start = board.hw().Tsc();
  // The last argument asks the call to wait until the part has finished.
  SpiTransact(0x20, 3, 0, 3, 0x1000, nullptr, 1);
  const uint64_t elapsedUs = (board.hw().Tsc() - start) / board.TicksPerMicrosecond();
  EXPECT_GE(elapsedUs, SpiNorChip::kSmallEraseUs);
  // The upper limit is loose because polling adds time. It still catches a wait that runs on long
  // after the erase has ended.
  EXPECT_LT(elapsedUs, SpiNorChip::kSmallEraseUs * 3);
  EXPECT_EQ(board.chip().Status(board.hw().Tsc()) & 1, 0) << "returns once write-in-progress cleared";
  EXPECT_GT(board.CountOpcode(0x05), 10u) << "by polling the status register";
}

TEST(SpiTransactTest, AControllerThatStaysBusyGetsNoCommand) {
  SpiBoard board("W25Q128");
  board.controller().StickBusy();
  const uint64_t start = board.hw().Tsc();
  uint8_t id[3] = {};
  // The call returns nothing, so a caller sees a timeout just through a buffer that was not
  // filled.
  SpiTransact(0x9F, 0, 3, 0, 0, id, 0);
  EXPECT_EQ(board.controller().CommandsRun(), 0u);
  const uint64_t elapsedUs = (board.hw().Tsc() - start) / board.TicksPerMicrosecond();
  // The wait for the controller gives up after about 255 microseconds. The factor of three leaves
  // room for the cost of the register reads.
  EXPECT_GE(elapsedUs, 255u);
  EXPECT_LT(elapsedUs, 255u * 3);
}

TEST(SpiTransactTest, APartThatStaysBusyIsPolledAFixedNumberOfTimes) {
  SpiBoard board("W25Q128");
  // The long poll below would fill the access record and the command log with tens of thousands of
  // entries, so both are switched off.
  board.hw().SetRecording(false);
  board.controller().SetLogging(false);
  board.chip().StickBusy();
  SpiTransact(0x06, 0, 0, 0, 0, nullptr, 1);
  // The count comes from the chip because the controller's log is off. The limit is a number of
  // polls and not a time, so a stuck part ends the wait instead of hanging it.
  EXPECT_EQ(board.chip().CommandsWithOpcode(0x05), 65535u);
}

// Address classification and translation. Window addresses that the rules accept must show the
// chip byte at the offset they translate to.
struct MappingCase {
  const char* name;
  uint32_t flashSize;
  bool remap;
  // Either a flash offset or a processor address. The code under test tells them apart by value.
  uint64_t address;
  // In the cases below, 0 means not visible, 2 reached through the window under 4 GiB, and 3
  // reached through the remapped window.
  uint8_t expectedClass;
  uint64_t expectedAddress;  // after ClassifyAddress
  uint32_t expectedOffset;   // ToFlashOffset
  uint8_t r30 = 0x0C;        // bank selection: bank 0 unless a case says otherwise
};

void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

class AddressMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(AddressMappingTest, ClassifiesAndTranslates) {
  const MappingCase& c = GetParam();
  // Picks a chip as large as the case's flash size, so that the offsets exist on the simulated
  // device.
  SpiBoard board(c.flashSize == 16 * MiB ? "W25Q128" : c.flashSize == 32 * MiB ? "W25Q256" : "GD25B512");
  if (c.remap) {
    board.controller().EnableRemapWindow(0xFD00000000ull, 0);
    board.controller().SetRegister8(0x30, c.r30);
  }
  SnapshotSpiController();
  // Identification is not run here, so the size and window state it would have chosen are written
  // by hand. They are set after the snapshot so that it cannot replace them.
  gSpiFlash.FlashSize = c.flashSize;
  if (c.remap) {
    gSpiFlash.RemapActive = true;
    gSpiFlash.WindowSize = FLASH_WINDOW_64M;
  }
  // ClassifyAddress rewrites its argument into the processor address, so it works on a copy and
  // the later calls still get the original.
  UINT64 a = c.address;
  EXPECT_EQ(ClassifyAddress(&a), c.expectedClass);
  // For an address that is not visible there is no processor address to expect, so the value is
  // not compared.
  if (c.expectedClass != FLASH_ADDRESS_NOT_VISIBLE) {
    EXPECT_EQ(a, c.expectedAddress);
  }
  // The offset is checked for hidden addresses too: translation to an offset works even where the
  // window shows another bank.
  EXPECT_EQ(ToFlashOffset(c.address), c.expectedOffset);

  UINT64 memory = 0;
  UINT64 offset = 0;
  const bool visible = MapToMemory(c.address, &memory);
  EXPECT_EQ(visible, c.expectedClass != FLASH_ADDRESS_NOT_VISIBLE);
  // Goes from address to memory and back to an offset, plants a byte there in the chip and reads
  // it through the window. Two translations wrong in the same way would still be caught.
  if (visible && MapToFlashOffset(memory, &offset)) {
    board.device().MutableBytes()[offset] = 0x5C;
    EXPECT_EQ(gHardware->MmioRead8(memory), 0x5C) << "the window shows the translated offset";
  }
}

// Without remapping, the first 16 MiB appear at 0xFF000000, so 0xFFFFFF maps to 0xFFFFFFFF and
// 0x1000000 is hidden. With it, r30 holds the 16 MiB bank inverted in bits 2 and 3: 0x0C is bank
// 0, 0x08 bank 1 and 0x00 bank 3. In bank 1, address 0xFF000010 therefore means offset 0x1000010.
const MappingCase kMappingCases[] = {
    {"Offset0x1F0000", 32 * MiB, false, 0x1F0000, 2, 0xFF1F0000, 0x1F0000},
    {"Gpnv32MiB", 32 * MiB, false, 0xFF020000, 2, 0xFF020000, 0x20000},
    {"AliasBelowWindow", 32 * MiB, false, 0xFE010000, 2, 0xFF010000, 0x10000},
    {"LastWindowByte", 32 * MiB, false, 0xFFFFFFFF, 2, 0xFFFFFFFF, 0xFFFFFF},
    {"UpperBankOffsetHidden", 32 * MiB, false, 0x1000000, 0, 0, 0x1000000},
    {"LastLowBankOffset", 32 * MiB, false, 0xFFFFFF, 2, 0xFFFFFFFF, 0xFFFFFF},
    {"Window16MiB", 16 * MiB, false, 0xFF800000, 2, 0xFF800000, 0x800000},
    {"Offset16MiBPart", 16 * MiB, false, 0x7FF000, 2, 0xFF7FF000, 0x7FF000},
    {"Window64MiB", 64 * MiB, false, 0xFF000100, 2, 0xFF000100, 0x100},
    {"Hidden64MiB", 64 * MiB, false, 0x3000000, 0, 0, 0x3000000},
    {"RemappedWindowAddress", 64 * MiB, true, 0xFD02000040ull, 3, 0xFD02000040ull, 0x2000040},
    {"RemappedLastByte", 64 * MiB, true, 0xFD03FFFFFFull, 3, 0xFD03FFFFFFull, 0x3FFFFFF},
    {"RemapKeepsLowWindow", 64 * MiB, true, 0xFF000010, 2, 0xFF000010, 0x10},
    {"RemapLowWindowBank1", 64 * MiB, true, 0xFF000010, 2, 0xFF000010, 0x1000010, 0x08},
    {"RemapBank1Offset", 64 * MiB, true, 0x1000010, 2, 0xFF000010, 0x1000010, 0x08},
    {"RemapBank3Offset", 64 * MiB, true, 0x3000010, 2, 0xFF000010, 0x3000010, 0x00},
    {"RemapHiddenBank", 64 * MiB, true, 0x2000010, 0, 0, 0x2000010, 0x00},
};

INSTANTIATE_TEST_SUITE_P(Cases, AddressMappingTest, ::testing::ValuesIn(kMappingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixture that reads the lock state from the simulated registers and not from the library's own
// flags, so both can be compared.
class RomAccessTest : public ::testing::Test {
 protected:
  RomAccessTest() : board_("W25Q128") {}
  uint8_t Byte02() { return board_.controller().Register8(0x02); }
  uint8_t Byte09() { return board_.controller().Register8(0x09); }
  uint32_t Control() { return static_cast<uint32_t>(board_.hw().Mmio(SimHardware::kFchRomAccessControl, 4)); }
  SpiBoard board_;
};

TEST_F(RomAccessTest, UnlockOpensTheControllerAndRelockRestoresEveryBit) {
  UnlockRomAccess();
  EXPECT_TRUE(gSpiFlash.UnlockedHere);
  // The old state of bit 14 is remembered before it is cleared, because relocking has to restore
  // that state and not a fixed value.
  EXPECT_TRUE(gSpiFlash.SavedBit14);
  EXPECT_EQ(Byte02() & 0xC0, 0xC0);
  EXPECT_EQ(Byte09(), 0x00);
  EXPECT_EQ(Control() & (1u << 14), 0u);
  RelockRomAccess();
  EXPECT_FALSE(gSpiFlash.UnlockedHere);
  EXPECT_EQ(Byte02() & 0xC0, 0x00);
  EXPECT_EQ(Byte09(), 0x06);
  EXPECT_EQ(Control(), SimHardware::kInitialRomAccessControl);
}

TEST_F(RomAccessTest, Bit14ThatWasClearStaysClear) {
  // Starts with bit 14 clear and another bit set, so a relock that simply set bit 14 or wrote a
  // constant would show.
  board_.hw().SetMmio(SimHardware::kFchRomAccessControl, 4, 0x1);
  UnlockRomAccess();
  EXPECT_FALSE(gSpiFlash.SavedBit14);
  RelockRomAccess();
  EXPECT_EQ(Control(), 0x1u);
}

TEST_F(RomAccessTest, BlockedSmisAreLetThroughOnlyWhileTheControllerChanges) {
  // Starts with SMIs blocked, the state in which unlocking has to change these registers and put
  // them back.
  board_.hw().SetSmiBytes(SimHardware::kSmiDisableBit, 0x00);
  board_.hw().ClearAccesses();
  UnlockRomAccess();
  std::vector<std::pair<uint64_t, uint64_t>> smiWrites;
  for (const auto& a : board_.hw().Accesses()) {
    if (a.kind == Kind::MmioWrite && (a.address == SimHardware::kFchSmiDisable || a.address == SimHardware::kFchSmiSourceControl)) {
      smiWrites.emplace_back(a.address, a.value);
    }
  }
  // The order is the point of the test. The source control is set before the block is lifted, then
  // cleared before the block returns, so no moment passes with SMIs enabled and the source control
  // at its old value.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {SimHardware::kFchSmiSourceControl, 0x40}, {SimHardware::kFchSmiDisable, 0x00},
      {SimHardware::kFchSmiSourceControl, 0x00}, {SimHardware::kFchSmiDisable, 0x80}};
  EXPECT_EQ(smiWrites, expected);
  EXPECT_EQ(board_.hw().SmiDisableByte(), SimHardware::kSmiDisableBit);
}

TEST_F(RomAccessTest, NothingToUnlockMeansNothingToRelock) {
  // With register 0x09 already zero there is nothing to unlock, so UnlockedHere stays false.
  board_.controller().SetRegister8(0x09, 0x00);
  UnlockRomAccess();
  EXPECT_FALSE(gSpiFlash.UnlockedHere);
  EXPECT_EQ(Byte02(), 0x00);
  // Relock must go by UnlockedHere and not by what the registers show, or it would close a
  // controller that another user had opened.
  board_.controller().SetRegister8(0x02, 0xC0);  // someone else opened it
  RelockRomAccess();
  EXPECT_EQ(Byte02(), 0xC0);
  EXPECT_EQ(Byte09(), 0x00);
  EXPECT_EQ(Control(), SimHardware::kInitialRomAccessControl);
}

struct FrequencyCase {
  const char* name;
  // Entries left out by a case are zero and count as not enabled.
  std::array<uint64_t, 8> pstates;
  uint64_t hz;
};

void PrintTo(const FrequencyCase& c, std::ostream* out) { *out << c.name; }

class TscFrequencyTest : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(TscFrequencyTest, ComesFromTheFirstEnabledPState) {
  ProcessorModel p;
  p.pstates = GetParam().pstates;
  SpiBoard board("W25Q128", p);
  EXPECT_EQ(GetTscFrequency(), GetParam().hz);
}

using PS = ProcessorModel;
// The frequency is Fid * 200 / Did in MHz: 0x90 is 144, and 144 * 200 / 8 = 3600. A Did below 8 or
// above 60 is treated like 8, so 0x40 gives 64 * 25 = 1600 MHz. Did 0 gives 0, and with no enabled
// entry the result is the fallback 256.
const FrequencyCase kFrequencyCases[] = {
    {"FidTimes200OverDid", {PS::PState(0x90, 8)}, 3600000000ull},
    {"SkipsDisabled", {PS::PState(0x90, 8, false), PS::PState(0x64, 10)}, 2000000000ull},
    {"DidAbove60", {PS::PState(0x40, 61)}, 0x40 * 25 * 1000000ull},
    {"DidBelow8", {PS::PState(0x40, 4)}, 0x40 * 25 * 1000000ull},
    {"DidZero", {PS::PState(0x40, 0)}, 0},
    {"NoneEnabled", {}, 256},
};

INSTANTIATE_TEST_SUITE_P(Cases, TscFrequencyTest, ::testing::ValuesIn(kFrequencyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MicroDelayTest, SpinsForExactlyTheTicksAskedFor) {
  SpiBoard board("W25Q128");
  // The counter moves one tick per read, so the spin can end within a few ticks of its target and
  // the upper bound below can be tight.
  board.hw().SetTscStep(1);
  const uint64_t start = board.hw().Tsc();
  EXPECT_EQ(MicroDelay(250), 250u);
  const uint64_t ticks = board.hw().Tsc() - start;
  EXPECT_GE(ticks, 250 * board.TicksPerMicrosecond());
  EXPECT_LE(ticks, 250 * board.TicksPerMicrosecond() + 3);
  EXPECT_EQ(gSpiFlash.TscFrequency, 3600000000ull) << "computed once and kept";
}

TEST(MicroDelayTest, NoEnabledPStateMakesADelayLastNoTicks) {
  ProcessorModel p;
  p.pstates = {};
  SpiBoard board("W25Q128", p);
  board.hw().ClearAccesses();
  // The fallback of 256 Hz divided by 1000000 is 0 ticks per microsecond in integer arithmetic, so
  // the wait ends before its first pause.
  MicroDelay(1);
  size_t pauses = 0;
  for (const auto& a : board.hw().Accesses()) pauses += a.kind == Kind::Pause;
  EXPECT_EQ(pauses, 0u);
  EXPECT_EQ(gSpiFlash.TscFrequency, 0u) << "the fallback is not stored";
}

TEST(FlushCacheRangeTest, FlushesEveryLineTheRangeTouches) {
  SpiBoard board("W25Q128");
  board.hw().ClearAccesses();
  // The 66 bytes from 0xFF00003F end at 0xFF000080, so they touch three 64-byte lines, two of them
  // with a single byte. The call returns its start address.
  EXPECT_EQ(FlushCacheRange(0xFF00003F, 66), 0xFF00003Fu);
  std::vector<uint64_t> lines;
  for (const auto& a : board.hw().Accesses()) {
    if (a.kind == Kind::Clflush) lines.push_back(a.address);
  }
  EXPECT_EQ(lines, (std::vector<uint64_t>{0xFF000000, 0xFF000040, 0xFF000080}));
  board.hw().ClearAccesses();
  // An empty range must flush nothing, not even the line that holds its start address.
  FlushCacheRange(0xFF000000, 0);
  EXPECT_TRUE(board.hw().Accesses().empty());
}

TEST(FlushCacheRangeTest, WithoutClflushWritesBackEverything) {
  ProcessorModel p;
  p.clflush = false;
  SpiBoard board("W25Q128", p);
  board.hw().ClearAccesses();
  // Without the line flush instruction the whole cache is written back once, whatever the length:
  // 4096 bytes do not cause 64 write-backs.
  FlushCacheRange(0xFF000000, 4096);
  size_t wbinvd = 0;
  size_t lines = 0;
  for (const auto& a : board.hw().Accesses()) {
    wbinvd += a.kind == Kind::Wbinvd;
    lines += a.kind == Kind::Clflush;
  }
  EXPECT_EQ(wbinvd, 1u);
  EXPECT_EQ(lines, 0u);
}

}  // namespace
