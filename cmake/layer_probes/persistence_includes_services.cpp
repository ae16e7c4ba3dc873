// A persistence file that includes the services above it: must not build.
#include "services/set_variable.h"

int LayerProbe() { return 0; }
