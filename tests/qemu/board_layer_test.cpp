// The QEMU board layer's portable parts on the host: the flash window's NOR semantics and range
// checks, the set-up HOB added to a copy of a HOB list (found by the driver's own HOB walk), and
// the driver image merged into a memory attributes table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "persistence/store_setup.h"
#include "platform/uefi_tables.h"
#include "qemu/board_interfaces.h"
#include "qemu/board_layout.h"
#include "qemu/flash_window.h"
#include "qemu/memory_attributes.h"
#include "qemu/setup_hob.h"
#include "store/le_bytes.h"

namespace {

// Exercises the board layer on ordinary host memory. The fixture attaches a heap buffer as the
// flash window, calls it through the FLASH_WINDOW_ACCESS table and looks at the buffer directly to
// see what really changed. The attached window outlives a single test object, so each test
// attaches its own buffer and detaches it before the buffer is freed. The HOB tests build a list
// by hand, measure it, copy it and search the copy. The attribute tests write descriptors, merge
// image regions into them and decode the result, then derive such regions from hand-made PE
// headers.
class FlashWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Aligning the buffer to a block makes offsets in it and absolute addresses agree on where
    // blocks begin, which the erase checks rely on. The size must be a multiple of the alignment.
    flash_ = static_cast<UINT8 *>(std::aligned_alloc(QEMU_FLASH_BLOCK_SIZE, QEMU_FLASH_SIZE));
    // Erased NOR flash reads as all ones, and programming can just clear bits, so a test must
    // start from 0xFF.
    std::memset(flash_, 0xFF, QEMU_FLASH_SIZE);
    AttachFlashWindow(Base(), QEMU_FLASH_SIZE);
  }
  void TearDown() override {
    // Detach first, so that the window never points at freed memory.
    AttachFlashWindow(0, 0);
    std::free(flash_);
  }
  UINT64 Base() const { return reinterpret_cast<UINTN>(flash_); }

  const FLASH_ACCESS_PROTOCOL &flash = FLASH_WINDOW_ACCESS;
  UINT8 *flash_ = nullptr;
};

TEST_F(FlashWindowTest, ProgrammingOnlyClearsBits) {
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  UINT8 first[2] = {0xF0, 0x3C};
  EXPECT_EQ(flash.Write(Base() + 0x100, 2, first), EFI_SUCCESS);
  UINT8 subset[2] = {0x30, 0x0C};
  EXPECT_EQ(flash.Write(Base() + 0x100, 2, subset), EFI_SUCCESS) << "clearing more bits is programming";
  // Programming ANDs new data into the old. The first byte goes 0xF0, then 0x30, and 0x30 & 0x0F
  // leaves 0x00 instead of the 0x0F asked for, hence the error. The second stays 0x0C. A failed
  // write may therefore still have changed the flash.
  UINT8 setBits[2] = {0x0F, 0x0C};
  EXPECT_EQ(flash.Write(Base() + 0x100, 2, setBits), EFI_DEVICE_ERROR) << "a cleared bit cannot be set again";
  EXPECT_EQ(flash_[0x100], 0x00) << "the bits that could be cleared were";
  EXPECT_EQ(flash_[0x101], 0x0C);
  UINT8 back[2] = {};
  EXPECT_EQ(flash.Read(Base() + 0x100, 2, back), EFI_SUCCESS);
  EXPECT_EQ(back[0], 0x00);
  EXPECT_EQ(back[1], 0x0C);
}

TEST_F(FlashWindowTest, EraseSetsEveryTouchedBlockAndNothingElse) {
  // Starting from zeros makes each erased byte visible, including one erased by mistake in a
  // neighbouring block.
  std::memset(flash_, 0x00, QEMU_FLASH_SIZE);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  // The range 0x1010 to 0x102F lies inside one 0x1000-byte block, and the whole block is erased,
  // not just the 0x20 bytes named.
  EXPECT_EQ(flash.Erase(Base() + 0x1010, 0x20), EFI_SUCCESS);
  for (UINT32 i = 0x1000; i < 0x2000; ++i) ASSERT_EQ(flash_[i], 0xFF) << "offset " << i;
  EXPECT_EQ(flash_[0x0FFF], 0x00);
  EXPECT_EQ(flash_[0x2000], 0x00);
  // Two bytes from 0x2FFF touch 0x2FFF and 0x3000, so both blocks, 0x2000 to 0x3FFF, are erased.
  EXPECT_EQ(flash.Erase(Base() + 0x2FFF, 2), EFI_SUCCESS) << "a range across a block boundary";
  EXPECT_EQ(flash_[0x2000], 0xFF);
  EXPECT_EQ(flash_[0x3FFF], 0xFF);
  EXPECT_EQ(flash_[0x4000], 0x00);
}

TEST_F(FlashWindowTest, ChangesNeedWritesEnabled) {
  UINT8 zero = 0;
  // The tests above leave writes enabled. When all run in one process, this holds because a newly
  // attached window starts write-protected.
  EXPECT_EQ(flash.Write(Base(), 1, &zero), EFI_WRITE_PROTECTED);
  EXPECT_EQ(flash.Erase(Base(), 1), EFI_WRITE_PROTECTED);
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  ASSERT_EQ(flash.DisableWrites(), EFI_SUCCESS);
  EXPECT_EQ(flash.Write(Base(), 1, &zero), EFI_WRITE_PROTECTED);
  EXPECT_EQ(flash_[0], 0xFF);
  AttachFlashWindow(0, 0);
  EXPECT_EQ(flash.EnableWrites(), EFI_NOT_READY) << "no window, no writes";
}

TEST_F(FlashWindowTest, RangesOutsideTheWindowAreRefused) {
  // With writes enabled, a refusal below can come from the range check and not from write
  // protection.
  ASSERT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  struct Case {
    const char *name;
    UINT64 address;
    UINT64 size;
  };
  const Case cases[] = {
      {"below the window", Base() - 1, 2},
      {"across the end", Base() + QEMU_FLASH_SIZE - 1, 2},
      {"past the end", Base() + QEMU_FLASH_SIZE, 1},
      {"a size that wraps", Base() + 1, ~0ull},
  };
  // Four bytes are enough even for the huge size, since a refused range must not touch the buffer.
  UINT8 buffer[4] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flash.Read(c.address, c.size, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash.Write(c.address, c.size, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash.Erase(c.address, c.size), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(flash_[0], 0xFF);
  EXPECT_EQ(flash_[QEMU_FLASH_SIZE - 1], 0xFF);
  EXPECT_EQ(flash.Read(Base() + QEMU_FLASH_SIZE - 4, 4, buffer), EFI_SUCCESS) << "the last bytes are inside";
}

// A HOB list as the firmware hands it over: the hand-off table, one GUID HOB, the end.
std::vector<UINT8> FirmwareHobList() {
  // The lengths are 56 for the hand-off table, 32 for the GUID HOB (8 header, 16 GUID, 8 data) and
  // 8 for the end HOB. Each HOB has its type at offset 0 and its length at offset 2.
  std::vector<UINT8> list(56 + 32 + 8, 0);
  WriteU16(list.data(), 0x0001);
  WriteU16(list.data() + 2, 56);
  WriteU16(list.data() + 56, EFI_HOB_TYPE_GUID_EXTENSION);
  WriteU16(list.data() + 58, 32);
  // A filler GUID that differs from NVRAM_HOB_GUID, so the search has to step over this HOB.
  std::memset(list.data() + 64, 0xA5, 16);
  WriteU16(list.data() + 88, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteU16(list.data() + 90, 8);
  return list;
}

TEST(SetupHobTest, CopyCarriesTheSetupHobWhereTheDriverLooks) {
  const std::vector<UINT8> list = FirmwareHobList();
  const UINTN size = HobListSize(list.data(), list.size());
  ASSERT_EQ(size, list.size());
  // The old end HOB is already counted in size, so adding the set-up HOB's length is enough. The
  // 0xCC fill exposes bytes the copy fails to write.
  std::vector<UINT8> copy(size + SETUP_HOB_LENGTH, 0xCC);
  const SETUP_HOB_FIELDS fields = {0xE000000000ull, 0xE000020000ull, 0x20000, 0x4};
  BuildHobListWithSetupHob(list.data(), size, &fields, copy.data());

  // The comparison stops at 48 because the hand-off table's end-of-list address sits in bytes 48
  // to 55 and has to change in the copy.
  EXPECT_EQ(std::memcmp(copy.data(), list.data(), 48), 0) << "the firmware's HOBs come first";
  EXPECT_EQ(std::memcmp(copy.data() + 56, list.data() + 56, size - 8 - 56), 0);
  UINT8 *hob = copy.data();
  ASSERT_EQ(FindGuidHob(&NVRAM_HOB_GUID, &hob), EFI_SUCCESS);
  // The new HOB takes the place of the old end HOB, at offset 88 of the 96-byte list, and a new
  // end HOB follows it.
  EXPECT_EQ(hob, copy.data() + size - 8);
  EXPECT_EQ(ReadU64(hob + NVRAM_HOB_OFFSET_MAIN_AREA), fields.MainArea);
  EXPECT_EQ(ReadU64(hob + NVRAM_HOB_OFFSET_BACKUP_AREA), fields.BackupArea);
  EXPECT_EQ(ReadU32(hob + NVRAM_HOB_OFFSET_AREA_SIZE), fields.AreaSize);
  EXPECT_EQ(ReadU32(hob + NVRAM_HOB_OFFSET_FLAGS), fields.NvramFlags);
  EXPECT_EQ(HobListSize(copy.data(), copy.size()), copy.size()) << "the copy ends with an end HOB";
  EXPECT_EQ(ReadU64(copy.data() + 48), reinterpret_cast<UINTN>(copy.data() + copy.size() - 8))
      << "the hand-off table points at the copy's end";
  // hob still points at the HOB just found, so the search carries on behind it; the copy holds
  // exactly one.
  EXPECT_EQ(FindGuidHob(&NVRAM_HOB_GUID, &hob), EFI_NOT_FOUND);
}

TEST(SetupHobTest, ListWithoutAnEndIsNotCopied) {
  std::vector<UINT8> list = FirmwareHobList();
  // Offset 58 is the GUID HOB's length field. A walk that trusted a length below the 8-byte header
  // would land inside the same HOB.
  WriteU16(list.data() + 58, 4);  // a HOB shorter than its header
  EXPECT_EQ(HobListSize(list.data(), list.size()), 0u);
  list = FirmwareHobList();
  EXPECT_EQ(HobListSize(list.data(), list.size() - 8), 0u) << "the end lies past the size allowed";
}

constexpr UINTN kDesc = 48;  // a descriptor size larger than the structure, as firmware uses

// Appends one descriptor and raises the count at offset 4 of the header. The pointer is taken
// after the resize, which may move the storage. The virtual start at offset 16 stays zero.
void PutEntry(std::vector<UINT8> &table, UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute) {
  const UINT32 n = ReadU32(table.data() + 4);
  table.resize(MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + (n + 1) * kDesc, 0);
  UINT8 *d = table.data() + MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + n * kDesc;
  WriteU32(d, type);
  WriteU64(d + 8, start);
  WriteU64(d + 24, pages);
  WriteU64(d + 32, attribute);
  WriteU32(table.data() + 4, n + 1);
}

struct Entry {
  UINT32 type;
  UINT64 start, pages, attribute;
};

std::vector<Entry> Entries(const UINT8 *table) {
  std::vector<Entry> out;
  for (UINT32 i = 0; i < ReadU32(table + 4); ++i) {
    // The step comes from the descriptor size in the table's header, at offset 8, not from the
    // structure's own size, which is smaller.
    const UINT8 *d = table + MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + i * ReadU32(table + 8);
    out.push_back({ReadU32(d), ReadU64(d + 8), ReadU64(d + 24), ReadU64(d + 32)});
  }
  return out;
}

TEST(MemoryAttributesTest, ImageRegionsReplaceWhatTheTableSaidOfThem) {
  constexpr UINT64 kRt = EFI_MEMORY_RUNTIME;
  std::vector<UINT8> table(MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE, 0);
  WriteU32(table.data(), 1);
  WriteU32(table.data() + 8, kDesc);
  // The highest range goes in first while the expected result is in ascending order, so the merge
  // has to sort as well.
  PutEntry(table, EfiRuntimeServicesData, 0x9000, 2, kRt | EFI_MEMORY_XP);
  PutEntry(table, EfiRuntimeServicesCode, 0x1000, 2, kRt | EFI_MEMORY_RO);
  // Covers 0x3000 to 0x8FFF. The image takes 0x4000 to 0x7FFF out of it, which leaves one page at
  // 0x3000 and one at 0x8000, both with the old attributes.
  PutEntry(table, EfiRuntimeServicesCode, 0x3000, 6, kRt | EFI_MEMORY_XP);  // around the image
  const IMAGE_REGION regions[] = {{0x4000, 1, kRt | EFI_MEMORY_RO | EFI_MEMORY_XP},
                                  {0x5000, 2, kRt | EFI_MEMORY_RO},
                                  {0x7000, 1, kRt | EFI_MEMORY_XP}};
  std::vector<UINT8> out(4096, 0xEE);
  UINTN written = 0;
  ASSERT_EQ(MergeImageIntoAttributesTable(table.data(), regions, 3, out.data(), out.size(), &written), EFI_SUCCESS);
  EXPECT_EQ(written, AttributesTableSize(out.data()));
  const std::vector<Entry> got = Entries(out.data());
  const std::vector<Entry> want = {
      {EfiRuntimeServicesCode, 0x1000, 2, kRt | EFI_MEMORY_RO},
      {EfiRuntimeServicesCode, 0x3000, 1, kRt | EFI_MEMORY_XP},
      {EfiRuntimeServicesCode, 0x4000, 1, kRt | EFI_MEMORY_RO | EFI_MEMORY_XP},
      {EfiRuntimeServicesCode, 0x5000, 2, kRt | EFI_MEMORY_RO},
      {EfiRuntimeServicesCode, 0x7000, 1, kRt | EFI_MEMORY_XP},
      {EfiRuntimeServicesCode, 0x8000, 1, kRt | EFI_MEMORY_XP},
      {EfiRuntimeServicesData, 0x9000, 2, kRt | EFI_MEMORY_XP},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].pages, want[i].pages);
    EXPECT_EQ(got[i].attribute, want[i].attribute);
  }
  EXPECT_EQ(ReadU32(out.data()), 1u) << "the header is kept";
  // Seven entries need 280 bytes even at the bare structure's 40 bytes each, so 200 cannot hold
  // them.
  EXPECT_EQ(MergeImageIntoAttributesTable(table.data(), regions, 3, out.data(), 200, &written), EFI_BUFFER_TOO_SMALL);
}

// The headers of a PE32+ image with a code and a data section, as lld-link lays them out.
std::vector<UINT8> PeImage(UINT32 textVa, UINT32 dataVa, UINT32 imageSize) {
  std::vector<UINT8> image(imageSize, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // The DOS header's field at 0x3C gives the offset of the PE signature; the COFF header follows 4
  // bytes after that.
  WriteU32(image.data() + 0x3C, 0x80);
  WriteU32(image.data() + 0x80, 0x00004550);
  UINT8 *coff = image.data() + 0x84;
  WriteU16(coff, 0x8664);
  WriteU16(coff + 2, 2);
  WriteU16(coff + 16, 0xF0);
  WriteU16(coff + 20, 0x20B);
  // The section table starts behind the 20-byte COFF header and the optional header, whose size
  // was written above as 0xF0. Each section header takes 40 bytes, with the virtual address at 12
  // and the characteristics at 36.
  UINT8 *sections = coff + 20 + 0xF0;
  // The section sizes stay zero, so a region's length has to come from where the next section or
  // the image ends.
  WriteU32(sections + 12, textVa);
  WriteU32(sections + 36, 0x60000020);  // code, execute, read
  WriteU32(sections + 40 + 12, dataVa);
  WriteU32(sections + 40 + 36, 0xC0000040);  // initialised data, read, write
  return image;
}

TEST(MemoryAttributesTest, RegionsOfAPeImage) {
  std::vector<UINT8> image = PeImage(0x1000, 0x3000, 0x4800);
  IMAGE_REGION regions[MAX_IMAGE_REGIONS] = {};
  // Three regions come from two sections, because the headers form one of their own: 0 to 0xFFF is
  // one page, 0x1000 to 0x2FFF two, and 0x3000 to 0x47FF is 0x1800 bytes, rounded up to two.
  ASSERT_EQ(ReadImageRegions(image.data(), image.size(), regions, MAX_IMAGE_REGIONS), 3u);
  const UINT64 base = reinterpret_cast<UINTN>(image.data());
  EXPECT_EQ(regions[0].Start, base);
  EXPECT_EQ(regions[0].Pages, 1u);
  EXPECT_EQ(regions[0].Attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP);
  EXPECT_EQ(regions[1].Start, base + 0x1000);
  EXPECT_EQ(regions[1].Pages, 2u);
  EXPECT_EQ(regions[1].Attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_RO) << "code is executable";
  EXPECT_EQ(regions[2].Start, base + 0x3000);
  EXPECT_EQ(regions[2].Pages, 2u) << "the last section runs to the end of the image, in whole pages";
  EXPECT_EQ(regions[2].Attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_XP);

  // With data at 0x2800 the page at 0x2000 would hold code and data, which need different
  // attributes, so the image yields no regions at all.
  image = PeImage(0x1000, 0x2800, 0x4800);
  EXPECT_EQ(ReadImageRegions(image.data(), image.size(), regions, MAX_IMAGE_REGIONS), 0u)
      << "a section off a page boundary";
  image[0x80] = 'X';
  EXPECT_EQ(ReadImageRegions(image.data(), image.size(), regions, MAX_IMAGE_REGIONS), 0u) << "no PE signature";
}

}  // namespace
