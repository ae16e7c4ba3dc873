// The NVRAM area header, its state byte and the rules that read and change them.
#include "persistence/area_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "flash_store_fixture.h"

namespace nvram_test {
namespace {

// Large enough for every header in these cases: an extension at 212 with size 160 ends at 376, and
// the 24-byte FFS file header brings that to 400, well below 4096.
constexpr size_t kImage = 0x1000;

// ---- Header end and validity ----

struct HeaderCase {
  const char *name;
  HeaderLayout layout;
  uint32_t headerEnd;  // 0: no valid header
};

// The end is 72 without an extension header, else offset plus size rounded up to a multiple of 8:
// 73 + 20 = 93 gives 96, and 212 + 160 = 372 gives 376. The rows pin the limits from both sides:
// offsets 72 and 212 and sizes 20 and 160 pass, while 71, 213, 19 and 161 fail. HeaderLength must
// be exactly 72.
const HeaderCase kHeaderCases[] = {
    {"no extension header", {.extOffset = 0}, 72},
    {"extension at 72, size 20 (92 aligned up)", {.extOffset = 72, .extSize = 20}, 96},
    {"extension at 72, size 24 (already aligned)", {.extOffset = 72, .extSize = 24}, 96},
    {"extension at 72, size 25", {.extOffset = 72, .extSize = 25}, 104},
    {"extension at 73 (odd), size 20", {.extOffset = 73, .extSize = 20}, 96},
    {"extension at 212, size 160 (372 aligned up)", {.extOffset = 212, .extSize = 160}, 376},
    {"extension at 212, size 20", {.extOffset = 212, .extSize = 20}, 232},
    {"extension at 100, size 160", {.extOffset = 100, .extSize = 160}, 264},
    {"extension offset 71", {.extOffset = 71, .extSize = 20}, 0},
    {"extension offset 1", {.extOffset = 1, .extSize = 20}, 0},
    {"extension offset 213", {.extOffset = 213, .extSize = 20}, 0},
    {"extension offset 0xFFFF", {.extOffset = 0xFFFF, .extSize = 20}, 0},
    {"extension size 19", {.extOffset = 72, .extSize = 19}, 0},
    {"extension size 161", {.extOffset = 72, .extSize = 161}, 0},
    {"extension size 0", {.extOffset = 72, .extSize = 0}, 0},
    {"extension size 0xFFFFFFFF", {.extOffset = 72, .extSize = 0xFFFFFFFF}, 0},
    {"header length 80", {.headerLength = 80}, 0},
    {"header length 71", {.headerLength = 71}, 0},
    {"header length 0xFFFF (erased)", {.headerLength = 0xFFFF}, 0},
    {"signature _FVX", {.signature = 0x5856465F}, 0},
    {"signature erased", {.signature = 0xFFFFFFFF}, 0},
    {"signature byte-swapped", {.signature = 0x5F465648}, 0},
};

TEST(AreaHeaderTest, HeaderEndFollowsTheRulesOfTheTable) {
  // With all 4096 bytes given, the limit of the bounded form never comes into play, so both forms
  // must agree on each row.
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    Bytes image = MakeArea(kImage, c.layout);
    EXPECT_EQ(GetAreaHeaderEnd(image.data()), c.headerEnd);
    EXPECT_EQ(GetAreaHeaderEndWithin(image.data(), image.size()), c.headerEnd);
    if (c.headerEnd != 0) {
      EXPECT_EQ(GetAreaState(image.data()), 0x0F) << "state byte read at H + 23";
    } else {
      EXPECT_EQ(GetAreaState(image.data()), AREA_STATE_NONE) << "no valid header counts as 0x20";
    }
  }
}

TEST(AreaHeaderTest, StateByteAndFirstRecordFollowTheHeaderEnd) {
  struct Case {
    HeaderLayout layout;
    size_t stateOffset;
  };
  // The state byte is the last of the 24-byte FFS file header, so its offset is the header end
  // plus 23: 72 gives 95, 96 gives 119 and 376 gives 399.
  const Case cases[] = {
      {{.extOffset = 0}, 95},
      {{.extOffset = 72, .extSize = 20}, 119},
      {{.extOffset = 212, .extSize = 160}, 399},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stateOffset);
    Bytes image = MakeArea(kImage, c.layout);
    // The byte is planted at a literal offset, not at one computed from GetAreaHeaderEnd, so an
    // error in the end rule cannot hide itself.
    image[c.stateOffset] = kStoredNotAdopted;
    EXPECT_EQ(GetAreaState(image.data()), AREA_STATE_NOT_ADOPTED);
    EXPECT_EQ(GetAreaHeaderEnd(image.data()) + FFS_FILE_HEADER_SIZE, c.stateOffset + 1)
        << "the first record follows the FFS file header";
    // GetStateUpdate takes the image start in address and replaces it with the address of the
    // state byte, so the same offset is checked through a second function.
    UINT8 *address = image.data();
    UINT8 value = EFI_FILE_MARKED_FOR_UPDATE;
    ASSERT_EQ(GetStateUpdate(&address, &value), EFI_SUCCESS);
    EXPECT_EQ(address, image.data() + c.stateOffset);
  }
}

TEST(AreaHeaderTest, OnlyTheNamedFieldsAreRead) {
  // Every other byte of the firmware volume header may hold anything.
  Bytes image = MakeArea(kImage, {.extOffset = 72, .extSize = 20});
  // These indexes are the bytes next to the fields that count: FvLength at 32 to 39, signature at
  // 40 to 43, HeaderLength at 48 and 49, ExtHeaderOffset at 52 and 53. Reading a field too wide or
  // one byte off would change the result.
  for (size_t i : {0, 15, 31, 44, 47, 50, 51, 54, 55, 56, 71}) image[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(GetAreaHeaderEnd(image.data()), 96u);
  // EnsureAreaHeader does compare this length with the image size, but the header end must not
  // depend on it.
  PutU64(image, 32, 0);  // FvLength is not part of the validity rule
  EXPECT_EQ(GetAreaHeaderEnd(image.data()), 96u);
}

// ---- States ----

TEST(AreaHeaderTest, StatesAreTheComplementOfTheStoredByte) {
  struct Case {
    uint8_t stored;
    uint8_t state;
    bool valid;
  };
  // The state is 0xFF minus the stored byte, except that an erased 0xFF gives 0x20 and not 0. It
  // is valid when bit 0x04 is set and 0x20, 0x40 and 0x80 are clear: stored 0xFB gives 0x04,
  // valid; 0xF4 gives 0x0B, which lacks 0x04; 0xDB gives 0x24, spoiled by 0x20.
  const Case cases[] = {
      {0xF0, 0x0F, true},  {0xF8, 0x07, true},  {0xFC, 0x03, false}, {0xE0, 0x1F, true},
      {0xFF, 0x20, false}, {0x30, 0xCF, false}, {0xFB, 0x04, true},  {0xDB, 0x24, false},
      {0xBB, 0x44, false}, {0x7B, 0x84, false}, {0x00, 0xFF, false}, {0xF4, 0x0B, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "stored 0x" << std::hex << int(c.stored));
    Bytes image = MakeArea(kImage, {.stored = c.stored});
    EXPECT_EQ(GetAreaState(image.data()), c.state);
    EXPECT_EQ(IsAreaStateValid(GetAreaState(image.data())), c.valid);
  }
  // A stored state of 0x30 has EFI_FILE_DATA_VALID but also bits 0x40 and 0x80: not valid.
  EXPECT_TRUE((0xCF & EFI_FILE_DATA_VALID) != 0);
  EXPECT_FALSE(IsAreaStateValid(0xCF));
}

TEST(AreaHeaderTest, AnImageWithoutHeaderCountsAsNoState) {
  Bytes image(kImage, 0xFF);
  // At 95, where a plain header keeps its state, this byte would read as in use. It must be
  // ignored because the signature and lengths are erased.
  image[95] = kStoredInUse;
  EXPECT_EQ(GetAreaHeaderEnd(image.data()), 0u);
  EXPECT_EQ(GetAreaState(image.data()), AREA_STATE_NONE);
}

// ---- PreferArea ----

TEST(AreaHeaderTest, PreferAreaPairs) {
  struct Case {
    uint8_t a, b;
    // bValid is reported apart from the choice, because useA false does not promise a usable B:
    // for 0x03 and 0x20 both are false.
    bool useA, bValid;
  };
  // If B is invalid, A is used exactly when A is valid. If only B is valid, B is used. With both
  // valid, 0x07 beats 0x0F and 0x0F beats 0x1F, and a tie goes to A, so B must be strictly better
  // to win.
  const Case cases[] = {
      // The documented pairs.
      {0x0F, 0x07, false, true},
      {0x07, 0x0F, true, true},
      {0x0F, 0x0F, true, true},
      {0x1F, 0x0F, false, true},
      {0x0F, 0x1F, true, true},
      {0x03, 0x0F, false, true},
      {0x03, 0x20, false, false},
      // More.
      {0x20, 0x20, false, false},
      {0x0F, 0x20, true, false},
      {0x0F, 0x03, true, false},
      {0x07, 0x20, true, false},
      {0x20, 0x07, false, true},
      {0x07, 0x07, true, true},
      {0x1F, 0x1F, true, true},  // B deleted wins over A deleted: A is kept
      {0x1F, 0x07, false, true},
      {0x07, 0x1F, true, true},
      {0x1F, 0x03, true, false},
      {0xCF, 0x0F, false, true},
      {0x0F, 0xCF, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "A 0x" << int(c.a) << ", B 0x" << int(c.b));
    // Starts as the opposite of the expected value, so a call that leaves it unwritten fails the
    // check.
    bool bValid = !c.bValid;
    EXPECT_EQ(PreferArea(c.a, c.b, &bValid), c.useA);
    EXPECT_EQ(bValid, c.bValid);
    EXPECT_EQ(PreferArea(c.a, c.b, nullptr), c.useA) << "BValid may be absent";
  }
}

// ---- EnsureAreaHeader ----

TEST(AreaHeaderTest, EnsureAreaHeaderRebuildsAnErasedImage) {
  Bytes image(kImage, 0xFF);
  // The result tells whether the header was good on entry, so it is false even though this call
  // repairs the image. Only the next call returns true.
  EXPECT_FALSE(EnsureAreaHeader(image.data(), image.size(), true));
  Bytes expected(kImage, 0xFF);
  // FvLength takes the image size as 64 bits at 32. The stored state 0xF0 at 95 reads as 0x0F, in
  // use.
  PutU64(expected, 32, kImage);
  PutU32(expected, 40, 0x4856465F);
  PutU16(expected, 48, 72);
  PutU16(expected, 52, 0);
  expected[95] = 0xF0;
  EXPECT_EQ(image, expected) << "only signature, HeaderLength, ExtHeaderOffset, FvLength and state change";
  EXPECT_TRUE(EnsureAreaHeader(image.data(), image.size(), true)) << "the rebuilt header is valid";
  EXPECT_EQ(GetAreaState(image.data()), AREA_STATE_IN_USE);
}

TEST(AreaHeaderTest, EnsureAreaHeaderCases) {
  struct Case {
    const char *name;
    HeaderLayout layout;
    uint64_t length;
    bool result;
    bool rebuilt;  // with Rebuild
  };
  // Beyond a valid header, FvLength must equal the length passed in, and header plus FFS file
  // header must fit. In the last row FvLength matches at 300, but 376 + 24 = 400 does not fit, so
  // the header is rejected and replaced by the plain one.
  const Case cases[] = {
      {"valid, length matches", {}, kImage, true, false},
      {"valid extension header, length matches", {.extOffset = 72, .extSize = 20}, kImage, true, false},
      {"valid, FvLength differs", {.fvLength = 0x2000}, kImage, false, true},
      {"wrong signature", {.signature = 0}, kImage, false, true},
      {"bad extension offset", {.extOffset = 213, .extSize = 20}, kImage, false, true},
      {"header reaching past the image", {.extOffset = 212, .extSize = 160, .fvLength = 300}, 300, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes before = MakeArea(kImage, c.layout);
    Bytes image = before;
    // The call without Rebuild comes first, on the untouched image, since the rebuilding call
    // would destroy the condition under test.
    EXPECT_EQ(EnsureAreaHeader(image.data(), c.length, false), c.result);
    EXPECT_EQ(image, before) << "without Rebuild nothing changes";
    EXPECT_EQ(EnsureAreaHeader(image.data(), c.length, true), c.result);
    if (!c.rebuilt) {
      EXPECT_EQ(image, before);
      continue;
    }
    // A rebuild always yields the plain layout: the extension offset becomes 0, so the end falls
    // back to 72 and the state moves to 95, even where the old header had an extension.
    EXPECT_EQ(GetAreaHeaderEnd(image.data()), 72u);
    EXPECT_EQ(image[95], 0xF0);
    EXPECT_TRUE(EnsureAreaHeader(image.data(), c.length, false));
    for (size_t i = 0; i < image.size(); ++i) {
      // Bytes 32 to 43 hold FvLength and the signature, 48 and 49 HeaderLength, 52 and 53
      // ExtHeaderOffset, and 95 the state. The rest must survive, since a rebuild patches fields
      // and does not clear the image.
      bool field = (i >= 32 && i < 44) || i == 48 || i == 49 || i == 52 || i == 53 || i == 95;
      if (!field) {
        ASSERT_EQ(image[i], before[i]) << "byte " << i << " is not a rebuilt field";
      }
    }
  }
}

TEST(AreaHeaderTest, EnsureAreaHeaderWritesNothingIntoAnImageTooSmallForAHeader) {
  // 95 is one byte short of the 72 + 24 = 96 that a plain header needs, and 72 holds the volume
  // header but not the state byte.
  for (size_t length : {0, 1, 72, 95}) {
    SCOPED_TRACE(length);
    Bytes image(length, 0xFF);  // exactly Length bytes: a write past it would be caught by ASan
    EXPECT_FALSE(EnsureAreaHeader(image.data(), length, true));
    EXPECT_EQ(image, Bytes(length, 0xFF));
  }
  Bytes image(96, 0xFF);
  EXPECT_FALSE(EnsureAreaHeader(image.data(), 96, true));
  EXPECT_TRUE(EnsureAreaHeader(image.data(), 96, false)) << "96 bytes hold a header and its FFS file header";
}

// ---- GetStateUpdate ----

TEST(AreaHeaderTest, GetStateUpdateClearsOnlyBits) {
  struct Case {
    uint8_t stored, bits, value;
  };
  // The new byte is stored & ~bits: 0xFC with 0x1C gives 0xE0, and 0xF0 with 0x1C gives 0xE0 as
  // well, because bits that are already clear stay clear.
  const Case cases[] = {
      {0xF8, 0x08, 0xF0},  // adopting
      {0xFC, 0x1C, 0xE0},  // superseding the old area of a rewrite
      {0xFC, 0x0C, 0xF0},  // the new area in use
      {0xF0, 0x1C, 0xE0},
      {0xF0, 0x08, 0xF0},  // already set: the same byte
      {0xFF, 0x04, 0xFB},
      {0x00, 0xFF, 0x00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "stored 0x" << int(c.stored) << " bits 0x" << int(c.bits));
    Bytes image = MakeArea(kImage, {.extOffset = 72, .extSize = 20, .stored = c.stored});
    UINT8 *address = image.data();
    // In: the state bits to set. Out: the whole byte to program at the returned address.
    UINT8 value = c.bits;
    ASSERT_EQ(GetStateUpdate(&address, &value), EFI_SUCCESS);
    EXPECT_EQ(address, image.data() + 119);
    EXPECT_EQ(value, c.value);
    // NOR flash programming can turn 1 into 0 but not back without an erase, so the new byte may
    // have no bit that the stored one lacks.
    EXPECT_EQ(value & c.stored, value) << "programming it only clears bits";
    EXPECT_EQ(image[119], c.stored) << "the image is not changed";
  }
}

TEST(AreaHeaderTest, GetStateUpdateFailures) {
  Bytes image = MakeArea(kImage);
  UINT8 *address = image.data();
  // Without a value there is nothing to compute, and the caller's address must come back
  // untouched. A missing header is a different error, as no state byte can be located.
  EXPECT_EQ(GetStateUpdate(&address, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(address, image.data());
  Bytes noHeader(kImage, 0xFF);
  address = noHeader.data();
  UINT8 value = 0x08;
  EXPECT_EQ(GetStateUpdate(&address, &value), EFI_DEVICE_ERROR);
}

// ---- Header judged within a size ----

TEST(AreaHeaderTest, HeaderWithinALimitNeedsAllItsFieldsInside) {
  struct Case {
    const char *name;
    HeaderLayout layout;
    uint64_t limit;
    uint32_t headerEnd;
  };
  // The limit must reach the header end plus 24: 96 + 24 = 120 passes and 119 fails. In the last
  // row the extension's size field covers 216 to 219, so a limit of 219 cuts off its last byte,
  // and the size must not be read at all.
  const Case cases[] = {
      {"plain header in 96 bytes", {}, 96, 72},
      {"plain header in 95 bytes", {}, 95, 0},
      {"plain header in 72 bytes", {}, 72, 0},
      {"extension 72/20 in 120 bytes", {.extOffset = 72, .extSize = 20}, 120, 96},
      {"extension 72/20 in 119 bytes", {.extOffset = 72, .extSize = 20}, 119, 0},
      {"extension 212/160 in 400 bytes", {.extOffset = 212, .extSize = 160}, 400, 376},
      {"extension 212/160 in 399 bytes", {.extOffset = 212, .extSize = 160}, 399, 0},
      {"extension 212/160 in 256 bytes", {.extOffset = 212, .extSize = 160}, 256, 0},
      {"extension 212/20 in 256 bytes", {.extOffset = 212, .extSize = 20}, 256, 232},
      {"extension size field cut off", {.extOffset = 200, .extSize = 20}, 219, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes full = MakeArea(kImage, c.layout);
    // A buffer of exactly Limit bytes: any read past it is caught by AddressSanitizer.
    Bytes image(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.limit));
    EXPECT_EQ(GetAreaHeaderEndWithin(image.data(), image.size()), c.headerEnd);
    EXPECT_EQ(GetAreaStateWithin(image.data(), image.size()), c.headerEnd != 0 ? 0x0F : AREA_STATE_NONE);
  }
  // Eight bytes end before the signature at 40, so the size has to be checked ahead of the very
  // first field.
  Bytes tiny(8, 0xFF);
  EXPECT_EQ(GetAreaHeaderEndWithin(tiny.data(), tiny.size()), 0u);
  EXPECT_EQ(GetAreaStateWithin(tiny.data(), tiny.size()), AREA_STATE_NONE);
}

TEST(AreaHeaderTest, BoundedFormsAgreeWithTheRulesFromAreaMinSizeOn) {
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    Bytes full = MakeArea(kImage, c.layout);
    // The deepest header here needs 376 + 24 = 400 bytes, so AREA_MIN_SIZE must be at least that
    // for the bounded form to match the table on each row.
    Bytes image(full.begin(), full.begin() + AREA_MIN_SIZE);
    EXPECT_EQ(GetAreaHeaderEndWithin(image.data(), image.size()), c.headerEnd);
  }
}

// ---- ReadFlashAreaState ----

class ReadFlashAreaStateTest : public FlashStoreTest {};

TEST_F(ReadFlashAreaStateTest, ReadsSignatureAndStateFromFlash) {
  PutArea(kMainOffset, MakeArea(kAreaSize, {.stored = kStoredSuperseded}));
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), 0x1F);
  EXPECT_EQ(device().Totals().readOps, 2u);
  EXPECT_EQ(device().Totals().bytesRead, 5u) << "the 4 signature bytes and the state byte";
  // The caller's offset is used as given, e.g. that of the loaded image's header layout.
  device().MutableBytes()[kMainOffset + 119] = kStoredNotAdopted;
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 119), 0x07);
}

TEST_F(ReadFlashAreaStateTest, EveryReadProblemGivesNoState) {
  PutArea(kMainOffset, MakeArea(kAreaSize));
  // A good read first, so that each failure below comes from the fault injected after it.
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), 0x0F);

  device().FailNth(NorFlash::Op::Read, 1);
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), AREA_STATE_NONE) << "failed signature read";
  device().FailNth(NorFlash::Op::Read, 2);
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), AREA_STATE_NONE) << "failed state read";
  EXPECT_EQ(ReadFlashAreaState(flash(), kFlashBase + kDeviceSize, 95), AREA_STATE_NONE) << "off the device";
  // Here the signature can still be read; only the state address lies beyond the device.
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 0x7FFFFFFF), AREA_STATE_NONE) << "state off the device";

  // The complement of 0xFF would be 0, but an erased byte has to count as no state.
  device().MutableBytes()[kMainOffset + 95] = 0xFF;
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), AREA_STATE_NONE) << "stored 0xFF";
  // The good state is put back first, so only the damaged second signature byte can cause the
  // result.
  device().MutableBytes()[kMainOffset + 95] = kStoredInUse;
  device().MutableBytes()[kMainOffset + 41] = 'X';
  EXPECT_EQ(ReadFlashAreaState(flash(), kMainAddress, 95), AREA_STATE_NONE) << "wrong signature";
}

}  // namespace
}  // namespace nvram_test
