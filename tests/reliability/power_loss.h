// The power-loss harness: a scenario (service calls after set-up from a flash image) is run once
// uncut to learn what every step leaves behind, then again with the power cut at every flash
// operation in turn, and inside programs after every byte and with one byte torn. After each cut
// the next boot starts from the frozen flash and the invariants are checked:
//   - set-up succeeds;
//   - every variable the interrupted step does not write reads its exact value;
//   - the variables the step writes read their value from before or from after it;
//   - one more write and read succeed, and the memory image equals flash.
// Without a backup area the full rewrite of an area cannot be atomic; cut points at which
// variables are lost during such a rewrite are counted as the known window, not as failures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/board_fixture.h"

namespace nvram_test {

// A variable as the harness names it.
struct VarKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const VarKey& o) const;
  bool operator==(const VarKey& o) const;
};

using VarState = std::map<VarKey, std::vector<uint8_t>>;

// One step of a scenario: a service call, or anything else that touches the board (an outside
// change of the flash, a boot with a rebuild).
struct Step {
  std::string what;
  std::function<EFI_STATUS(SimulatedBoard&)> run;
};

struct Scenario {
  std::string name;
  BoardLayout layout;
  // Runs on a board booted from an erased flash; the flash it leaves is the scenario's start.
  std::function<void(SimulatedBoard&)> prepare;
  std::vector<Step> steps;
  // When set, the first step is a boot with this layout (the rebuild at start-up).
  std::optional<BoardLayout> boot_layout;
};

enum class CutMode { kAfterOperations, kAfterBytes, kAfterBytesTorn };

struct SweepOptions {
  // Every stride-th cut point is tried (1 = all).
  uint64_t stride = 1;
  bool bytes = true;
  bool torn = true;
  // Also fail the n-th flash operation for every n without cutting the power.
  bool io_errors = true;
  // Without a backup area, also cut inside every erase after each byte of the area header, and
  // then once more inside the recovery boot.
  bool header_erase = true;
};

struct SweepFigures {
  uint64_t cut_points = 0;
  uint64_t broken = 0;
  uint64_t known_window = 0;
  uint64_t io_error_points = 0;
  uint64_t io_error_broken = 0;
  std::vector<std::string> failures;  // the first few, described
};

// Every variable the services enumerate, with its value.
VarState ReadAll();

// The uncut run, then every cut point.
SweepFigures Sweep(const Scenario& scenario, const SweepOptions& options);

// The scenarios of the suite; Random gives the long random sequence with its seed.
std::vector<Scenario> StandardScenarios(bool with_backup);
Scenario RandomScenario(bool with_backup, uint32_t seed, int steps);

}  // namespace nvram_test
