// The memory-only store: changes touch the image alone. It serves the volatile store, scratch
// copies and a non-volatile store whose flash writes are disabled.
#pragma once

#include "persistence/store_interface.h"

extern VAR_STORE_INTERFACE MEMORY_STORE_INTERFACE;
