#include "driver/driver_state.h"

#include <string.h>

#include "driver/critical_section.h"
#include "driver/library_startup.h"
#include "driver/monotonic_counter.h"
#include "driver/runtime_transition.h"
#include "driver/smm_forwarding.h"
#include "persistence/defaults_store.h"
#include "persistence/flash_store_interface.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/status_code.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/x509_pool.h"
#include "services/variable_lock.h"
#include "store/name_cache.h"
#include "store/store_info.h"

void ResetDriverState() {
  memset(&gStoreTable, 0, sizeof(gStoreTable));
  memset(&gNameCacheStorage, 0, sizeof(gNameCacheStorage));
  gNameCache = nullptr;
  memset(&gScratchPool, 0, sizeof(gScratchPool));
  ResetDefaultsStoreState();
  ResetFlashStoreInterface();
  ResetVariableLockState();
  ResetCriticalSectionState();
  ResetMonotonicCounterState();
  ResetSmmForwardingState();
  gStatusCodeProtocol = nullptr;
  LibraryBootServicesEnded = 0;
  ResetRuntimeTransitionState();
  ResetLibraryState();
  ResetX509PoolState();
  ResetSecureBootState();
  BootServicesEnded = 0;
  WritesForwarded = 0;
  ReadsForwarded = 0;
  LockingEnabled = 0;
  HpetReleased = 0;
}
