// The driver image in the firmware's memory attributes table. The operating system maps runtime
// images as that table says; the table is made before the shell loads this driver, so the board
// adds the image's sections to it at ExitBootServices: code read-only and executable, everything
// else not executable.
#pragma once

#include "platform/uefi_types.h"

// One page range of the image with the memory attributes it wants (EFI_MEMORY_RUNTIME included).
struct IMAGE_REGION {
  UINT64 Start;
  UINT64 Pages;
  UINT64 Attribute;
};

#define MAX_IMAGE_REGIONS 16u

// The regions of the PE32+ image loaded at Image (ImageSize bytes): the headers, then each
// section up to the next one, the last up to the end of the image. Returns their number, or 0
// when the headers are not those of a PE32+ image with sections on page boundaries.
UINT32 ReadImageRegions(const UINT8 *Image, UINT64 ImageSize, IMAGE_REGION *Regions, UINT32 MaxRegions);

// Writes into Out (OutSize bytes) the memory attributes table Table with every entry that
// overlaps [ImageStart, ImageEnd) cut back to the part outside it, and one EfiRuntimeServicesCode
// entry per region, all in address order. Sets *Written to the bytes used. EFI_BUFFER_TOO_SMALL
// when Out is too small; EFI_UNSUPPORTED for a descriptor size this code does not know.
EFI_STATUS MergeImageIntoAttributesTable(const UINT8 *Table, const IMAGE_REGION *Regions, UINT32 RegionCount,
                                         UINT8 *Out, UINTN OutSize, UINTN *Written);

// Bytes of a table, from its header.
UINTN AttributesTableSize(const UINT8 *Table);
