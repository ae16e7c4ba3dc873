// The figures of one benchmark run: the sizes the run measures (program arguments), the timings
// Google Benchmark reports, and the counts the flash benchmarks record, printed together at the
// end as a table of ratios.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvram_bench {

struct RunOptions {
  std::vector<size_t> sizes = {100, 1000, 4000, 10000};  // --sizes=100,1000,...: variables per store
  uint32_t area_size = 0x20000;                          // --area=BYTES: area of the reclaim and update runs
  uint32_t cold_iterations = 64;                         // --cold=N: look-ups measured after a cache flush
};

const RunOptions& Options();
// Takes the options above out of argv (before Google Benchmark sees the rest).
void ParseOptions(int* argc, char** argv);

// A figure measured outside Google Benchmark's timing loop (a count, a ratio of one run).
void Record(const std::string& name, double value);
// A figure: a recorded one, or the time per iteration in ns of the benchmark of that name. NaN
// when the run did not measure it.
double Figure(const std::string& name);
void RecordTime(const std::string& benchmark, double ns);

// Registration of each group of benchmarks.
void RegisterLookupBenchmarks();
void RegisterEnumerationBenchmarks();
void RegisterWriteBenchmarks();
void RegisterReclaimBenchmarks();
void RegisterStartupBenchmarks();
void RegisterFlashBenchmarks();

// The table printed after the run.
void PrintTable();

}  // namespace nvram_bench
