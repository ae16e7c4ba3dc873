// Control: a store file that includes the store and the platform builds.
#include "platform/uefi_types.h"
#include "store/store_info.h"

UINT32 LayerProbe() { return VAR_STORE_TABLE_CAPACITY; }
