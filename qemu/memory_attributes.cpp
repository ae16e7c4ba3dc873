/*
 * Splits a loaded PE32+ image into page ranges with memory attributes, and rebuilds a memory
 * attributes table around them. ReadImageRegions fills the region array from the section headers;
 * MergeImageIntoAttributesTable takes that array, trims the old entries back from the image's
 * range, appends one entry per region and sorts the result. The regions must ascend without gaps,
 * as ReadImageRegions produces them, because the merge takes the image's range from the first and
 * last alone. Neither function allocates: callers supply the array and the output buffer.
 */
#include "qemu/memory_attributes.h"

#include <string.h>

#include "platform/uefi_tables.h"
#include "qemu/board_interfaces.h"
#include "store/le_bytes.h"

namespace {

constexpr UINT32 kPeSignature = 0x00004550;  // "PE\0\0"
constexpr UINT16 kPe32PlusMagic = 0x20B;
constexpr UINT32 kSectionHeaderSize = 40;
constexpr UINT32 kScnMemExecute = 0x20000000;
constexpr UINT32 kScnMemWrite = 0x80000000;

// Descriptor fields, as the UEFI memory descriptor lays them out.
constexpr UINTN kDescType = 0;
constexpr UINTN kDescPhysicalStart = 8;
constexpr UINTN kDescVirtualStart = 16;
constexpr UINTN kDescPages = 24;
constexpr UINTN kDescAttribute = 32;
constexpr UINTN kDescMinSize = 40;
// Sizes the Held buffer of the sort, so accepting a larger descriptor means raising this.
constexpr UINTN kDescMaxSize = 64;

UINT64 PagesFor(UINT64 Bytes) { return (Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

UINT64 Attributes(UINT32 Characteristics) {
  // Execute is tested first, so a section both executable and writable comes out read-only and
  // executable.
  if ((Characteristics & kScnMemExecute) != 0) return EFI_MEMORY_RUNTIME | EFI_MEMORY_RO;
  if ((Characteristics & kScnMemWrite) == 0) return EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP;
  return EFI_MEMORY_RUNTIME | EFI_MEMORY_XP;
}

void WriteDescriptor(UINT8 *D, UINTN Size, UINT32 Type, UINT64 Start, UINT64 Pages, UINT64 Attribute) {
  // Clears the whole stride, since a descriptor may be longer than the 40 bytes written below.
  memset(D, 0, Size);
  WriteU32(D + kDescType, Type);
  WriteU64(D + kDescPhysicalStart, Start);
  WriteU64(D + kDescVirtualStart, 0);
  WriteU64(D + kDescPages, Pages);
  WriteU64(D + kDescAttribute, Attribute);
}

}  // namespace

UINT32 ReadImageRegions(const UINT8 *Image, UINT64 ImageSize, IMAGE_REGION *Regions, UINT32 MaxRegions) {
  if (ImageSize < 0x40 || Image[0] != 'M' || Image[1] != 'Z') return 0;
  const UINT32 PeOffset = ReadU32(Image + 0x3C);
  // 24 is the signature plus the 20-byte COFF header; ImageSize is at least 0x40 here, so the
  // subtraction cannot wrap.
  if (PeOffset > ImageSize - 24 || ReadU32(Image + PeOffset) != kPeSignature) return 0;
  const UINT8 *Coff = Image + PeOffset + 4;
  const UINT16 Sections = ReadU16(Coff + 2);
  const UINT16 OptionalSize = ReadU16(Coff + 16);
  const UINT8 *Optional = Coff + 20;
  if (OptionalSize < 2 || ReadU16(Optional) != kPe32PlusMagic) return 0;
  const UINT8 *Table = Optional + OptionalSize;
  if (Sections == 0 || Sections + 1u > MaxRegions ||
      static_cast<UINT64>(Table - Image) + Sections * kSectionHeaderSize > ImageSize) {
    return 0;
  }
  const UINT64 Base = reinterpret_cast<UINTN>(Image);
  const UINT64 End = PagesFor(ImageSize) * EFI_PAGE_SIZE;
  UINT64 Previous = 0;
  UINT64 PreviousAttribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP;  // the headers
  UINT32 Count = 0;
  // Each pass closes the region begun at Previous, so the loop runs once more than there are
  // sections, with End as the final border. Sections at 0x1000 and 0x3000 in an image of 0x4800
  // bytes give regions of 1, 2 and 2 pages.
  for (UINT32 I = 0; I <= Sections; ++I) {
    const UINT64 Next = I < Sections ? ReadU32(Table + I * kSectionHeaderSize + 12) : End;
    // Rejects sections out of order or at the same address, and a first section at 0. Regions may
    // be partly filled by then, so callers must go by the returned count.
    if (Next % EFI_PAGE_SIZE != 0 || Next <= Previous || Next > End) return 0;
    Regions[Count++] = {Base + Previous, (Next - Previous) / EFI_PAGE_SIZE, PreviousAttribute};
    Previous = Next;
    if (I < Sections) PreviousAttribute = Attributes(ReadU32(Table + I * kSectionHeaderSize + 36));
  }
  return Count;
}

UINTN AttributesTableSize(const UINT8 *Table) {
  return MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + static_cast<UINTN>(ReadU32(Table + 4)) * ReadU32(Table + 8);
}

EFI_STATUS MergeImageIntoAttributesTable(const UINT8 *Table, const IMAGE_REGION *Regions, UINT32 RegionCount,
                                         UINT8 *Out, UINTN OutSize, UINTN *Written) {
  const UINT32 Entries = ReadU32(Table + 4);
  const UINTN DescSize = ReadU32(Table + 8);
  if (DescSize < kDescMinSize || DescSize > kDescMaxSize || RegionCount == 0) return EFI_UNSUPPORTED;
  const UINT64 ImageStart = Regions[0].Start;
  const UINT64 ImageEnd = Regions[RegionCount - 1].Start + Regions[RegionCount - 1].Pages * EFI_PAGE_SIZE;
  // Each old entry yields at most two pieces.
  if (OutSize < MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + (2 * static_cast<UINTN>(Entries) + RegionCount) * DescSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Out, Table, MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE);
  UINT8 *Next = Out + MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE;
  UINT32 Count = 0;
  for (UINT32 I = 0; I < Entries; ++I) {
    const UINT8 *D = Table + MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + I * DescSize;
    const UINT32 Type = ReadU32(D + kDescType);
    const UINT64 Start = ReadU64(D + kDescPhysicalStart);
    const UINT64 End = Start + ReadU64(D + kDescPages) * EFI_PAGE_SIZE;
    const UINT64 Attribute = ReadU64(D + kDescAttribute);
    // Entries that merely touch the image's range count as outside it and are copied byte for
    // byte.
    if (End <= ImageStart || Start >= ImageEnd) {
      memcpy(Next, D, DescSize);
      Next += DescSize;
      ++Count;
      continue;
    }
    // With the image at 0x5000 to 0x8000, an entry from 0x4000 to 0xA000 leaves one page at 0x4000
    // and two at 0x8000; an entry wholly inside leaves nothing.
    if (Start < ImageStart) {
      WriteDescriptor(Next, DescSize, Type, Start, (ImageStart - Start) / EFI_PAGE_SIZE, Attribute);
      Next += DescSize;
      ++Count;
    }
    if (End > ImageEnd) {
      WriteDescriptor(Next, DescSize, Type, ImageEnd, (End - ImageEnd) / EFI_PAGE_SIZE, Attribute);
      Next += DescSize;
      ++Count;
    }
  }
  for (UINT32 I = 0; I < RegionCount; ++I) {
    WriteDescriptor(Next, DescSize, EfiRuntimeServicesCode, Regions[I].Start, Regions[I].Pages, Regions[I].Attribute);
    Next += DescSize;
    ++Count;
  }
  // Address order, by insertion: the table has a few dozen entries.
  UINT8 *First = Out + MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE;
  UINT8 Held[kDescMaxSize];
  for (UINT32 I = 1; I < Count; ++I) {
    memcpy(Held, First + I * DescSize, DescSize);
    const UINT64 Key = ReadU64(Held + kDescPhysicalStart);
    UINT32 J = I;
    while (J > 0 && ReadU64(First + (J - 1) * DescSize + kDescPhysicalStart) > Key) {
      memcpy(First + J * DescSize, First + (J - 1) * DescSize, DescSize);
      --J;
    }
    memcpy(First + J * DescSize, Held, DescSize);
  }
  // The copied header still holds the old entry count; its version and descriptor size carry over
  // unchanged.
  WriteU32(Out + 4, Count);
  *Written = MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + Count * DescSize;
  return EFI_SUCCESS;
}
