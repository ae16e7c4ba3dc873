/*
 * Checks a builder for hand-off block (HOB) lists, the chain of typed, length-prefixed records
 * that firmware passes on in memory. A list is built by appending records in front of an end
 * marker that moves along, and the result is then decoded again by small byte-wise helpers that do
 * not use the builder's own structures. That independence lets the tests catch a wrong layout as
 * well as a wrong value. The last test hands lists to the simulated platform and finds them again
 * through the system table.
 */
#include "sim/hob_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/platform_services.h"
#include "sim/firmware_volume.h"
#include "sim/sim_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};

// The 16 bytes a GUID in its text form occupies in memory: the first three fields little-endian,
// the last eight bytes in order.
Bytes GuidBytes(const char *text) {
  unsigned d1, d2, d3, b[8];
  // The field widths let sscanf split the digits that have no dash between them. A complete GUID
  // gives 11 conversions: three leading fields and eight single bytes.
  const int n = std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                            &b[4], &b[5], &b[6], &b[7]);
  EXPECT_EQ(n, 11) << text;
  // Stores each field from its lowest byte up, so 01234567 becomes 67 45 23 01, without relying on
  // how EFI_GUID is laid out.
  Bytes out = {uint8_t(d1), uint8_t(d1 >> 8), uint8_t(d1 >> 16), uint8_t(d1 >> 24),
               uint8_t(d2), uint8_t(d2 >> 8), uint8_t(d3),        uint8_t(d3 >> 8)};
  for (unsigned v : b) out.push_back(uint8_t(v));
  return out;
}

Bytes GuidBytes(const EFI_GUID &guid) {
  // Takes the bytes as the structure really holds them, for comparison with those derived from the
  // text.
  const auto *p = reinterpret_cast<const uint8_t *>(&guid);
  return Bytes(p, p + sizeof guid);
}

Bytes Range(const uint8_t *p, size_t size) { return Bytes(p, p + size); }

// What a walk of the list from its first HOB finds, read byte by byte.
struct Walked {
  uint16_t type;
  uint16_t length;
  uint32_t reserved;
  size_t offset;
};

std::vector<Walked> Walk(const uint8_t *list, size_t limit) {
  std::vector<Walked> hobs;
  size_t at = 0;
  // A HOB header is 8 bytes, so the walk stops when fewer than that remain below the limit.
  while (at + 8 <= limit) {
    const uint8_t *h = list + at;
    // The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more
    // by 24 would not fit in an int.
    Walked w{uint16_t(h[0] | h[1] << 8), uint16_t(h[2] | h[3] << 8),
             uint32_t(h[4] | h[5] << 8 | h[6] << 16 | uint32_t(h[7]) << 24), at};
    hobs.push_back(w);
    // The end HOB is added to the result before the walk stops. A zero length stops it too,
    // because the offset would no longer advance and the loop would not end.
    if (w.type == 0xFFFF || w.length == 0) break;
    at += w.length;
  }
  return hobs;
}

uint64_t Le(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  // Reads a little-endian number of up to 8 bytes. Widening to 64 bits comes first because the
  // shift can reach 56.
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

TEST(HobListTest, PublishedGuidsMatchTheirTextForms) {
  struct Case {
    const char *name;
    EFI_GUID guid;
    const char *text;
  };
  const Case cases[] = {
      {"HOB list", HobList::kHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {"NVRAM set-up HOB", kNvramHobGuid, "C0EC00FD-C2F8-4E47-90EF-9C8155285BEC"},
      {"firmware volume protocol", FirmwareVolume::kProtocolGuid, "220E73B6-6BDB-4413-8405-B974B108619A"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuidBytes(c.guid), GuidBytes(c.text));
  }
}

TEST(HobListTest, EmptyListsHoldTheEndHobOnly) {
  HobList bare(HobList::Handoff::Absent);
  // The end HOB by itself is type 0xFFFF, length 8 and a zero reserved field. It counts towards
  // Size() but not towards Count().
  EXPECT_EQ(Range(bare.Data(), bare.Size()), (Bytes{0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bare.Count(), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bare.Data()) % 8, 0u);

  HobList withHandoff;
  const auto hobs = Walk(withHandoff.Data(), withHandoff.Capacity());
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].type, 0x0001);
  EXPECT_EQ(hobs[0].length, 56);
  EXPECT_EQ(hobs[1].type, 0xFFFF);
  EXPECT_EQ(hobs[1].length, 8);
  EXPECT_EQ(withHandoff.Size(), 64u);
}

TEST(HobListTest, GuidHobIsLaidOutByteForByte) {
  HobList list(HobList::Handoff::Absent);
  const Bytes data = {0xA1, 0xB2, 0xC3};
  list.AddGuidHob(kOther, data);

  // Header 8, GUID 16 and data 3 make 27 bytes, rounded up to 32, which leaves five bytes of
  // padding.
  Bytes expected = {0x04, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};  // type 4, length 32
  const Bytes name = GuidBytes("01234567-89AB-CDEF-1032-547698BADCFE");
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0xA1, 0xB2, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00});  // data, zero padding
  expected.insert(expected.end(), {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(Range(list.Data(), list.Size()), expected);
  EXPECT_EQ(list.Data()[list.Size()], HobList::kFillByte) << "nothing is written past the end HOB";
}

TEST(HobListTest, GuidHobLengthsRoundUpToEightBytes) {
  struct Case {
    size_t dataSize;
    uint16_t length;
  };
  // The length is 24 plus the data, rounded up to a multiple of 8: 1 byte gives 25 and so 32, 9
  // bytes give 33 and so 40. The last row is the largest that fits, as 0xFFF8 is the highest
  // multiple of 8 in 16 bits.
  const Case cases[] = {{0, 24}, {1, 32}, {7, 32}, {8, 32}, {9, 40}, {28, 56}, {0xFFF8 - 24, 0xFFF8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dataSize);
    HobList list(HobList::Handoff::Present, 128 * 1024);
    const Bytes data(c.dataSize, 0x5A);
    list.AddGuidHob(kOther, data);
    const auto hobs = Walk(list.Data(), list.Capacity());
    ASSERT_EQ(hobs.size(), 3u);
    EXPECT_EQ(hobs[1].type, 0x0004);
    EXPECT_EQ(hobs[1].length, c.length);
    EXPECT_EQ(hobs[1].reserved, 0u);
    EXPECT_EQ(hobs[1].offset % 8, 0u);
    EXPECT_EQ(hobs[2].type, 0xFFFF);
    EXPECT_EQ(hobs[2].offset, hobs[1].offset + c.length);
    const uint8_t *hob = list.Data() + hobs[1].offset;
    EXPECT_EQ(Range(hob + 24, c.dataSize), data);
    EXPECT_EQ(Bytes(hob + 24 + c.dataSize, hob + c.length), Bytes(c.length - 24 - c.dataSize, 0x00));
  }
  HobList list;
  // One byte more than the largest row above makes 0xFFF9, which would round up to 0x10000.
  const Bytes tooLong(0xFFF8 - 24 + 1, 0);
  EXPECT_THROW(list.AddGuidHob(kOther, tooLong), std::length_error) << "HobLength is 16 bits";
}

TEST(HobListTest, WalkFindsEveryHobInOrderAtAStableAddress) {
  HobList list;
  // Kept to show that adding HOBs does not move the list; pointers into it stay valid while it
  // grows.
  uint8_t *const start = list.Data();
  const Bytes resource(40, 0x11);  // the body of a resource descriptor HOB
  list.AddHob(0x0003, resource)
      .AddGuidHob(kOther, Bytes{1, 2, 3, 4})
      .AddGuidHob(kNvramHobGuid, NvramHobData(1, 2, 3, 4))
      .AddGuidHob(kOther, Bytes(17, 9));
  EXPECT_EQ(list.Data(), start);

  const auto hobs = Walk(list.Data(), list.Capacity());
  struct Expected {
    uint16_t type, length;
  };
  // The resource HOB has no GUID, so its 40 bytes need just the 8-byte header: 48. The GUID HOBs
  // hold 4, 28 and 17 bytes of data, which with 24 more round up to 32, 56 and 48.
  const Expected expected[] = {{0x0001, 56}, {0x0003, 48}, {0x0004, 32}, {0x0004, 56}, {0x0004, 48}, {0xFFFF, 8}};
  ASSERT_EQ(hobs.size(), std::size(expected));
  ASSERT_EQ(list.Count(), std::size(expected) - 1);
  for (size_t i = 0; i < hobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hobs[i].type, expected[i].type);
    EXPECT_EQ(hobs[i].length, expected[i].length);
    if (i + 1 < hobs.size()) {
      EXPECT_EQ(list.Hob(i).data(), list.Data() + hobs[i].offset);
    }
  }
  EXPECT_EQ(hobs.back().offset + 8, list.Size());
  EXPECT_EQ(list.EndHob().data(), list.Data() + hobs.back().offset);
  EXPECT_EQ(Range(list.Data() + hobs[3].offset + 8, 16), GuidBytes(kNvramHobGuid));

  // The optional index counts matches of that GUID from zero, so 1 is the second kOther HOB, at
  // list position 4. Running out of matches gives an empty span, while Hob() throws for a bad
  // position.
  EXPECT_EQ(list.FindGuidHob(kOther).data(), list.Hob(2).data());
  EXPECT_EQ(list.FindGuidHob(kOther, 1).data(), list.Hob(4).data());
  EXPECT_TRUE(list.FindGuidHob(kOther, 2).empty());
  EXPECT_EQ(list.FindGuidHob(kNvramHobGuid).size(), 56u);
  EXPECT_THROW(list.Hob(5), std::out_of_range);
}

TEST(HobListTest, HandoffHobDescribesTheListAsItGrows) {
  HobList list(HobList::Handoff::Present, 4096, 0x11);
  const auto base = reinterpret_cast<uint64_t>(list.Data());
  const uint8_t *phit = list.Data();
  EXPECT_EQ(Le(phit + 8, 4), 0x0009u);  // version
  EXPECT_EQ(Le(phit + 12, 4), 0x11u);   // boot mode
  // The next three are the top and bottom of the memory described and the top of its free part,
  // all as absolute addresses.
  EXPECT_EQ(Le(phit + 16, 8), base + 4096);
  EXPECT_EQ(Le(phit + 24, 8), base);
  EXPECT_EQ(Le(phit + 32, 8), base + 4096);
  // The first pass checks the list as built, with the end HOB at offset 56 and free memory from
  // 64. The second adds a HOB of 24 + 100 bytes, rounded to 128, which moves them to 184 and 192.
  for (size_t dataSize : {0u, 100u}) {
    SCOPED_TRACE(dataSize);
    if (dataSize != 0) list.AddGuidHob(kOther, Bytes(dataSize, 0));
    const auto hobs = Walk(list.Data(), list.Capacity());
    EXPECT_EQ(Le(phit + 48, 8), base + hobs.back().offset) << "EfiEndOfHobList is the end HOB";
    EXPECT_EQ(Le(phit + 40, 8), base + hobs.back().offset + 8) << "free memory follows the list";
  }
}

TEST(HobListTest, NvramHobFieldsSitAtTheirOffsets) {
  HobList list;
  list.AddGuidHob(kNvramHobGuid, NvramHobData(0x1122334455667788, 0x99AABBCCDDEEFF00, 0x00020000, 0x80000001));
  EXPECT_EQ(NvramHobData(0, 0, 0, 0).size(), 28u);
  std::span<uint8_t> hob = list.FindGuidHob(kNvramHobGuid);
  ASSERT_EQ(hob.size(), 56u) << "24 + 28 bytes, rounded up";
  const uint8_t *h = hob.data();
  // The data starts 24 bytes into the HOB. The four zero bytes at 44 belong to the 28 bytes of
  // data, while those at 52 are the padding up to 56.
  EXPECT_EQ(Le(h + 24, 8), 0x1122334455667788u);
  EXPECT_EQ(Le(h + 32, 8), 0x99AABBCCDDEEFF00u);
  EXPECT_EQ(Le(h + 40, 4), 0x00020000u);
  EXPECT_EQ(Le(h + 44, 4), 0u);
  EXPECT_EQ(Le(h + 48, 4), 0x80000001u);
  EXPECT_EQ(Le(h + 52, 4), 0u);

  // The driver clears a flag in place, as a plain UINT32 store into the HOB it found.
  uint32_t flags;
  std::memcpy(&flags, hob.data() + 48, 4);
  flags &= ~0x1u;
  std::memcpy(hob.data() + 48, &flags, 4);
  // Looking the HOB up again shows the change, so the span refers to the list itself and not to a
  // copy. Clearing bit 0 turns 0x80000001 into 0x80000000.
  EXPECT_EQ(HobList::ReadU32(list.FindGuidHob(kNvramHobGuid), 48), 0x80000000u);
  EXPECT_EQ(HobList::ReadU64(hob, 24), 0x1122334455667788u);
  HobList::WriteU32(hob, 40, 0x1000);
  EXPECT_EQ(Le(h + 40, 4), 0x1000u);
  // Eight bytes from offset 52 would end at 60, past the 56-byte HOB.
  EXPECT_THROW(HobList::ReadU64(hob, 52), std::out_of_range);
}

TEST(HobListTest, CapacityBoundsTheList) {
  struct Case {
    HobList::Handoff handoff;
    size_t capacity;
  };
  // Twelve bytes could hold the 8-byte end HOB but are not a multiple of 8. With a handoff HOB the
  // minimum is 56 + 8 = 64, so 56 falls short.
  const Case refused[] = {{HobList::Handoff::Absent, 0}, {HobList::Handoff::Absent, 12},
                          {HobList::Handoff::Present, 56}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.capacity);
    EXPECT_THROW(HobList(c.handoff, c.capacity), std::invalid_argument);
  }

  // The end HOB takes 8 bytes and the HOB below 24 + 8 = 32, so even a HOB without data no longer
  // fits afterwards.
  HobList list(HobList::Handoff::Absent, 8 + 32);
  list.AddGuidHob(kOther, Bytes(8, 1));  // exactly fills it
  const Bytes before = Range(list.Data(), list.Size());
  EXPECT_THROW(list.AddGuidHob(kOther, {}), std::length_error);
  EXPECT_EQ(Range(list.Data(), list.Size()), before) << "a refused HOB leaves the list as it was";
  EXPECT_EQ(list.Count(), 1u);
}

TEST(HobListTest, PlatformPublishesTheListInTheConfigurationTable) {
  SimPlatform platform;
  const EFI_GUID unrelated = kOther;
  int table = 0;
  // This entry is there to show that installing and replacing a HOB list leaves other entries
  // alone.
  platform.AddConfigurationTable(unrelated, &table);

  auto lookup = [](const Bytes &guid) -> VOID * {
    for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
      if (GuidBytes(gST->ConfigurationTable[i].VendorGuid) == guid) return gST->ConfigurationTable[i].VendorTable;
    }
    return nullptr;
  };
  const Bytes hobListGuid = GuidBytes("7739F24C-93D7-11D4-9A3A-0090273FC14D");

  HobList first;
  platform.InstallHobList(first);
  EXPECT_EQ(gST->NumberOfTableEntries, 2u);
  // The entry points at the list's own storage, so a HobList has to stay alive for as long as the
  // table is used.
  EXPECT_EQ(lookup(hobListGuid), first.Data());

  HobList second(HobList::Handoff::Absent);
  platform.InstallHobList(second);
  EXPECT_EQ(gST->NumberOfTableEntries, 2u) << "a new list replaces the old entry";
  EXPECT_EQ(lookup(hobListGuid), second.Data());
  EXPECT_EQ(lookup(GuidBytes(unrelated)), &table);
  EXPECT_TRUE(platform.Memory().AllBootTimeFreed()) << "the list is not simulated memory";
}

}  // namespace
