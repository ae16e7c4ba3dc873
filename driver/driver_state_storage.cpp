// The driver state object, and the references through which each subsystem reaches its part. It is
// built into a library of its own that the lowest layer links, so that every layer finds these
// symbols below itself; it holds data only and calls nothing.
#include "driver/driver_state.h"

constinit DRIVER_STATE gDriverState = {};

DRIVER_FLAGS &gFlags = gDriverState.Flags;
STATUS_CODE_STATE &gStatusCode = gDriverState.StatusCode;
VAR_STORE_TABLE &gStoreTable = gDriverState.StoreTable;
LOOKUP_CACHE_STATE &gLookupCache = gDriverState.LookupCache;
SCRATCH_POOL &gScratchPool = gDriverState.ScratchPool;
STORE_COPY_STATE &gStoreCopy = gDriverState.StoreCopy;
DEFAULTS_STATE &gDefaults = gDriverState.Defaults;
FLASH_STORE_INTERFACE &gFlashStoreInterface = gDriverState.FlashStore;
LOCK_LIST_STATE &gLockList = gDriverState.LockList;
SECURE_BOOT_STATE &gSecureBootState = gDriverState.SecureBoot;
X509_READER_STATE &gX509Reader = gDriverState.X509Reader;
AUTH_WRITE_STATE &gAuthWriteState = gDriverState.AuthWrite;
SPI_FLASH_STATE &gSpiFlash = gDriverState.SpiFlash;
GPNV_STATE &gGpnv = gDriverState.Gpnv;
BOARD_DATA_STATE &gBoardData = gDriverState.BoardData;
LIBRARY_STATE &gLibrary = gDriverState.Library;
GUARD_STATE &gGuard = gDriverState.Guard;
MONOTONIC_COUNTER_STATE &gCounter = gDriverState.Counter;
FORWARDING_STATE &gForwarding = gDriverState.Forwarding;
