// Which of the board's optional devices exist. The driver was written for a board with an AMD
// FCH; a board without one of these devices says so here before the image entry runs, and the
// driver skips the steps that would reach the device rather than touch an address where nothing
// answers. Like gHardware this is the platform's binding, not driver state: a driver reset keeps it.
#pragma once

#include "platform/uefi_types.h"

struct BOARD_HARDWARE {
  // The FCH SMI control bytes (0xFED8029B, 0xFED802B2) that the service guard uses to block SMIs.
  BOOLEAN FchSmiControl;
  // The FCH SPI100 controller (0xFEC10000) and the memory-mapped SPI flash below 4 GiB.
  BOOLEAN SpiController;
};

// Every device present unless the board layer cleared its entry.
extern BOARD_HARDWARE gBoardHardware;
