/*
 * Runs the platform's handler, if installed, then traps even if it returns.
 */
#include "platform/nvram_assert.h"

constinit ASSERTION_HANDLER gAssertionHandler = nullptr;

void AssertionFailed(const char *File, UINT32 Line, const char *Condition) {
  if (gAssertionHandler != nullptr) gAssertionHandler(File, Line, Condition);
  __builtin_trap();
}
