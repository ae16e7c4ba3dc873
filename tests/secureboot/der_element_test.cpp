// Element headers, object identifiers, the certificate reader's pool and the calendar
// conversions.
#include "secureboot/der_element.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/driver_state.h"
#include "secureboot/calendar_time.h"
#include "secureboot/x509_pool.h"

namespace nvram_test {
namespace {

// Checks the building blocks of certificate reading on hand-made input: decoding element headers
// and object identifiers, handing out pool memory, and turning dates into seconds. Header cases
// run from a table, and the identifier test feeds each decoded element into the second decoder, so
// the header must be read first. The pool tests work on a block owned by their fixture but reached
// through the global driver state. The calendar tests pin down leap years, range limits and 32-bit
// wrapping.
struct DerCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
  UINT32 tag;
  UINT32 length;
};

TEST(ReadDerElementTest, Headers) {
  // A length byte of 0x81 to 0x84 announces one to four length bytes; five are refused even when
  // they spell zero. Low tag bits of 0x1F start a long tag with seven bits per byte: 87 01 gives 7
  // * 128 + 1 = 0x381. The Boolean rules, one content byte and 0xFF for true, hold for the
  // universal class only, so 0x81 with content 01 passes.
  const DerCase cases[] = {
      {"ShortLength", {0x30, 0x02, 0x05, 0x00}, true, 16, 2},
      {"LongLengthOneByte", std::vector<uint8_t>{0x04, 0x81, 0x01, 0xAA}, true, 4, 1},
      {"FourLengthBytes", {0x04, 0x84, 0x00, 0x00, 0x00, 0x00}, true, 4, 0},
      {"FiveLengthBytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
      {"IndefiniteReadsAsZero", {0x30, 0x80}, true, 16, 0},
      {"ReservedLength", {0x04, 0xFF}, false, 0, 0},
      {"LengthPastInput", {0x04, 0x03, 0x01, 0x02}, false, 0, 0},
      {"LengthBytesPastInput", {0x04, 0x82, 0x01}, false, 0, 0},
      {"NoLengthByte", {0x04}, false, 0, 0},
      {"Empty", {}, false, 0, 0},
      {"LongTag", {0xBF, 0x87, 0x01, 0x00}, true, 0x381, 0},
      {"LongTagPastInput", {0x1F, 0x81}, false, 0, 0},
      {"BooleanTrue", {0x01, 0x01, 0xFF}, true, 1, 1},
      {"BooleanOne", {0x01, 0x01, 0x01}, false, 0, 0},
      {"BooleanTwoBytes", {0x01, 0x02, 0x00, 0x00}, false, 0, 0},
      {"ContextTagOneIsNoBoolean", {0x81, 0x01, 0x01}, true, 1, 1},
  };
  for (const DerCase& c : cases) {
    SCOPED_TRACE(c.name);
    DER_ELEMENT e{};
    INT32 r = ReadDerElement(c.bytes.data(), c.bytes.size(), &e);
    // Stops at the first mismatch, as the fields below mean nothing after a failed read.
    ASSERT_EQ(r == 0, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.Tag, c.tag);
    EXPECT_EQ(e.Length, c.length);
    EXPECT_EQ(e.Identifier, c.bytes[0]);
    // Class is the top two identifier bits and Constructed the next one: 0xBF gives 2 and 1.
    EXPECT_EQ(e.Class, c.bytes[0] >> 6);
    EXPECT_EQ(e.Constructed, (c.bytes[0] >> 5) & 1);
  }
}

TEST(ReadDerElementTest, ObjectIdentifiers) {
  // 0x2A is 42 = 1 * 40 + 2, giving arcs 1 and 2. The others use seven bits per byte: 86 48 is 6 *
  // 128 + 72 = 840, and 86 F7 0D is 113549.
  std::vector<uint8_t> der = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
  DER_ELEMENT e;
  OBJECT_IDENTIFIER oid;
  ASSERT_EQ(ReadDerElement(der.data(), der.size(), &e), 0);
  ASSERT_EQ(ReadObjectIdentifier(&e, &oid), 0);
  const UINT32 expected[] = {1, 2, 840, 113549, 1, 1, 11};
  ASSERT_EQ(oid.Count, 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(oid.Arcs[i], expected[i]);

  // A first sub-identifier of 2.999: the first arc stays at 2.
  std::vector<uint8_t> joint = {0x06, 0x02, 0x88, 0x37};
  ASSERT_EQ(ReadDerElement(joint.data(), joint.size(), &e), 0);
  ASSERT_EQ(ReadObjectIdentifier(&e, &oid), 0);
  EXPECT_EQ(oid.Arcs[0], 2u);
  EXPECT_EQ(oid.Arcs[1], 999u);

  // An empty element has a valid header, so the refusal has to come from ReadObjectIdentifier. The
  // same goes for the integer below, refused for its tag.
  std::vector<uint8_t> empty = {0x06, 0x00};
  ASSERT_EQ(ReadDerElement(empty.data(), empty.size(), &e), 0);
  EXPECT_EQ(ReadObjectIdentifier(&e, &oid), -1);
  std::vector<uint8_t> integer = {0x02, 0x01, 0x01};
  ASSERT_EQ(ReadDerElement(integer.data(), integer.size(), &e), 0);
  EXPECT_EQ(ReadObjectIdentifier(&e, &oid), -1);
}

class X509PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_.assign(X509_POOL_SIZE, 0);
    InitX509Pool(block_.data(), block_.size());
  }
  // The driver state would otherwise keep referring to a pool inside block_, which is freed with
  // the fixture.
  void TearDown() override { gDriverState.X509Reader = {}; }
  std::vector<uint8_t> block_;
};

TEST_F(X509PoolTest, HandsOutZeroedUnitsAndReusesFreedBlocksWhole) {
  auto* a = static_cast<uint8_t*>(X509PoolAllocate(100));
  // 129 bytes need two 128-byte units, so b spans 256 bytes. Release has to clear all of them, not
  // just the 129 asked for.
  auto* b = static_cast<uint8_t*>(X509PoolAllocate(129));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b - a, 128);  // a part unit counts as a whole one
  memset(b, 0xEE, 256);
  X509PoolRelease(b);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(X509PoolAllocate(200), b);  // first fit, the two-unit block reused whole
  auto* c = static_cast<uint8_t*>(X509PoolAllocate(1));
  EXPECT_EQ(c, b + 256);
  // 255 units is the largest single block; one byte more rounds up to 256 units and is refused, as
  // is a size of zero.
  EXPECT_EQ(X509PoolAllocate(255u * 128), b + 384);
  EXPECT_EQ(X509PoolAllocate(255u * 128 + 1), nullptr);
  EXPECT_EQ(X509PoolAllocate(0), nullptr);
  // Emptying starts again at the first unit, although a was not released.
  X509PoolEmpty();
  EXPECT_EQ(X509PoolAllocate(1), a);
}

TEST_F(X509PoolTest, StopsBeforeTheDescriptors) {
  size_t handed = 0;
  uint8_t* last = nullptr;
  while (auto* p = static_cast<uint8_t*>(X509PoolAllocate(128))) {
    memset(p, 0xAB, 128);  // under ASan a block reaching the descriptors would corrupt them
    last = p;
    ++handed;
  }
  // Guards against a pool that gives up early, which would let the boundary checks below pass
  // without testing anything.
  EXPECT_GT(handed, 400u);
  ASSERT_NE(last, nullptr);
  EXPECT_LE(last + 128, reinterpret_cast<uint8_t*>(gDriverState.X509Reader.Pool->Lowest));
  EXPECT_EQ(gDriverState.X509Reader.Pool->HighWater, last + 128);
  // With the pool exhausted, the next request can be met only from the block just released.
  X509PoolRelease(last);
  EXPECT_EQ(X509PoolAllocate(100), last);
}

TEST(CalendarTest, EfiTimeToSeconds) {
  struct Case {
    EFI_TIME time;
    EFI_STATUS status;
    UINT64 seconds;
  };
  // Second 60 is accepted and carries over, so 7:30:60 counts as 7:31:00. 31 February runs on to 2
  // March, one day past the 1709251200 of 1 March.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 0},
      {{2000, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 951868800},   // 2000 is a leap year
      {{2024, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 1709251200 - 86400},
      {{2100, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 4107542400},  // 2100 is not
      {{2026, 12, 24, 7, 30, 60, 0, 5, 60, 1, 0}, EFI_SUCCESS, 1798097460},  // zone, daylight not applied
      {{2024, 2, 31, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 1709251200 + 86400},  // day not checked against month
      {{1969, 12, 31, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 1, 32, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 1, 1, 0, 60, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2024, 1, 1, 0, 0, 61, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.time.Year << "-" << int(c.time.Month) << "-" << int(c.time.Day));
    // The starting 99 shows that a refused time sets the result to 0 and does not leave it
    // untouched.
    UINT64 s = 99;
    EXPECT_EQ(EfiTimeToSeconds(&c.time, &s), c.status);
    EXPECT_EQ(s, c.seconds);
  }
}

TEST(CalendarTest, CalendarToSecondsWrapsIn32Bits) {
  UINT32 s = 1;
  EXPECT_EQ(CalendarToSeconds(2024, 2, 29, 12, 0, 0, &s), 0);
  EXPECT_EQ(s, 1709251200u - 86400u + 43200u);
  // This moment is exactly 2^32 seconds after 1970, so the call reports success with a result of
  // 0. Callers cannot take 0 as a sign of failure; only the return value tells.
  EXPECT_EQ(CalendarToSeconds(2106, 2, 7, 6, 28, 16, &s), 0);
  EXPECT_EQ(s, 0u);  // 2^32 seconds
  EXPECT_EQ(CalendarToSeconds(2024, 1, 1, -1, 0, 0, &s), -1);  // negative hour compared as unsigned
  EXPECT_EQ(CalendarToSeconds(1950, 1, 1, 0, 0, 0, &s), -1);
  EXPECT_EQ(CalendarToSeconds(2024, 1, 1, 0, 0, 60, &s), 0);
}

}  // namespace
}  // namespace nvram_test
