// The certificate reader's working pool: one fixed block of runtime memory, obtained once at
// library start-up, from which the reader takes everything it builds. Memory is handed out in
// 128-byte units from the bottom of the data area upwards; block descriptors grow downwards from
// the top of the block. Blocks are reused whole, never split or merged; the caller empties the
// pool before and after each certificate, so no platform memory is needed while one is read,
// at boot time or at runtime.
#pragma once

#include "platform/uefi_types.h"

#define X509_POOL_SIZE 0x10000u
#define X509_POOL_UNIT 128u
#define X509_POOL_MAX_UNITS 255u

struct X509_POOL_DESCRIPTOR {
  UINT8 *Address;
  UINT8 Units;
  UINT8 InUse;
};

// The header at the start of the pool's block.
struct X509_POOL {
  UINT8 *DataStart;
  UINT64 DataSize;                  // the block less this header
  X509_POOL_DESCRIPTOR *Lowest;     // the lowest descriptor in use
  X509_POOL_DESCRIPTOR *TopSlot;    // the first descriptor, at the top of the block
  UINT8 *HighWater;                 // the end of the highest block ever handed out
};

struct X509_READER_STATE {
  // The pool the reader uses; null until library start-up created it.
  X509_POOL *Pool;
};

// The reader's part of the driver state.
extern X509_READER_STATE &gX509Reader;

// Allocates the pool's block from runtime pages and empties it. Returns the page allocator's
// status; without boot services EFI_UNSUPPORTED.
EFI_STATUS CreateX509Pool();
// Lays a pool out over Size bytes at Block (at least one unit beyond header and descriptor)
// and makes it the reader's pool; the simulation's tools and the tests use caller memory.
void InitX509Pool(VOID *Block, UINT64 Size);

// Zeroed memory of Size bytes (at most 255 units) from the pool, or null.
VOID *X509PoolAllocate(UINT64 Size);
// Zeroes the block at Address and marks it free; an address the pool did not hand out is ignored.
void X509PoolRelease(VOID *Address);
// Zeroes the data and descriptor areas and starts over with one free descriptor of 0 units.
void X509PoolEmpty();

// Converts the pool's pointer, every address its header and descriptors hold, with Convert
// (which leaves a pointer unchanged when it fails). Run at the virtual address change.
void ConvertX509Pool(void (*Convert)(VOID **Pointer));
