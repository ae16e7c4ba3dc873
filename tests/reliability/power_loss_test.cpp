// The fast subset of the power-loss suite: every scenario with a stride over its cut points, in
// the layout with a backup area (no broken invariant allowed) and without one (losses only in
// the known window of the in-place rewrite).
#include <gtest/gtest.h>

#include "reliability/power_loss.h"

namespace nvram_test {
namespace {

void Expect(const Scenario& s, const SweepOptions& options) {
  SweepFigures f = Sweep(s, options);
  EXPECT_GT(f.cut_points, 0u) << s.name;
  EXPECT_EQ(f.broken, 0u) << s.name << ": " << (f.failures.empty() ? "" : f.failures[0]);
  EXPECT_EQ(f.io_error_broken, 0u) << s.name << ": " << (f.failures.empty() ? "" : f.failures[0]);
}

TEST(PowerLossTest, EveryScenarioWithBackupArea) {
  SweepOptions options;
  options.stride = 7;
  for (const Scenario& s : StandardScenarios(true)) Expect(s, options);
}

TEST(PowerLossTest, EveryScenarioWithoutBackupAreaOutsideTheKnownWindow) {
  SweepOptions options;
  options.stride = 7;
  for (const Scenario& s : StandardScenarios(false)) Expect(s, options);
}

TEST(PowerLossTest, RandomSequence) {
  SweepOptions options;
  options.stride = 53;
  options.torn = false;
  Expect(RandomScenario(true, 2026, 40), options);
}

}  // namespace
}  // namespace nvram_test
