// Returns every piece of driver-wide state to what the image holds when it is loaded, so that
// one process can start the driver afresh (the simulation and the tests do so).
#pragma once

void ResetDriverState();
