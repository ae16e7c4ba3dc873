/*
 * Hands out zeroed blocks from one fixed area, which gX509Reader.Pool points to. Blocks grow up
 * from DataStart while their descriptors grow down from TopSlot, and the pool is full when the two
 * would meet. Lowest is the newest descriptor, so its block is also the highest one and the next
 * new block starts at its end. InitX509Pool must run first; until then allocation returns null and
 * the other operations do nothing.
 */
#include "secureboot/x509_pool.h"

#include <string.h>

#include "platform/platform_services.h"

namespace {

UINT8 *BlockEnd(const X509_POOL_DESCRIPTOR *D) { return D->Address + static_cast<UINT64>(D->Units) * X509_POOL_UNIT; }

// The lowest address the descriptor area may reach down to.
UINT8 *DescriptorFloor(const X509_POOL *Pool) { return reinterpret_cast<UINT8 *>(Pool->Lowest); }

}  // namespace

void InitX509Pool(VOID *Block, UINT64 Size) {
  auto *Pool = static_cast<X509_POOL *>(Block);
  UINT8 *Base = static_cast<UINT8 *>(Block);
  Pool->DataStart = Base + sizeof(X509_POOL);
  Pool->DataSize = Size - sizeof(X509_POOL);
  UINT64 Slots = Pool->DataSize / sizeof(X509_POOL_DESCRIPTOR);
  Pool->TopSlot = reinterpret_cast<X509_POOL_DESCRIPTOR *>(Pool->DataStart) + (Slots - 1);
  // Must be set before X509PoolEmpty, which finds the pool through it and writes the first
  // descriptor.
  gX509Reader.Pool = Pool;
  X509PoolEmpty();
}

EFI_STATUS CreateX509Pool() {
  if (gBS == nullptr || gBS->AllocatePages == nullptr) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status =
      gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(X509_POOL_SIZE), &Address);
  if (EFI_ERROR(Status)) return Status;
  InitX509Pool(reinterpret_cast<VOID *>(static_cast<UINTN>(Address)), X509_POOL_SIZE);
  return EFI_SUCCESS;
}

void X509PoolEmpty() {
  X509_POOL *Pool = gX509Reader.Pool;
  if (Pool == nullptr) return;
  // Clears the descriptors too, since they lie in the same area. One free descriptor of zero units
  // remains as a placeholder at TopSlot.
  memset(Pool->DataStart, 0, Pool->DataSize);
  Pool->Lowest = Pool->TopSlot;
  Pool->Lowest->Address = Pool->DataStart;
  Pool->Lowest->Units = 0;
  Pool->Lowest->InUse = 0;
  Pool->HighWater = Pool->DataStart;
}

VOID *X509PoolAllocate(UINT64 Size) {
  X509_POOL *Pool = gX509Reader.Pool;
  if (Pool == nullptr || Size == 0) return nullptr;
  UINT64 Units = (Size + X509_POOL_UNIT - 1) / X509_POOL_UNIT;
  if (Units > X509_POOL_MAX_UNITS) return nullptr;
  // The first free block that is large enough is reused whole, without splitting, so it may exceed
  // the request.
  for (X509_POOL_DESCRIPTOR *D = Pool->Lowest; D <= Pool->TopSlot; ++D) {
    if (!D->InUse && D->Units >= Units) {
      D->InUse = 1;
      memset(D->Address, 0, static_cast<UINT64>(D->Units) * X509_POOL_UNIT);
      return D->Address;
    }
  }
  X509_POOL_DESCRIPTOR *Lowest = Pool->Lowest;
  UINT8 *Start = BlockEnd(Lowest);
  // The first allocation after emptying fills the placeholder; later ones add a descriptor below
  // Lowest.
  bool TakeOver = Lowest == Pool->TopSlot && Lowest->Units == 0 && !Lowest->InUse;
  X509_POOL_DESCRIPTOR *D = TakeOver ? Lowest : Lowest - 1;
  UINT8 *Floor = TakeOver ? DescriptorFloor(Pool) : reinterpret_cast<UINT8 *>(D);
  // Start is compared with Floor before the subtraction, which would otherwise wrap.
  if (reinterpret_cast<UINT8 *>(D) < Pool->DataStart || Start > Floor ||
      Units * X509_POOL_UNIT > static_cast<UINT64>(Floor - Start)) {
    return nullptr;
  }
  D->Address = Start;
  // Units is narrowed to a byte, so X509_POOL_MAX_UNITS must not exceed 255.
  D->Units = static_cast<UINT8>(Units);
  D->InUse = 1;
  Pool->Lowest = D;
  if (BlockEnd(D) > Pool->HighWater) Pool->HighWater = BlockEnd(D);
  memset(Start, 0, Units * X509_POOL_UNIT);
  return Start;
}

void X509PoolRelease(VOID *Address) {
  X509_POOL *Pool = gX509Reader.Pool;
  if (Pool == nullptr || Address == nullptr) return;
  for (X509_POOL_DESCRIPTOR *D = Pool->Lowest; D <= Pool->TopSlot; ++D) {
    if (D->InUse && D->Address == Address) {
      // The descriptor stays with its address and size for reuse; neighbouring free blocks are not
      // merged.
      D->InUse = 0;
      memset(D->Address, 0, static_cast<UINT64>(D->Units) * X509_POOL_UNIT);
      return;
    }
  }
}

void ConvertX509Pool(void (*Convert)(VOID **Pointer)) {
  X509_POOL *Pool = gX509Reader.Pool;
  if (Pool == nullptr) return;
  // Descriptors are converted before Lowest and TopSlot, because the loop still walks by the old
  // addresses.
  for (X509_POOL_DESCRIPTOR *D = Pool->Lowest; D <= Pool->TopSlot; ++D) {
    Convert(reinterpret_cast<VOID **>(&D->Address));
  }
  Convert(reinterpret_cast<VOID **>(&Pool->DataStart));
  Convert(reinterpret_cast<VOID **>(&Pool->Lowest));
  Convert(reinterpret_cast<VOID **>(&Pool->TopSlot));
  Convert(reinterpret_cast<VOID **>(&Pool->HighWater));
  VOID *Self = Pool;
  Convert(&Self);
  gX509Reader.Pool = static_cast<X509_POOL *>(Self);
}
