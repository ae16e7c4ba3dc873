// Identification of the flash part from its JEDEC identification: every chip model of the part
// table is recognised with its row's name and size and can then be erased, programmed and read
// back with the commands identification chose; unknown parts leave the library unidentified.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "flash/flash_identify.h"
#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "platform/board_hardware.h"
#include "support/spi_board.h"

namespace {

using nvram_test::ModelNamed;
using nvram_test::SpiBoard;

constexpr uint32_t MiB = 1u << 20;

// Gives an empty string while no part is identified, so comparing it with an expected name fails
// instead of reading through a null Ops.
std::string Name() { return gSpiFlash.Ops != nullptr ? std::string(gSpiFlash.Ops->PartName) : std::string(); }

// Erases the first erase unit at Offset (made non-blank first), programs 300 bytes across a
// page boundary and reads them back through the library.
void RoundTrip(SpiBoard& board, uint32_t offset) {
  // Erases here are at least 4 KiB even on parts with smaller erase blocks: a 256-byte block gives
  // 0x1000, while a 262144-byte block is used as it is.
  const uint32_t block = std::max<uint32_t>(gSpiFlash.Ops->EraseBlockSize, 0x1000);
  // Rounds down to an erase boundary, since a misaligned erase is refused. With 256 KiB blocks,
  // 0x10000 becomes 0.
  offset = offset / block * block;
  auto bytes = board.device().MutableBytes();
  // The range has to hold zeros first, because a blank range is skipped without sending an erase
  // command and the opcode under test would go unused.
  std::fill(bytes.begin() + offset, bytes.begin() + offset + block, 0x00);
  ASSERT_EQ(gSpiFlash.Ops->PartErase(offset, block, false), EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(bytes.begin() + offset, bytes.begin() + offset + block, [](uint8_t b) { return b == 0xFF; }));
  std::vector<uint8_t> data(300);
  // The values wrap as uint8_t: 1 to 255, then 0, then 1 to 44 for the last of the 300 bytes.
  std::iota(data.begin(), data.end(), uint8_t{1});
  // Starting 16 bytes before a page end splits the 300 bytes into 16, 256 and 28, so three
  // 256-byte pages are touched.
  ASSERT_TRUE(FlashProgram(offset + 0xF0, data.data(), static_cast<UINT32>(data.size()), false));
  std::vector<uint8_t> back(data.size());
  // The length goes in as the bytes wanted and comes back as the bytes still to read, so 0 means
  // that all of them arrived.
  UINT32 length = static_cast<UINT32>(back.size());
  gSpiFlash.Ops->PartRead(offset + 0xF0, back.data(), &length, false);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(back, data);
  // Compares with the chip contents directly, so an address error shared by program and read
  // cannot cancel itself out.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + offset + 0xF0));
}

class PartTableTest : public ::testing::TestWithParam<SpiNorModel> {};

TEST_P(PartTableTest, IdentifiesTheRowAndWorksWithItsCommands) {
  const SpiNorPart& part = GetParam().part;
  SpiBoard board(part);
  SnapshotSpiController();
  IdentifyFlashPart(gSpiFlash.FlashBase);
  ASSERT_NE(gSpiFlash.Ops, nullptr);
  EXPECT_EQ(Name(), part.name);
  EXPECT_EQ(gSpiFlash.FlashSize, part.size);
  EXPECT_EQ(gSpiFlash.EraseBlockFlashSize, part.size);
  // The first identification byte sits in the low byte and the second above it: 0xEF, 0x40 gives
  // 0x40EF.
  EXPECT_EQ(gSpiFlash.JedecId & 0xFFFF, static_cast<uint32_t>(part.id[0] | part.id[1] << 8));
  EXPECT_EQ(gSpiFlash.Id16, static_cast<UINT16>(gSpiFlash.JedecId));
  FlashBeginUpdate();
  RoundTrip(board, 0x10000);
  // Parts above 16 MiB also get a trip 256 KiB before their end, where a 24-bit address no longer
  // reaches. For 32 MiB that is 0x1FC0000, and the distance leaves room for one 256 KiB erase
  // block.
  if (part.size > 16 * MiB) RoundTrip(board, static_cast<uint32_t>(part.size) - 0x40000);
  FlashEndUpdate();
}

INSTANTIATE_TEST_SUITE_P(EveryRow, PartTableTest, ::testing::ValuesIn(SpiNorCatalogue()), [](const auto& info) {
  std::string name = info.param.key;
  for (char& c : name) {
    // Test names may hold only letters, digits and underscores, and must stay unique after the
    // replacement. The cast matters because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

class UnknownPartTest : public ::testing::TestWithParam<SpiNorModel> {};

TEST_P(UnknownPartTest, LeavesTheLibraryUnidentifiedAndRefusesWrites) {
  SpiBoard board(GetParam().part);
  SnapshotSpiController();
  IdentifyFlashPart(gSpiFlash.FlashBase);
  EXPECT_EQ(gSpiFlash.Ops, nullptr);
  EXPECT_EQ(gSpiFlash.JedecId, 0u);
  // An unidentified part still leaves a size of 32 MiB here, so FlashSize alone does not tell
  // whether identification worked. Ops does.
  EXPECT_EQ(gSpiFlash.FlashSize, 0x02000000u);
  EXPECT_EQ(gSpiFlash.PartName[0], '\0');
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(FlashProgram(0x1000, data, 4, false));
  EXPECT_FALSE(FlashEraseBlock(0x1000));
  // The chip's own counters show that the refusals came before a program or erase reached it, not
  // after a failed attempt.
  EXPECT_EQ(board.chip().Programs() + board.chip().Erases(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Unknown, UnknownPartTest, ::testing::ValuesIn(UnknownSpiNorModels()),
                         [](const auto& info) {
                           std::string name = info.param.key;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(IdentifyTest, ABoardWithoutTheControllerIsNotTouched) {
  SpiBoard board("W25Q128");
  // Cleared after the board is built, so the simulated controller exists but the library is told
  // that there is none.
  gBoardHardware.SpiController = 0;
  // Drops the accesses made while the board was set up, so the final check covers just the library
  // calls below.
  board.hw().ClearAccesses();
  SnapshotSpiController();
  IdentifyFlashPart(gSpiFlash.FlashBase);
  FlashBeginUpdate();
  const uint8_t byte = 0;
  EXPECT_FALSE(FlashProgram(0x1000, &byte, 1, false));
  EXPECT_FALSE(FlashEraseBlock(0x1000));
  FlashEndUpdate();
  // This flag is global and outlives the test, so it is put back for the tests that run later in
  // the same process.
  gBoardHardware.SpiController = 1;
  EXPECT_EQ(gSpiFlash.Ops, nullptr);
  EXPECT_TRUE(board.hw().Accesses().empty());
}

TEST(IdentifyTest, NoChipOnTheBusIsNoPart) {
  SpiBoard board("W25Q128");
  board.controller().AttachChip(nullptr);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  EXPECT_EQ(gSpiFlash.Ops, nullptr);
  // With no answer on the bus the search runs through its whole list, so the count equals the
  // number of command groups tried.
  EXPECT_EQ(board.controller().CommandsRun(), 4u) << "one identification read per group";
}

// One row of expectations: the key selects the simulated chip, and the other fields are compared
// with the size, name, geometry and erase opcodes chosen for it.
struct Expected {
  const char* key;
  const char* name;
  uint32_t size;
  uint32_t eraseBlock;
  uint32_t programUnit;
  uint8_t eraseSmall;
  // 0xFF appears for parts that get no 64 KiB erase command, such as AT26DF041, which is then
  // erased in 4 KiB steps.
  uint8_t erase64K;
};

// Lets the test framework print the key of a failing case instead of the raw bytes of the struct.
void PrintTo(const Expected& e, std::ostream* out) { *out << e.key; }

class RowRuleTest : public ::testing::TestWithParam<Expected> {};

// The rows whose template or size differs from their group's default.
TEST_P(RowRuleTest, AppliesTheRowToTheCommandSet) {
  const Expected& e = GetParam();
  SpiBoard board(e.key);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  ASSERT_NE(gSpiFlash.Ops, nullptr);
  EXPECT_EQ(Name(), e.name);
  EXPECT_EQ(gSpiFlash.FlashSize, e.size);
  EXPECT_EQ(gSpiFlash.Ops->EraseBlockSize, e.eraseBlock);
  EXPECT_EQ(gSpiFlash.Ops->ProgramUnit, e.programUnit);
  // Active holds the commands in use for the identified part, so these two checks show the row's
  // changes after they were applied.
  EXPECT_EQ(gSpiFlash.Active.EraseSmallCmd.Opcode, e.eraseSmall);
  EXPECT_EQ(gSpiFlash.Active.Erase64KCmd.Opcode, e.erase64K);
}

// Several rows share a part name but not a geometry, so a match on the family is not enough.
// M25P128 erases 256 KiB blocks and M25P64 64 KiB blocks, while SST25VF016B programs single bytes
// and SST25VF064C programs 256.
const Expected kRowRules[] = {
    {"W25Q128", "Winbond 25X/Q Series", 16 * MiB, 4096, 256, 0x20, 0xD8},
    {"S25FS512S", "Cypress 25FS-S Series", 64 * MiB, 262144, 256, 0xD8, 0xFF},
    {"S25FL129P", "Spansion 25FL Series", 16 * MiB, 65536, 256, 0xD8, 0xD8},
    {"M25P128", "STM/Micron/Numonyx 25P Series", 16 * MiB, 262144, 256, 0xD8, 0xD8},
    {"M25P64", "STM/Micron/Numonyx 25P Series", 8 * MiB, 65536, 256, 0xD8, 0xD8},
    {"M25PE80", "STM/Numonyx 25PE Series", 1 * MiB, 256, 256, 0xDB, 0xD8},
    {"PM25LV080", "PMC 25LV/LQ Series", 1 * MiB, 4096, 256, 0xD7, 0xD8},
    {"SST25VF016B", "SST 25VF Series", 2 * MiB, 4096, 1, 0x20, 0xD8},
    {"SST25VF064C", "SST 25VF Series", 8 * MiB, 4096, 256, 0x20, 0xD8},
    {"AT26DF041", "ATMEL 26DF041/25DF041", 512 * 1024, 4096, 256, 0x20, 0xFF},
    {"SST25LF040A", "SST 25LF040", 512 * 1024, 4096, 1, 0x20, 0xD8},
    {"MX25U128", "MXIC 25L/U Series", 16 * MiB, 4096, 256, 0x20, 0xD8},
};

// The keys become test names unchanged, so a new row needs a unique key made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RowRuleTest, ::testing::ValuesIn(kRowRules),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(IdentifyTest, RuleIFallsToItsDefaultSize) {
  SpiNorPart part = ModelNamed("QB25F160").part;
  // Replaces the third identification byte, the one that tells sizes apart, while the first two
  // still match the row. The model is made 32 MiB to agree with the size expected as default.
  part.id[2] = 0x14;
  part.size = 32 * MiB;
  SpiBoard board(part);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  EXPECT_EQ(Name(), "Intel/Numonyx 25F160/320");
  EXPECT_EQ(gSpiFlash.FlashSize, 32 * MiB);
}

TEST(IdentifyTest, ARowsTemplateChangeLastsForTheBoot) {
  SpiBoard board("F25L032B");
  IdentifyFlashPart(gSpiFlash.FlashBase);
  EXPECT_EQ(gSpiFlash.Active.EnableWriteStatusCmd.Opcode, 0);
  // The group's template is changed as well as the active copy, so a later use of this template
  // starts from the changed command.
  EXPECT_EQ(gSpiFlash.Templates[FLASH_GROUP_SST25VF_ESMT].EnableWriteStatusCmd.Opcode, 0);
}

// Address modes of parts above 16 MiB.
struct ModeCase {
  const char* key;
  // The processor signature handed to the simulated processor. Together with remapBit it decides
  // whether the remapped window is used.
  UINT32 signature;
  bool remapBit;
  std::vector<uint8_t> sent;  // mode commands sent by identification
  bool remap;
  uint8_t mode;  // ReadAddressMode afterwards
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.key; }

class AddressModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AddressModeTest, IdentificationSetsTheModeAndOperationsFollowIt) {
  const ModeCase& c = GetParam();
  ProcessorModel processor;
  // Has to be set before the board is constructed, because the board takes the processor model as
  // an argument.
  processor.signature = c.signature;
  SpiBoard board(c.key, processor);
  // Enabled ahead of the snapshot and identification, so that both run with the remapped window
  // already present.
  if (c.remapBit) board.controller().EnableRemapWindow(0xFC00000000ull);
  SnapshotSpiController();
  IdentifyFlashPart(gSpiFlash.FlashBase);
  ASSERT_NE(gSpiFlash.Ops, nullptr);
  std::vector<uint8_t> sent;
  for (const auto& command : board.CommandsBesidesStatus()) {
    // Keeps just the address mode commands: 0xB7 enters 4-byte mode, 0xE9 and 0x29 leave it.
    // Identification sends other commands too, and they would spoil the comparison.
    if (command.opcode == 0xB7 || command.opcode == 0xE9 || command.opcode == 0x29) sent.push_back(command.opcode);
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(static_cast<bool>(gSpiFlash.RemapActive), c.remap);
  // The visible window is 64 MiB with remapping and 16 MiB without it.
  EXPECT_EQ(gSpiFlash.WindowSize, c.remap ? 0x04000000u : 0x01000000u);
  EXPECT_EQ(ReadAddressMode(gSpiFlash.Id16), c.mode);
  FlashBeginUpdate();
  RoundTrip(board, 0x20000);
  // On a 32 MiB part this is 0x1FE0000, beyond 16 MiB, so it fails if the operations and the part
  // disagree about the address length.
  RoundTrip(board, static_cast<uint32_t>(board.chip().Part().size) - 0x20000);
  FlashEndUpdate();
}

// The first three rows show that remapping needs both the signature 0x00870F10 and the controller
// bit. Without either one the part is put in 3-byte mode. The W25Q128 rows send no mode command,
// even where remapping is active.
const ModeCase kModeCases[] = {
    {"W25Q256", 0x00870F10, true, {0xB7}, true, 4},
    {"W25Q256", 0x00800F11, true, {0xE9}, false, 3},
    {"W25Q256", 0x00870F10, false, {0xE9}, false, 3},
    {"IS25LP256", 0x00800F11, false, {0x29}, false, 3},
    {"XM25QH256", 0x00800F11, false, {0x29}, false, 3},
    {"MX25L25635", 0x00870F10, true, {0xB7}, true, 4},
    {"N25Q256", 0x00870F10, true, {0xB7}, true, 4},
    {"GD25Q256", 0x00870F10, true, {0xB7}, true, 4},
    {"W25Q128", 0x00870F10, true, {}, true, 3},
    {"W25Q128", 0x00800F11, false, {}, false, 3},
};

// The index is part of the name because keys repeat: W25Q256 alone appears three times.
INSTANTIATE_TEST_SUITE_P(Cases, AddressModeTest, ::testing::ValuesIn(kModeCases), [](const auto& info) {
  return std::string(info.param.key) + "_" + std::to_string(info.index);
});

TEST(FourByteOpcodeTest, OnlyRangesPastSixteenMiBOnBigPartsUseThem) {
  SpiBoard board("W25Q256");
  struct Case {
    UINT32 offset, length;
    UINT8 kind, opcode;
    bool four;
    UINT8 result;
  };
  // The limit is tested on the end of the range: 0xFFFFC0 plus 0x40 ends exactly at 16 MiB and
  // keeps 0x03, while one byte further becomes 0x13. For opcode 0xD7 the length decides, giving
  // 0xDC for 64 KiB and 0x21 for 4 KiB. An unlisted kind leaves the opcode alone.
  const Case cases[] = {
      {0xFFFFC0, 0x40, FLASH_KIND_READ, 0x03, false, 0x03},
      {0xFFFFC1, 0x40, FLASH_KIND_READ, 0x03, true, 0x13},
      {0x1000000, 1, FLASH_KIND_PROGRAM, 0x02, true, 0x12},
      {0x1000000, 0x1000, FLASH_KIND_ERASE, 0x20, true, 0x21},
      {0x1000000, 0x10000, FLASH_KIND_ERASE, 0xD8, true, 0xDC},
      {0x1000000, 0x1000, FLASH_KIND_ERASE, 0xD8, true, 0xDC},  // a 64 KiB command keeps its 4-byte form
      {0x1000000, 0x10000, FLASH_KIND_ERASE, 0xD7, true, 0xDC},
      {0x1000000, 0x1000, FLASH_KIND_ERASE, 0xD7, true, 0x21},
      {0x1000000, 1, 3, 0x55, false, 0x55},
  };
  // Overwrites the size directly, so the same ranges run against a big and a small part. At 16 MiB
  // every case must keep its opcode.
  for (UINT32 size : {32 * MiB, 16 * MiB}) {
    gSpiFlash.FlashSize = size;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << size << " offset " << c.offset << " opcode " << int{c.opcode});
      // A fresh copy for each call, because FourByteOpcode rewrites the opcode through the
      // pointer.
      UINT8 op = c.opcode;
      const bool big = size > 16 * MiB;
      EXPECT_EQ(FourByteOpcode(c.offset, c.length, c.kind, &op), big && c.four);
      EXPECT_EQ(op, big ? c.result : c.opcode);
    }
  }
}

}  // namespace
