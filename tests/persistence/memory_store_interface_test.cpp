// The memory-only store interface.
#include "persistence/memory_store_interface.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "flash_store_fixture.h"
#include "persistence/area_header.h"

namespace nvram_test {
namespace {

// Each test calls the one global interface through io, on byte vectors it owns. The simulated
// platform and the recorder matter only to the rewrite tests, which count progress status codes.
class MemoryStoreInterfaceTest : public ::testing::Test {
 protected:
  // The driver state is global, so it is reset on both sides of each test; otherwise a change such
  // as the last test's BootServicesEnded could carry over.
  void SetUp() override {
    ResetDriverState();
    platform_.BindServiceTables();
    recorder_.Install(platform_);
  }
  void TearDown() override { ResetDriverState(); }

  size_t ProgressReports() const { return recorder_.Count(kProgressType, kRewriteProgressValue); }

  VAR_STORE_INTERFACE *io = &MEMORY_STORE_INTERFACE;
  SimPlatform platform_;
  StatusCodeRecorder recorder_;
};

TEST_F(MemoryStoreInterfaceTest, ChangesTouchTheImageAlone) {
  Bytes image(64, 0x11);
  EXPECT_TRUE(io->BeginWrite(io, image.data(), 4));
  EXPECT_TRUE(io->EraseRange(io, image.data() + 4, 8));
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(io->WriteRange(io, image.data() + 20, 3, data));
  EXPECT_TRUE(io->EndWrite(io, image.data(), 4));
  // The erase covers offsets 4 to 11 and the write 20 to 22. Everything else must still be 0x11,
  // which also proves that BeginWrite and EndWrite store nothing in the image.
  Bytes expected(64, 0x11);
  std::fill(expected.begin() + 4, expected.begin() + 12, 0xFF);
  expected[20] = 1;
  expected[21] = 2;
  expected[22] = 3;
  EXPECT_EQ(image, expected);
  // A write may set bits again: memory is not flash.
  const uint8_t ff = 0xFF;
  EXPECT_TRUE(io->WriteRange(io, image.data() + 20, 1, &ff));
  EXPECT_EQ(image[20], 0xFF);
  // Overlapping source and destination.
  EXPECT_TRUE(io->WriteRange(io, image.data() + 21, 2, image.data() + 20));
  // Offsets 20 to 22 held FF 02 03, so moving two bytes up by one gives FF FF 02. A plain forward
  // byte copy would reread the overwritten offset 21 and leave FF at 22.
  EXPECT_EQ(image[21], 0xFF);
  EXPECT_EQ(image[22], 2);
}

TEST_F(MemoryStoreInterfaceTest, TheAreaOperationsDoNothing) {
  Bytes image(256, 0x22);
  UINT32 first = 7;
  EXPECT_EQ(io->EndRewrite(io, true, image.data()), EFI_SUCCESS);
  EXPECT_EQ(io->EndRewrite(io, false, image.data()), EFI_SUCCESS);
  EXPECT_EQ(io->ConvertPointers(io, image.data()), EFI_SUCCESS);
  // The image is filled with 0x22 and has no area header, so success here means the contents are
  // not judged.
  EXPECT_EQ(io->CheckArea(io, image.data()), EFI_SUCCESS);
  EXPECT_EQ(io->LoadArea(io, image.data(), image.size(), false, &first), EFI_SUCCESS);
  EXPECT_EQ(first, 7u) << "the first-record offset is not touched";
  EXPECT_EQ(image, Bytes(256, 0x22));
}

TEST_F(MemoryStoreInterfaceTest, BeginRewriteKeepsAValidHeader) {
  struct Case {
    const char *name;
    HeaderLayout layout;
    // Count of leading bytes that must survive; the rest becomes 0xFF. With an extension it is 28
    // more than extOffset + extSize: 72 + 20 gives 120, and 212 + 160 gives 400.
    size_t keep;
  };
  const Case cases[] = {
      {"plain header", {}, 96},
      {"extension header", {.extOffset = 72, .extSize = 20}, 120},
      {"longest header", {.extOffset = 212, .extSize = 160}, 400},
      {"no header", {.signature = 0}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = MakeArea(0x1000, c.layout);
    FillRecords(image, 400, 0x800, 4);
    const Bytes before = image;
    EXPECT_EQ(io->BeginRewrite(io, image.data(), image.size()), EFI_SUCCESS);
    for (size_t i = 0; i < image.size(); ++i) {
      // ASSERT ends the whole test at the first wrong byte, instead of reporting thousands of
      // them.
      ASSERT_EQ(image[i], i < c.keep ? before[i] : 0xFF) << i;
    }
  }
  // The recorder spans the loop, so this is one report for each of the four cases, including the
  // one without a header.
  EXPECT_EQ(ProgressReports(), 4u);
}

TEST_F(MemoryStoreInterfaceTest, BeginRewriteOfSmallImagesStaysInside) {
  // Images of exactly Size bytes: AddressSanitizer catches a read past them.
  {
    Bytes full = MakeArea(0x1000);
    Bytes image(full.begin(), full.begin() + 200);
    EXPECT_EQ(io->BeginRewrite(io, image.data(), image.size()), EFI_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 96, full.begin())) << "a header that fits is kept";
    EXPECT_EQ(std::count(image.begin() + 96, image.end(), 0xFF), 104);
  }
  {
    // This header needs 400 bytes but the image has 300, so even the first 96 bytes are erased.
    Bytes full = MakeArea(0x1000, {.extOffset = 212, .extSize = 160});
    Bytes image(full.begin(), full.begin() + 300);
    EXPECT_EQ(io->BeginRewrite(io, image.data(), image.size()), EFI_SUCCESS);
    EXPECT_EQ(image, Bytes(300, 0xFF)) << "a header reaching past the image counts as none";
  }
  {
    Bytes image(50, 0x00);
    EXPECT_EQ(io->BeginRewrite(io, image.data(), image.size()), EFI_SUCCESS);
    EXPECT_EQ(image, Bytes(50, 0xFF));
  }
}

TEST_F(MemoryStoreInterfaceTest, RewriteProgressOnlyWhileBootServicesAreAvailable) {
  Bytes image = MakeArea(0x1000);
  // The recorder stays installed, so a count of zero means no report was sent, while the rewrite
  // itself still succeeds.
  gDriverState.Flags.BootServicesEnded = 1;
  EXPECT_EQ(io->BeginRewrite(io, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_EQ(ProgressReports(), 0u);
}

}  // namespace
}  // namespace nvram_test
