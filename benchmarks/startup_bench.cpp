// Start-up: the whole image entry point of the driver against the store set-up it begins with.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_board.h"
#include "figures.h"

namespace nvram_bench {
namespace {

void Startup(benchmark::State& state, size_t n, bool entry) {
  std::vector<Variable> vars = VariedVariables(n);
  uint32_t area = AreaSizeFor(vars);
  std::vector<uint8_t> image = AreaImage(vars, area);
  for (auto _ : state) {
    // A new board from the same image in each iteration gives every start-up the same initial
    // store; building it stays outside the timed span.
    Board board(image, area);
    auto start = std::chrono::steady_clock::now();
    EFI_STATUS status = entry ? board.Entry() : board.SetUp();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Reported even for a failed start-up, which then ends the run with an error. The value counts
    // only because the registration below asks for manual time.
    state.SetIterationTime(took.count());
    if (status != EFI_SUCCESS) {
      state.SkipWithError("start-up failed");
      return;
    }
  }
}

}  // namespace

void RegisterStartupBenchmarks() {
  for (size_t n : Options().sizes) {
    for (bool entry : {true, false}) {
      // Both variants run at each size, so DriverEntry/n minus StoreSetUp/n approximates what the
      // entry point adds.
      benchmark::RegisterBenchmark(((entry ? "DriverEntry/" : "StoreSetUp/") + std::to_string(n)).c_str(),
                                   [=](benchmark::State& s) { Startup(s, n, entry); })
          ->UseManualTime()
          ->Iterations(10)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace nvram_bench
