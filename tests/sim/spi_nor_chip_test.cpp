// The SPI NOR chip model, the SPI100 controller model with its memory windows, and the
// processor model: what the flash library relies on the simulated hardware to do.
#include <gtest/gtest.h>

#include <vector>

#include "sim/flash_access.h"
#include "sim/spi_controller.h"
#include "sim/spi_nor_chip.h"
#include "sim/spi_nor_parts.h"
#include "support/spi_board.h"

namespace {

using nvram_test::ModelNamed;
using nvram_test::SpiBoard;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kUs = 100;  // ticks per microsecond for the direct chip tests

class ChipTest : public ::testing::Test {
 protected:
  // The initialisers depend on the declaration order below: the device takes its size from part_,
  // and the chip is built on both.
  explicit ChipTest(const char* key = "W25Q128") : part_(ModelNamed(key).part), device_(part_.size), chip_(device_, part_, kUs) {}

  // Issues one command at the current time and returns the bytes received. Time does not advance
  // by itself, so a program or erase stays in progress until a test moves now_.
  Bytes Send(uint8_t opcode, Bytes sent = {}, size_t rx = 0) { return chip_.Command(opcode, sent, rx, now_); }
  void WriteEnable() { Send(0x06); }
  // Lets one second pass, 100,000,000 ticks at 100 per microsecond, which outlasts the programs,
  // erases and status writes started in these tests.
  void Idle() { now_ += 1000000 * kUs; }

  SpiNorPart part_;
  NorFlash device_;
  SpiNorChip chip_;
  uint64_t now_ = 0;
};

TEST_F(ChipTest, AnswersItsIdentificationAndReads) {
  // The identification has three bytes; reading on starts again with the first.
  EXPECT_EQ(Send(0x9F, {}, 4), (Bytes{0xEF, 0x40, 0x18, 0xEF}));
  // Written straight into the backing array, which needs no write enable and takes no time.
  device_.MutableBytes()[0x123456] = 0x5A;
  // The address goes out with its highest byte first. The second byte comes from 0x123457, which
  // is still erased.
  EXPECT_EQ(Send(0x03, {0x12, 0x34, 0x56}, 2), (Bytes{0x5A, 0xFF}));
  EXPECT_EQ(Send(0x03, {0x12, 0x34}, 1), (Bytes{0xFF})) << "a read without its whole address returns nothing";
}

TEST_F(ChipTest, ProgramNeedsTheWriteEnableLatchAndOnlyClearsBits) {
  // Three address bytes, then the data. Without a write enable before it the command is ignored.
  Send(0x02, {0, 0, 0x10, 0x00});
  EXPECT_EQ(device_.Bytes()[0x10], 0xFF) << "no latch, no program";
  WriteEnable();
  // Bit 1 of the status is the write enable latch and bit 0 is busy. A program uses the latch up,
  // so each later one needs a new write enable.
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 0x02, 0x02);
  Send(0x02, {0, 0, 0x10, 0x0F});
  EXPECT_EQ(device_.Bytes()[0x10], 0x0F);
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 0x03, 0x01) << "busy, latch cleared";
  // Needed before the next command, because a busy part would ignore the write enable.
  Idle();
  WriteEnable();
  Send(0x02, {0, 0, 0x10, 0xF3});
  // Programming can only turn ones into zeros: 0x0F and 0xF3 have just 0x03 in common.
  EXPECT_EQ(device_.Bytes()[0x10], 0x03);
}

TEST_F(ChipTest, PageProgramWrapsAtThePageBoundary) {
  WriteEnable();
  // Starts at 0x1FE, two bytes before the end of the page from 0x100 to 0x1FF. The third byte
  // therefore lands at 0x100 and leaves 0x200 untouched.
  Send(0x02, {0, 0x01, 0xFE, 0x11, 0x22, 0x33});
  EXPECT_EQ(device_.Bytes()[0x1FE], 0x11);
  EXPECT_EQ(device_.Bytes()[0x1FF], 0x22);
  EXPECT_EQ(device_.Bytes()[0x100], 0x33) << "wrapped to the start of the page";
  EXPECT_EQ(device_.Bytes()[0x200], 0xFF);
}

TEST_F(ChipTest, WriteInProgressHoldsForTheModelledTimeAndBlocksOtherCommands) {
  WriteEnable();
  Send(0x20, {0, 0x10, 0});
  // One tick short of the modelled erase time, so the part is still busy; the single tick added
  // below ends it.
  now_ += SpiNorChip::kSmallEraseUs * kUs - 1;
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 1, 1);
  EXPECT_EQ(Send(0x9F, {}, 1), (Bytes{0xFF})) << "a busy part ignores everything but status reads";
  now_ += 1;
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 1, 0);
}

TEST_F(ChipTest, EveryEraseOpcodeErasesItsBlock) {
  // Starts from all zeros, so each byte that reads 0xFF has been erased and can be counted.
  std::fill(device_.MutableBytes().begin(), device_.MutableBytes().end(), 0);
  WriteEnable();
  // The address lies inside a block and is rounded down: 0x012345 erases 0x12000 to 0x12FFF.
  Send(0x20, {0x01, 0x23, 0x45});
  Idle();
  EXPECT_EQ(std::count(device_.Bytes().begin(), device_.Bytes().end(), 0xFF), 0x1000);
  EXPECT_EQ(device_.Bytes()[0x12000], 0xFF);
  EXPECT_EQ(device_.Bytes()[0x13000], 0x00);
  WriteEnable();
  Send(0xD8, {0x02, 0x00, 0x00});
  Idle();
  // The 64 KiB block at 0x20000 does not overlap the first one, so the counts add up: 0x1000 +
  // 0x10000.
  EXPECT_EQ(std::count(device_.Bytes().begin(), device_.Bytes().end(), 0xFF), 0x11000);
}

TEST_F(ChipTest, WriteStatusNeedsAnEnableAndProtectionStopsWrites) {
  // Sent without a write enable, so the status register keeps its zero.
  Send(0x01, {0x1C});
  EXPECT_EQ(Send(0x05, {}, 1)[0], 0x00);
  WriteEnable();
  Send(0x01, {0x1C});
  Idle();
  EXPECT_EQ(Send(0x05, {}, 1)[0], 0x1C);
  WriteEnable();
  // The latch is set this time, so only the protection bits written above can stop the program.
  Send(0x02, {0, 0, 0, 0x00});
  Idle();
  EXPECT_EQ(device_.Bytes()[0], 0xFF) << "protected";
}

TEST_F(ChipTest, FaultsLeaveContentAloneKeepBusyOrCutThePower) {
  // Makes the next program fail without a sign: the part goes busy as usual but the content does
  // not change, so only reading back reveals it.
  chip_.FailPrograms(1);
  WriteEnable();
  Send(0x02, {0, 0, 0, 0x00});
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 1, 1) << "a program that does not take still looks busy";
  Idle();
  EXPECT_EQ(device_.Bytes()[0], 0xFF);

  // From here on the busy bit stays set however much time passes, as the full second below shows.
  chip_.StickBusy();
  Idle();
  EXPECT_EQ(Send(0x05, {}, 1)[0] & 1, 1);
}

TEST_F(ChipTest, PowerCutAfterNCommandsStopsTheDeviceForEveryRoad) {
  // The write enable and the program are the two commands that still work. Waiting is not a
  // command, so the program can finish; by the next write enable the power is gone.
  chip_.CutPowerAfterCommands(2);
  WriteEnable();
  Send(0x02, {0, 0, 0, 0x00});
  Idle();
  EXPECT_EQ(device_.Bytes()[0], 0x00);
  WriteEnable();
  EXPECT_TRUE(device_.PowerCut());
  EXPECT_EQ(Send(0x9F, {}, 1), (Bytes{0xFF}));
  uint8_t byte = 0;
  EXPECT_EQ(device_.Read(0, 1, &byte), EFI_DEVICE_ERROR) << "the flash access protocol's road is cut too";
}

// Uses a part with addresses beyond 0xFFFFFF, which three address bytes cannot reach.
class BigChipTest : public ChipTest {
 protected:
  BigChipTest() : ChipTest("W25Q256") {}
};

TEST_F(BigChipTest, FourByteAddressingEntersLeavesAndShowsInItsRegister) {
  device_.MutableBytes()[0x1234567] = 0x42;
  EXPECT_EQ(Send(0x15, {}, 1), (Bytes{0x00}));
  // This opcode takes four address bytes in either mode, whereas the plain read 0x03 takes three
  // or four depending on the mode.
  EXPECT_EQ(Send(0x13, {0x01, 0x23, 0x45, 0x67}, 1), (Bytes{0x42})) << "4-byte opcode in 3-byte mode";
  Send(0xB7);
  EXPECT_EQ(Send(0x15, {}, 1), (Bytes{0x01}));
  EXPECT_EQ(Send(0x03, {0x01, 0x23, 0x45, 0x67}, 1), (Bytes{0x42}));
  Send(0xE9);
  EXPECT_FALSE(chip_.FourByteMode());
  // Has the same low 24 bits as 0x1234567 but different content, so the answer shows which of the
  // two addresses the part used.
  device_.MutableBytes()[0x234567] = 0x24;
  EXPECT_EQ(Send(0x03, {0x23, 0x45, 0x67}, 1), (Bytes{0x24})) << "back to 3-byte addresses";
}

TEST(SstChipTest, BytePartsProgramOneByteAndAcceptEnableWriteStatus) {
  SpiNorPart part = ModelNamed("SST25VF016B").part;
  NorFlash device(part.size);
  SpiNorChip chip(device, part, kUs);
  chip.Command(0x06, {}, 0, 0);
  // Two data bytes are sent, but a part that programs single bytes takes only the first and leaves
  // address 9 erased.
  const Bytes data = {0, 0, 8, 0x12, 0x34};
  chip.Command(0x02, data, 0, 0);
  EXPECT_EQ(device.Bytes()[8], 0x12);
  EXPECT_EQ(device.Bytes()[9], 0xFF);
  // Sent 1,000,000 ticks later, which is 10 milliseconds, so that the program has finished. This
  // opcode enables the status write that follows in place of 0x06.
  chip.Command(0x50, {}, 0, 1000000);
  const Bytes status = {0x0C};
  chip.Command(0x01, status, 0, 1000000);
  EXPECT_EQ(chip.Status(10000000), 0x0C);
}

TEST(SstChipTest, LegacyPartsAnswerOnlyTheOldIdentification) {
  SpiNorPart part = ModelNamed("SST25LF040A").part;
  NorFlash device(part.size);
  SpiNorChip chip(device, part, kUs);
  EXPECT_EQ(chip.Command(0x9F, {}, 3, 0), (Bytes{0xFF, 0xFF, 0xFF}));
  // The older command returns manufacturer and device in turn, so the third byte repeats the
  // first. The newer one above goes unanswered and reads as 0xFF.
  EXPECT_EQ(chip.Command(0x90, {}, 3, 0), (Bytes{0xBF, 0x44, 0xBF}));
}

// The controller, driven the way the hardware access layer reaches it.
TEST(SpiControllerTest, RunsACommandFromItsRegistersAndStaysBusyForItsTime) {
  SpiBoard board("W25Q128");
  const uint64_t base = SpiController::kBase;
  board.device().MutableBytes()[0x10203] = 0x77;
  // Sets up a read: the opcode, three bytes to send, two to receive, and then the address bytes 01
  // 02 03 in the buffer at 0x80.
  gHardware->MmioWrite8(base + 0x45, 0x03);
  gHardware->MmioWrite8(base + 0x48, 3);
  gHardware->MmioWrite8(base + 0x4B, 2);
  gHardware->MmioWrite8(base + 0x80, 0x01);
  gHardware->MmioWrite8(base + 0x81, 0x02);
  gHardware->MmioWrite8(base + 0x82, 0x03);
  EXPECT_EQ(gHardware->MmioRead32(base + 0x4C) >> 31, 0u);
  // Starts the command. Busy then shows in two places, bit 7 of this register and bit 31 of the
  // status at 0x4C.
  gHardware->MmioWrite8(base + 0x47, 0x80);
  EXPECT_EQ(gHardware->MmioRead8(base + 0x47) & 0x80, 0x80);
  EXPECT_EQ(gHardware->MmioRead32(base + 0x4C) >> 31, 1u);
  // Received bytes follow the sent ones in the buffer: three were sent from 0x80, so the first
  // answer is at 0x83.
  EXPECT_EQ(gHardware->MmioRead8(base + 0x83), 0x77);
  EXPECT_EQ(gHardware->MmioRead8(base + 0x84), 0xFF);
  gHardware->MmioWrite8(base + 0x47, 0x80);
  EXPECT_EQ(board.controller().DroppedCommands(), 1u) << "a command while busy is dropped";
  board.hw().AdvanceTsc(10 * board.TicksPerMicrosecond());
  EXPECT_EQ(gHardware->MmioRead8(base + 0x47) & 0x80, 0);
  // The dropped command is counted separately and does not appear in the list of commands run.
  ASSERT_EQ(board.controller().Commands().size(), 1u);
  EXPECT_EQ(board.controller().Commands()[0].sent, (Bytes{1, 2, 3}));
}

TEST(SpiControllerTest, TheLowWindowShowsTheChipAndIgnoresWrites) {
  SpiBoard board("W25Q64DW");  // 8 MiB: the window is the top 8 MiB below 4 GiB
  board.device().MutableBytes()[0x20000] = 0x99;
  // The window starts at 0xFF800000, so chip offset 0x20000 appears at 0xFF820000.
  EXPECT_EQ(gHardware->MmioRead8(0xFF820000), 0x99);
  // Little-endian: the programmed byte is the lowest, with three erased bytes above it.
  EXPECT_EQ(gHardware->MmioRead32(0xFF820000), 0xFFFFFF99u);
  gHardware->MmioWrite8(0xFF820000, 0x00);
  EXPECT_EQ(board.device().Bytes()[0x20000], 0x99);
  EXPECT_EQ(board.controller().IgnoredWindowWrites(), 1u);
}

TEST(SpiControllerTest, TheRemappedWindowPermutesBanks) {
  SpiBoard board("GD25B512");  // 64 MiB
  // The second argument swaps neighbouring 16 MiB banks: window bank 0 shows chip bank 1 and
  // window bank 1 shows chip bank 0.
  board.controller().EnableRemapWindow(0xFD00000000ull, 0x1);
  board.device().MutableBytes()[0x0000010] = 0xA0;
  board.device().MutableBytes()[0x1000010] = 0xA1;
  EXPECT_EQ(gHardware->MmioRead8(0xFD00000010ull), 0xA1);
  EXPECT_EQ(gHardware->MmioRead8(0xFD01000010ull), 0xA0);
  EXPECT_EQ(board.controller().Register8(0x50) & 1, 1);
  EXPECT_EQ(board.controller().Register32(0x60), 0u);
  // Holds the part of the window base above 32 bits: 0xFD for 0xFD00000000.
  EXPECT_EQ(board.controller().Register8(0x64), 0xFD);
}

TEST(SpiControllerTest, OneChipBacksTheFlashAccessProtocolToo) {
  SpiBoard board("W25Q128");
  // Built on the same device as the board's chip, so a write by this way has to show up in the
  // other two.
  FlashAccess access(board.device());
  const uint8_t byte = 0x3C;
  access.Protocol()->EnableWrites();
  ASSERT_EQ(access.Protocol()->Write(access.AddressOf(0x40), 1, const_cast<uint8_t*>(&byte)), EFI_SUCCESS);
  // A 16 MiB chip fills the window from 0xFF000000, so offset 0x40 is at 0xFF000040.
  EXPECT_EQ(gHardware->MmioRead8(0xFF000040), 0x3C) << "seen through the window";
  EXPECT_EQ(board.chip().Command(0x03, Bytes{0, 0, 0x40}, 1, board.hw().Tsc()), (Bytes{0x3C})) << "and over SPI";
}

TEST(ProcessorModelTest, ReportsItsSignatureClflushAndPStates) {
  SimHardware hw;
  ProcessorModel model;
  // The first state is given as not enabled, so the frequency has to come from the second.
  model.pstates = {ProcessorModel::PState(0x90, 8, false), ProcessorModel::PState(0x64, 0x0A)};
  model.Install(hw);
  UINT32 eax, ebx, edx;
  gHardware->Cpuid(1, 0, &eax, &ebx, nullptr, &edx);
  EXPECT_EQ(eax, 0x00870F10u);
  // The cache line size is given in units of 8 bytes, so 8 means 64 bytes; bit 19 of edx says that
  // the flush instruction exists.
  EXPECT_EQ((ebx >> 8) & 0xFF, 8u);
  EXPECT_NE(edx & (1u << 19), 0u);
  // The register of the second state, whose top bit marks it as enabled.
  EXPECT_EQ(gHardware->ReadMsr(0xC0010065) >> 63, 1u);
  // Works out as 100 * 200 / 10 = 2000 MHz; the first state would have given 3600.
  EXPECT_EQ(model.FrequencyMHz(), 0x64u * 200 / 0x0A);
}

TEST(SpiNorCatalogueTest, ModelsAreFoundByKeyOrIdentificationAndFitTheirDevice) {
  EXPECT_EQ(FindSpiNorModel("w25q128")->part.size, 16u << 20);
  // The identification bytes written as hex digits work as a key too, and letter case does not
  // matter for the name above.
  EXPECT_EQ(FindSpiNorModel("EF4018")->key, "W25Q128");
  EXPECT_FALSE(FindSpiNorModel("nonesuch"));
  // The third identification byte is the size as a power of two: 0x12 is 18, and 2 to the 18th is
  // 0x40000.
  EXPECT_EQ(DefaultSpiNorModel(0x40000)->part.id[2], 0x12);
  // No part has this size, so there is no default to fall back on.
  EXPECT_FALSE(DefaultSpiNorModel(0x30000));
  for (const SpiNorModel& m : SpiNorCatalogue()) {
    SCOPED_TRACE(m.key);
    EXPECT_EQ(m.part.size % NorFlash::kPageSize, 0u);
    EXPECT_FALSE(m.part.erases.empty());
  }
}

}  // namespace
