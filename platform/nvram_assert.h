// NVRAM_ASSERT(Condition): an invariant the code relies on, checked where it is stated. A broken
// one stops the driver on the spot, before a wrong byte can reach flash: the platform's handler
// runs first (the simulation prints the place and aborts the process), and then, or without a
// handler, the processor traps. The checks are cheap and stay on in every build.
#pragma once

#include "platform/uefi_types.h"

typedef void (*ASSERTION_HANDLER)(const char *File, UINT32 Line, const char *Condition);

// The platform's binding, like gHardware: none unless the platform installed one; a driver reset
// keeps it.
extern ASSERTION_HANDLER gAssertionHandler;

[[noreturn]] void AssertionFailed(const char *File, UINT32 Line, const char *Condition);

#define NVRAM_ASSERT(Condition) ((Condition) ? static_cast<void>(0) : AssertionFailed(__FILE__, __LINE__, #Condition))
