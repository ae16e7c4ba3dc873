// The top of the core that includes the simulation: must not build.
#include "sim/nor_flash.h"

int LayerProbe() { return 0; }
