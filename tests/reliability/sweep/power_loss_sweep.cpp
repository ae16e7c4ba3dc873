// The full power-loss sweep: every scenario, every cut point, both layouts, and a long random
// sequence. Prints the figures; exits non-zero when an invariant broke outside the known window.
//   nvram_powerloss [--stride N] [--seed S] [--steps N] [--only SCENARIO]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reliability/power_loss.h"

using namespace nvram_test;

// Runs each selected scenario through Sweep, with the backup area first and then without it, and
// adds up the figures for the last line and the exit code.
int main(int argc, char** argv) {
  SweepOptions options;
  uint32_t seed = 2026;
  int steps = 200;
  std::string only;
  // Options are read in pairs, so a last argument without a value is not looked at. An unknown
  // option in a pair prints the usage and returns 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--stride") == 0) options.stride = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (std::strcmp(argv[i], "--steps") == 0) steps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--stride N] [--seed S] [--steps N] [--only SCENARIO]\n", argv[0]);
      return 2;
    }
  }
  // A stride of 0 would keep the sweep loops on the same cut point for ever. Text that is not a
  // number also parses as 0 and so ends up as 1.
  if (options.stride == 0) options.stride = 1;
  uint64_t scenarios = 0, cuts = 0, broken = 0, window = 0, io = 0, io_broken = 0;
  std::printf("%-24s %-10s %10s %8s %8s %10s %8s\n", "scenario", "layout", "cut points", "broken", "window",
              "io errors", "broken");
  for (bool backup : {true, false}) {
    std::vector<Scenario> all = StandardScenarios(backup);
    // Both layouts get the same seed and step count, which makes their rows comparable.
    all.push_back(RandomScenario(backup, seed, steps));
    for (const Scenario& s : all) {
      // Matches the start of the name: "re" selects both "reclaim" and "rebuild from defaults",
      // and "random" finds the random sequence whatever its seed.
      if (!only.empty() && s.name.rfind(only, 0) != 0) continue;
      SweepFigures f = Sweep(s, options);
      ++scenarios;
      cuts += f.cut_points;
      broken += f.broken;
      window += f.known_window;
      io += f.io_error_points;
      io_broken += f.io_error_broken;
      std::printf("%-24s %-10s %10llu %8llu %8llu %10llu %8llu\n", s.name.c_str(), backup ? "backup" : "no backup",
                  static_cast<unsigned long long>(f.cut_points), static_cast<unsigned long long>(f.broken),
                  static_cast<unsigned long long>(f.known_window), static_cast<unsigned long long>(f.io_error_points),
                  static_cast<unsigned long long>(f.io_error_broken));
      for (const std::string& failure : f.failures) std::printf("    %s\n", failure.c_str());
      // A sweep can take long; flushing shows each finished row at once even when the output goes
      // to a pipe.
      std::fflush(stdout);
    }
  }
  std::printf("\n%llu scenarios, %llu cut points, %llu broke an invariant, %llu in the known window of the "
              "in-place rewrite; %llu failed flash operations, %llu broke an invariant\n",
              static_cast<unsigned long long>(scenarios), static_cast<unsigned long long>(cuts),
              static_cast<unsigned long long>(broken), static_cast<unsigned long long>(window),
              static_cast<unsigned long long>(io), static_cast<unsigned long long>(io_broken));
  // Known-window losses are printed but do not affect the exit code.
  return broken == 0 && io_broken == 0 ? 0 : 1;
}
