// A store file that includes the layer above it: must not build.
#include "persistence/scratch_pool.h"

UINT32 LayerProbe() { return SCRATCH_SLOTS; }
