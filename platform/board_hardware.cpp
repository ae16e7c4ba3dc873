/*
 * Declares both optional devices present by default, before any constructor runs.
 */
#include "platform/board_hardware.h"

constinit BOARD_HARDWARE gBoardHardware = {.FchSmiControl = 1, .SpiController = 1};
