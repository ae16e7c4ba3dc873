// Erase, program and read on the identified part, with their verification and retries, and the
// update bracket around them.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "flash/flash_identify.h"
#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "support/spi_board.h"

namespace {

using nvram_test::SpiBoard;
using Bytes = std::vector<uint8_t>;

// Fixture with an identified part on a simulated board. Tests dirty the chip contents directly,
// call the library, then check both the result and the commands logged by the controller.
class PartOpsTest : public ::testing::Test {
 protected:
  // The default key serves the plain tests, and derived fixtures pass another chip to run the same
  // helpers on it.
  explicit PartOpsTest(const char* key = "W25Q128") : board_(key) {
    SnapshotSpiController();
    IdentifyFlashPart(gSpiFlash.FlashBase);
    EXPECT_NE(gSpiFlash.Ops, nullptr);
    // Identification sends commands of its own, so the log is emptied to let tests compare exact
    // counts.
    board_.controller().ClearCommands();
  }

  // Makes [Offset, Offset + Size) non-blank, as a used area is.
  void Dirty(uint64_t offset, size_t size) {
    auto bytes = board_.device().MutableBytes();
    std::fill(bytes.begin() + offset, bytes.begin() + offset + size, 0x00);
  }
  // Looks at the chip contents without going through the library, so a check adds nothing to the
  // command log.
  bool Blank(uint64_t offset, size_t size) {
    auto bytes = board_.device().Bytes();
    return std::all_of(bytes.begin() + offset, bytes.begin() + offset + size, [](uint8_t b) { return b == 0xFF; });
  }
  // The erase commands sent, as (opcode, address).
  std::vector<std::pair<uint8_t, uint32_t>> Erases() {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const auto& c : board_.controller().Commands()) {
      if (c.opcode == 0x20 || c.opcode == 0xD8 || c.opcode == 0xDB) {
        // Rebuilds a 24-bit address sent most significant byte first: 0x02, 0x10, 0x00 gives
        // 0x21000. It relies on 3-byte addressing, which holds for the parts used with this
        // fixture.
        out.emplace_back(c.opcode, c.sent[0] << 16 | c.sent[1] << 8 | c.sent[2]);
      }
    }
    return out;
  }
  // The data byte counts of the program commands sent.
  std::vector<size_t> ProgramSizes() {
    std::vector<size_t> out;
    for (const auto& c : board_.controller().Commands()) {
      // The first three sent bytes are the address, and what remains is data.
      if (c.opcode == 0x02) out.push_back(c.sent.size() - 3);
    }
    return out;
  }

  FLASH_PART_OPS& Ops() { return *gSpiFlash.Ops; }
  SpiBoard board_;
};

TEST_F(PartOpsTest, ErasingABlankRangeSendsNoCommand) {
  // Nothing was dirtied here, so the range is still blank and success is reported without an
  // erase.
  EXPECT_EQ(Ops().PartErase(0x40000, 0x20000, false), EFI_SUCCESS);
  EXPECT_EQ(board_.controller().Commands().size(), 0u) << "blank checks read through the window";
}

TEST_F(PartOpsTest, AlignedRangesUse64KErasesAndTheRestUse4K) {
  Dirty(0x20000, 0x20000);
  EXPECT_EQ(Ops().PartErase(0x20000, 0x20000, false), EFI_SUCCESS);
  EXPECT_EQ(Erases(), (std::vector<std::pair<uint8_t, uint32_t>>{{0xD8, 0x20000}, {0xD8, 0x30000}}));
  EXPECT_TRUE(Blank(0x20000, 0x20000));

  board_.controller().ClearCommands();
  // The range has to be dirtied again, as the erase above left it blank and blank blocks are
  // skipped.
  Dirty(0x20000, 0x20000);
  // The start is not 64 KiB aligned, so fifteen 4 KiB erases cover 0x21000 to 0x2FFFF and one 64
  // KiB erase covers the aligned rest from 0x30000.
  EXPECT_EQ(Ops().PartErase(0x21000, 0x1F000, false), EFI_SUCCESS);
  std::vector<std::pair<uint8_t, uint32_t>> expected;
  for (uint32_t a = 0x21000; a < 0x30000; a += 0x1000) expected.emplace_back(0x20, a);
  expected.emplace_back(0xD8, 0x30000);
  EXPECT_EQ(Erases(), expected);
  EXPECT_TRUE(Blank(0x21000, 0x1F000));
  EXPECT_FALSE(Blank(0x20000, 0x1000)) << "the block before the range is kept";
}

TEST_F(PartOpsTest, ProcessorAddressesEraseTheFlashTheyShow) {
  Dirty(0x20000, 0x1000);
  // 0xFF020000 lies in the 16 MiB window that ends at 4 GiB, so it stands for flash offset
  // 0x20000.
  EXPECT_TRUE(FlashEraseBlock(0xFF020000));
  EXPECT_TRUE(Blank(0x20000, 0x1000));
  EXPECT_EQ(Erases(), (std::vector<std::pair<uint8_t, uint32_t>>{{0x20, 0x20000}}));
}

TEST_F(PartOpsTest, Failed64KErasesFallBackTo4KForTheRestOfTheBoot) {
  Dirty(0x20000, 0x10000);
  // Makes the next three 64 KiB erases have no effect while 4 KiB erases still work. Three is the
  // number of attempts made before the fallback.
  board_.chip().FailErases(3, 0x10000);
  EXPECT_EQ(Ops().PartErase(0x20000, 0x10000, false), EFI_SUCCESS);
  EXPECT_TRUE(Blank(0x20000, 0x10000));
  const auto erases = Erases();
  // Three failed 64 KiB attempts at the same address, then 64 KiB divided by 4 KiB gives sixteen
  // small erases, starting again at the beginning of the block.
  ASSERT_EQ(erases.size(), 3u + 16u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(erases[i], std::make_pair(uint8_t{0xD8}, 0x20000u));
  EXPECT_EQ(erases[3], std::make_pair(uint8_t{0x20}, 0x20000u));
  // The fallback is remembered in the global state, which is why the second erase below starts
  // with 4 KiB commands at once.
  EXPECT_FALSE(gSpiFlash.Erase64KAllowed);

  board_.controller().ClearCommands();
  Dirty(0x40000, 0x10000);
  EXPECT_EQ(Ops().PartErase(0x40000, 0x10000, false), EFI_SUCCESS);
  EXPECT_EQ(Erases().size(), 16u) << "no 64 KiB erase is tried again";
}

TEST_F(PartOpsTest, ABlockThatStaysNonBlankIsADeviceErrorAndEarlierBlocksStayErased) {
  Dirty(0x50000, 0x3000);
  // Lets one erase succeed and then fails three of any size: 0x50000 is erased, 0x51000 uses up
  // its attempts, and 0x52000 is not reached.
  board_.chip().FailErases(3, 0, 1);
  EXPECT_EQ(Ops().PartErase(0x50000, 0x3000, false), EFI_DEVICE_ERROR);
  EXPECT_EQ(Erases().size(), 1u + 3u) << "one good erase, three attempts at the next block, none after";
  EXPECT_TRUE(Blank(0x50000, 0x1000));
  EXPECT_FALSE(Blank(0x51000, 1));
  EXPECT_FALSE(Blank(0x52000, 1));
}

TEST_F(PartOpsTest, MisalignedErasesAreRefusedWithoutACommand) {
  // The area is made non-blank so that the absence of commands proves a refusal and not a skipped
  // blank range.
  Dirty(0x20000, 0x2000);
  // First the start and then the length is not a multiple of 4 KiB. Either one is enough to refuse
  // the whole call.
  EXPECT_EQ(Ops().PartErase(0x20800, 0x1000, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ops().PartErase(0x20000, 0x800, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(board_.controller().Commands().size(), 0u);
  EXPECT_FALSE(Blank(0x20000, 1));
}

TEST_F(PartOpsTest, ProgramsStayInsideTheirPageInChunksOf64) {
  Bytes data(100);
  std::iota(data.begin(), data.end(), uint8_t{1});
  UINT32 length = 100;
  // One PartProgram call writes at most one chunk and lowers the length by what it wrote. From
  // page offset 0xF0 there are 16 bytes left in the page, so 100 becomes 84.
  ASSERT_TRUE(Ops().PartProgram(0xFF0200F0, data.data(), &length, true));
  EXPECT_EQ(length, 84u) << "the first chunk ends at the page boundary";
  board_.controller().ClearCommands();
  // FlashProgram repeats the chunks until all is written. The remaining 84 bytes start on a page
  // boundary and go out as 64 and 20.
  ASSERT_TRUE(FlashProgram(0xFF0200F0 + 16, data.data() + 16, 84, true));
  EXPECT_EQ(ProgramSizes(), (std::vector<size_t>{64, 20}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), board_.device().Bytes().begin() + 0x200F0));
}

TEST_F(PartOpsTest, AllErasedDataIsNotProgrammed) {
  Bytes data(200, 0xFF);
  // Byte 150 falls in the third chunk, bytes 128 to 191. The other chunks hold just 0xFF, which is
  // what erased flash already contains, so they need no command.
  data[150] = 0x12;
  ASSERT_TRUE(FlashProgram(0x30000, data.data(), 200, false));
  EXPECT_EQ(ProgramSizes(), (std::vector<size_t>{64})) << "only the chunk holding a programmed byte";
  EXPECT_EQ(board_.device().Bytes()[0x30000 + 150], 0x12);
}

TEST_F(PartOpsTest, AProgramThatDoesNotTakeIsRetried) {
  const uint8_t data[4] = {1, 2, 3, 4};
  // Two programs are lost and the third takes, which is the last attempt allowed, so the call
  // still succeeds with three commands sent.
  board_.chip().FailPrograms(2);
  UINT32 length = 4;
  EXPECT_TRUE(Ops().PartProgram(0x30000, data, &length, false));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ProgramSizes().size(), 3u);
  EXPECT_EQ(board_.device().Bytes()[0x30003], 4);
}

TEST_F(PartOpsTest, WhenRetriesRunOutTheChunkIsReportedAndEarlierChunksStay) {
  Bytes data(128, 0x5A);
  board_.chip().FailPrograms(0);
  ASSERT_TRUE(FlashProgram(0x30000, data.data(), 64, false));
  // Three failures use up all attempts for this chunk.
  board_.chip().FailPrograms(3);
  UINT32 length = 64;
  EXPECT_FALSE(Ops().PartProgram(0x30040, data.data() + 64, &length, false));
  EXPECT_EQ(length, 64u) << "length unchanged";
  // The failures are armed again because the call above consumed them. Without this the second
  // write would succeed.
  board_.chip().FailPrograms(3);
  EXPECT_FALSE(FlashProgram(0x30040, data.data() + 64, 64, false));
  // The last byte of the earlier chunk is kept and the first byte of the failed one is still
  // erased, so a failed write may leave a longer range partly written.
  EXPECT_EQ(board_.device().Bytes()[0x3003F], 0x5A);
  EXPECT_EQ(board_.device().Bytes()[0x30040], 0xFF);
}

TEST_F(PartOpsTest, ReadsUseTheWindowAndSpiOnlyWhereNothingIsMapped) {
  board_.device().MutableBytes()[0x12345] = 0x77;
  uint8_t byte = 0;
  UINT32 length = 1;
  Ops().PartRead(0x12345, &byte, &length, false);
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(board_.controller().Commands().size(), 0u);
  // The first read changed both variables, so they are reset to make the second read prove itself.
  byte = 0;
  length = 1;
  // A processor address shows the same byte as the offset: 0xFF012345 minus the window base
  // 0xFF000000 is 0x12345.
  Ops().PartRead(0xFF012345, &byte, &length, true);
  EXPECT_EQ(byte, 0x77);
  EXPECT_EQ(board_.controller().Commands().size(), 0u);
}

TEST_F(PartOpsTest, ClearProtectionWritesZeroOnlyWhenProtected) {
  Ops().PartClearProtection();
  EXPECT_EQ(board_.controller().Commands().size(), 1u) << "just the status read";
  // Sets bits 2 and 3, which are within the protection mask 0x1C checked below.
  board_.chip().SetStatus(0x0C);
  Ops().PartClearProtection();
  EXPECT_EQ(board_.chip().Status(board_.hw().Tsc()) & 0x1C, 0);
  const auto commands = board_.CommandsBesidesStatus();
  // Stops the test before the index below could run past the start of a shorter list.
  ASSERT_GE(commands.size(), 2u);
  // Write enable has to come directly before the status write, because the part ignores a status
  // write without it.
  EXPECT_EQ(commands[commands.size() - 2].opcode, 0x06);
  EXPECT_EQ(commands.back().opcode, 0x01);
  EXPECT_EQ(commands.back().sent, (Bytes{0x00}));
}

TEST(ClearProtectionTest, SstUsesEnableWriteStatusAndAtmelLooksAtTwoBits) {
  {
    SpiBoard board("SST25VF016B");
    IdentifyFlashPart(gSpiFlash.FlashBase);
    board.chip().SetStatus(0x04);
    board.controller().ClearCommands();
    gSpiFlash.Ops->PartClearProtection();
    EXPECT_EQ(board.chip().Status(board.hw().Tsc()) & 0x1C, 0);
    // This part takes 0x50, enable write status, where the fixture's part takes 0x06.
    EXPECT_EQ(board.CommandsBesidesStatus().front().opcode, 0x50);
  }
  {
    SpiBoard board("AT26DF321");
    IdentifyFlashPart(gSpiFlash.FlashBase);
    // 0x10 would count as protected under the mask 0x1C, but not under the narrower mask for this
    // maker, so no write follows.
    board.chip().SetStatus(0x10);
    board.controller().ClearCommands();
    gSpiFlash.Ops->PartClearProtection();
    EXPECT_TRUE(board.CommandsBesidesStatus().empty()) << "bit 4 is not a protection bit of maker 0x1F";
  }
}

TEST_F(PartOpsTest, BlockMapAndUpdateFlag) {
  UINT32* map = nullptr;
  UINT32 count = 0;
  // A missing output pointer is refused, so callers must test the result before using the map.
  EXPECT_FALSE(Ops().PartGetBlockMap(nullptr, &count));
  ASSERT_TRUE(Ops().PartGetBlockMap(&map, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(map[0], 4096u);
  // The return value is the update flag as it was before the call: false the first time, true
  // while an update is already running.
  EXPECT_FALSE(Ops().PartBeginUpdate());
  EXPECT_TRUE(Ops().PartBeginUpdate());
  Ops().PartEndUpdate();
  EXPECT_FALSE(gSpiFlash.Updating);
}

TEST_F(PartOpsTest, TheUpdateBracketUnlocksAndRelocksTheController) {
  FlashBeginUpdate();
  EXPECT_TRUE(gSpiFlash.Updating);
  // Register 0x09 reads 0x00 while the controller is open and 0x06 once it is locked again.
  EXPECT_EQ(board_.controller().Register8(0x09), 0x00);
  FlashEndUpdate();
  EXPECT_FALSE(gSpiFlash.Updating);
  EXPECT_EQ(board_.controller().Register8(0x09), 0x06);
  // The top two bits of register 0x02 are set during an update and must be clear afterwards.
  EXPECT_EQ(board_.controller().Register8(0x02) & 0xC0, 0);
}

TEST(UpdateBracketTest, WithoutAPartTheControllerIsStillLockedAgain) {
  SpiBoard board("AT45DB041");
  FlashBeginUpdate();
  EXPECT_EQ(gSpiFlash.Ops, nullptr);
  EXPECT_EQ(board.controller().Register8(0x09), 0x00) << "unlocked before the part was looked for";
  // The end of the bracket must work with a null Ops, otherwise a failed identification would
  // leave the controller open.
  FlashEndUpdate();
  EXPECT_EQ(board.controller().Register8(0x09), 0x06);
  EXPECT_EQ(board.controller().Register8(0x02) & 0xC0, 0);
  EXPECT_FALSE(gSpiFlash.UnlockedHere);
}

TEST(UpdateBracketTest, OperationsIdentifyAPartThatWasNotThereAtStart) {
  SpiBoard board("W25Q128");
  board.controller().AttachChip(nullptr);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  ASSERT_EQ(gSpiFlash.Ops, nullptr);
  // The part appears after identification has failed. No further explicit identification follows,
  // so the write below has to look for it itself.
  board.controller().AttachChip(&board.chip());
  const uint8_t byte = 0x42;
  EXPECT_TRUE(FlashProgram(0x100, &byte, 1, false));
  EXPECT_EQ(board.device().Bytes()[0x100], 0x42);
}

// Runs the fixture on a part whose program unit is one byte, so page chunks do not apply.
class BytePartTest : public PartOpsTest {
 protected:
  BytePartTest() : PartOpsTest("SST25VF016B") {}
};

TEST_F(BytePartTest, ProgramsOneBytePerCommandAcrossPages) {
  Bytes data(20);
  std::iota(data.begin(), data.end(), uint8_t{0x30});
  UINT32 length = 20;
  // One call programs one byte and leaves 19 of 20. The caller has to advance the address and data
  // itself, as the next call does.
  ASSERT_TRUE(Ops().PartProgram(0x1FA, data.data(), &length, false));
  EXPECT_EQ(length, 19u);
  ASSERT_TRUE(FlashProgram(0x1FB, data.data() + 1, 19, false));
  // One command from the first call and 19 from the second, with one data byte in each. The range
  // 0x1FA to 0x20D crosses the page boundary at 0x200.
  EXPECT_EQ(ProgramSizes(), std::vector<size_t>(20, 1));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), board_.device().Bytes().begin() + 0x1FA));
}

// Runs the fixture on a part whose smallest erase is 64 KiB.
class Large64KBlockPartTest : public PartOpsTest {
 protected:
  Large64KBlockPartTest() : PartOpsTest("S25FL129P") {}
};

TEST_F(Large64KBlockPartTest, FourKiBBlockErasesAreRefused) {
  Dirty(0x10000, 0x1000);
  // A 4 KiB erase here would also wipe the other 60 KiB of the block, so it is refused and the
  // data stays.
  EXPECT_FALSE(FlashEraseBlock(0x10000));
  EXPECT_FALSE(Blank(0x10000, 1));
}

TEST(NoErase64KTest, APartWithoutA64KEraseUsesFourKiBSteps) {
  SpiBoard board("AT26DF041");
  IdentifyFlashPart(gSpiFlash.FlashBase);
  std::fill(board.device().MutableBytes().begin(), board.device().MutableBytes().begin() + 0x10000, 0);
  board.controller().ClearCommands();
  EXPECT_EQ(gSpiFlash.Ops->PartErase(0, 0x10000, false), EFI_SUCCESS);
  // The aligned 64 KiB range would otherwise qualify for one large erase. Here it takes sixteen
  // erases of 4 KiB.
  EXPECT_EQ(board.CountOpcode(0x20), 16u);
  EXPECT_EQ(board.CountOpcode(0xD8), 0u);
}

TEST(PageErasePartTest, A4KiBStepIsErasedPageByPage) {
  SpiBoard board("M25PE80");
  IdentifyFlashPart(gSpiFlash.FlashBase);
  std::fill(board.device().MutableBytes().begin(), board.device().MutableBytes().begin() + 0x2000, 0);
  board.controller().ClearCommands();
  EXPECT_TRUE(FlashEraseBlock(0x1000));
  // The erase block is 256 bytes, so one 4 KiB step takes 4096 / 256 = 16 page erases.
  EXPECT_EQ(board.CountOpcode(0xDB), 16u);
  auto bytes = board.device().Bytes();
  EXPECT_TRUE(std::all_of(bytes.begin() + 0x1000, bytes.begin() + 0x2000, [](uint8_t b) { return b == 0xFF; }));
  // The byte just below the range keeps its zero, so the page erases did not start too early.
  EXPECT_EQ(bytes[0xFFF], 0x00);
}

TEST(PowerCutTest, APowerCutDuringAProgramIsReportedAndStopsEveryRoad) {
  SpiBoard board("W25Q128");
  IdentifyFlashPart(gSpiFlash.FlashBase);
  Bytes data(256, 0x11);
  // The write needs four 64-byte chunks. Power goes after ten commands, before all of them are
  // finished, so the write has to report failure.
  board.chip().CutPowerAfterCommands(10);
  EXPECT_FALSE(FlashProgram(0x1000, data.data(), 256, false));
  EXPECT_TRUE(board.device().PowerCut());
}

}  // namespace
