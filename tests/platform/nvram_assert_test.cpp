// A broken driver invariant stops the process with the place and the condition.
#include "platform/nvram_assert.h"

#include <gtest/gtest.h>

#include "sim/sim_platform.h"

TEST(NvramAssertDeathTest, ABrokenInvariantAbortsWithItsPlace) {
  EXPECT_EQ(gAssertionHandler != nullptr, true) << "the simulation installs its handler";
  volatile bool holds = false;
  EXPECT_DEATH(NVRAM_ASSERT(holds), "nvram_assert_test.cpp:[0-9]+: driver invariant broken: holds");
}

TEST(NvramAssertTest, AnInvariantThatHoldsCostsNothingElse) {
  volatile bool holds = true;
  NVRAM_ASSERT(holds);
  SUCCEED();
}
