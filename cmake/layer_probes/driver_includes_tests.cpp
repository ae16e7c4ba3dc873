// The top of the core that includes the test support: must not build.
#include "support/store_builder.h"

int LayerProbe() { return 0; }
