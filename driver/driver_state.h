// The driver state: everything the driver keeps between calls, in one object. Each subsystem owns
// one structure of it, declared in its own header together with the reference it reaches its part
// through (gStoreTable, gFlags, gForwarding, ...); the references are bound to the members below
// when the image is loaded. Tests and tools reach the state through gDriverState.
//
// Not in it: the service-table pointers gImageHandle, gST, gBS, gRT (the usual UEFI globals, reset
// with the state), the hardware binding gHardware (the platform's, like the service tables) and
// the constant tables (hook lists, rule tables, the interfaces' operations).
#pragma once

#include "board/board_data_hooks.h"
#include "board/gpnv_area.h"
#include "driver/critical_section.h"
#include "driver/library_startup.h"
#include "driver/monotonic_counter.h"
#include "driver/smm_forwarding.h"
#include "flash/spi_flash_state.h"
#include "persistence/defaults_store.h"
#include "persistence/flash_store_interface.h"
#include "persistence/scratch_pool.h"
#include "persistence/store_copy.h"
#include "platform/driver_flags.h"
#include "platform/status_code.h"
#include "secureboot/key_verification.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/x509_pool.h"
#include "services/variable_lock.h"
#include "store/name_cache.h"
#include "store/store_info.h"

struct DRIVER_STATE {
  // platform/
  DRIVER_FLAGS Flags;
  STATUS_CODE_STATE StatusCode;
  // store/
  VAR_STORE_TABLE StoreTable;
  LOOKUP_CACHE_STATE LookupCache;
  // persistence/
  SCRATCH_POOL ScratchPool;
  STORE_COPY_STATE StoreCopy;
  DEFAULTS_STATE Defaults;
  FLASH_STORE_INTERFACE FlashStore;
  // services/, secureboot/
  LOCK_LIST_STATE LockList;
  SECURE_BOOT_STATE SecureBoot;
  X509_READER_STATE X509Reader;
  AUTH_WRITE_STATE AuthWrite;
  // flash/, board/
  SPI_FLASH_STATE SpiFlash;
  GPNV_STATE Gpnv;
  BOARD_DATA_STATE BoardData;
  // driver/
  LIBRARY_STATE Library;
  GUARD_STATE Guard;
  MONOTONIC_COUNTER_STATE Counter;
  FORWARDING_STATE Forwarding;
};

extern DRIVER_STATE gDriverState;

// Returns the driver to what the image holds when it is loaded, so that one process can start the
// driver afresh (the simulation and the tests do so): the state cleared in one assignment, the
// service-table pointers cleared, the constant tables the driver hands out set up again.
void ResetDriverState();

// The virtual address change of the driver's own pointers: every pointer of the state that is
// followed at runtime, each store's interface converting its own first; enumeration cursors are
// cleared. Runs in the driver's handler, before the library converts the service tables.
void ConvertDriverState();
// The library's part of the change, after the driver's handler: the system table, the runtime
// services table, the status code protocol, and last the library's copy of the runtime services
// table pointer, through which Convert is called.
void ConvertLibraryState();
