// The benchmark program: runs every group of benchmarks and prints the figures as ratios measured
// side by side in the same run.
//   nvram_benchmarks [--sizes=100,1000,4000,10000] [--area=BYTES] [--cold=N] [Google Benchmark options]
// The per-benchmark lines go to stderr, the table to stdout.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "figures.h"

namespace nvram_bench {
namespace {

RunOptions gOptions;
// Times in nanoseconds and recorded counts share this map, so their names must not clash; the last
// write to a name stays.
std::map<std::string, double> gFigures;

// Base 0 also takes hexadecimal, as in 0x100. Parsing stops at the first text that is no number:
// 100,,200 gives just 100, and an empty text gives an empty list.
std::vector<size_t> ParseList(const char* text) {
  std::vector<size_t> values;
  while (*text != 0) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text) break;
    values.push_back(static_cast<size_t>(v));
    text = *end == ',' ? end + 1 : end;
  }
  return values;
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Leaves out aggregate rows, failed runs and runs without iterations; a figure with no other
      // run stays NaN and prints as a dash.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // CPU time, so that a busy machine's preemptions do not enter the figures; runs that time
      // themselves (cold caches, one-off events) report their own timer as real time.
      bool manual = run.run_name.time_type.find("manual") != std::string::npos;
      double t = manual ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      // The adjusted time is per iteration in the run's own unit, and the multiplier is that
      // unit's count per second: 2.5 ms becomes 2.5 / 1000 * 1e9 = 2,500,000 ns. function_name
      // lacks suffixes such as the iteration count, so it equals the registered name that
      // PrintTable asks for.
      RecordTime(run.run_name.function_name, t / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// ---- The table ----

std::string Num(double v, const char* format = "%.2f") {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), format, v);
  return text;
}
// A missing side or a divisor of zero or less gives a dash, so rows can be built from figures that
// were not measured.
std::string Ratio(double a, double b) { return std::isnan(a) || std::isnan(b) || b <= 0 ? "-" : Num(a / b) + "x"; }

void Row(const std::string& label, const std::vector<std::string>& cells, const std::string& target = "") {
  std::printf("  %-44s", label.c_str());
  for (const std::string& c : cells) std::printf(" %11s", c.c_str());
  if (!target.empty()) std::printf("   %s", target.c_str());
  std::printf("\n");
}

void Header(const std::string& title, const std::vector<std::string>& columns) {
  std::printf("\n%s\n", title.c_str());
  Row("", columns);
}

std::vector<std::string> SizeColumns() {
  std::vector<std::string> c;
  for (size_t n : gOptions.sizes) c.push_back(std::to_string(n) + " vars");
  return c;
}

// Walks the sizes in the same order as SizeColumns, which keeps each cell under its heading.
template <typename F>
std::vector<std::string> PerSize(F cell) {
  std::vector<std::string> c;
  for (size_t n : gOptions.sizes) c.push_back(cell(std::to_string(n)));
  return c;
}

// Adding 0.5 rounds before the cast truncates, so 0.9 gives 90 even if the product falls just
// below it.
std::string Pct(double live) { return std::to_string(static_cast<int>(live * 100 + 0.5)); }

}  // namespace

const RunOptions& Options() { return gOptions; }

// Handles the program's own options and moves the others forward in argv, so that Google Benchmark
// sees just those. Slot 0 keeps the program name; of prog --sizes=100 --benchmark_filter=x, two
// entries remain. The sizes must be set before the benchmarks are registered, as the names are
// built from them.
void ParseOptions(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--sizes=", 8) == 0) {
      gOptions.sizes = ParseList(a + 8);
    } else if (std::strncmp(a, "--area=", 7) == 0) {
      gOptions.area_size = static_cast<uint32_t>(std::strtoul(a + 7, nullptr, 0));
    } else if (std::strncmp(a, "--cold=", 7) == 0) {
      gOptions.cold_iterations = static_cast<uint32_t>(std::strtoul(a + 7, nullptr, 0));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
}

// Google Benchmark may call a benchmark function several times to settle the iteration count; the
// value of the last call stays.
void Record(const std::string& name, double value) { gFigures[name] = value; }
void RecordTime(const std::string& benchmark, double ns) { gFigures[benchmark] = ns; }
// Uses find, as operator[] would insert a zero for an unknown name. NaN carries through the
// divisions in PrintTable and ends as a dash.
double Figure(const std::string& name) {
  auto it = gFigures.find(name);
  return it == gFigures.end() ? NAN : it->second;
}

// Must run after the benchmarks, as it reads gFigures. The names it asks for have to match those
// registered or recorded, since a mismatch shows up as a dash and not as an error.
void PrintTable() {
  std::printf("\nAll figures are ratios of times measured in this run (one core, release build).\n");

  Header("GetVariable / std::unordered_map look-up of the same keys", SizeColumns());
  for (const char* temp : {"warm", "cold"}) {
    for (const char* mode : {"cached", "scanned"}) {
      for (const char* mix : {"varied", "prefix", "absent"}) {
        // Gives names such as GetVariable/cached/varied/warm/1000; the map figure has the same
        // tail, so both sides share the name mix, the cache state and the size.
        std::string key = std::string("/") + mix + "/" + temp + "/";
        bool target = std::strcmp(mode, "cached") == 0 && std::strcmp(temp, "warm") == 0;
        Row(std::string(mode) + ", " + mix + " names, " + temp + " CPU caches", PerSize([&](const std::string& n) {
              return Ratio(Figure(std::string("GetVariable/") + mode + key + n), Figure("GetVariable/map" + key + n));
            }),
            target ? "target <= 2x" : "");
      }
    }
  }
  Row("map look-up, varied names, warm (ns)",
      PerSize([](const std::string& n) { return Num(Figure("GetVariable/map/varied/warm/" + n), "%.1f"); }));

  Header("GetNextVariableName, full walk", SizeColumns());
  Row("one walker, per name / map look-up", PerSize([](const std::string& n) {
        // A walk's time is divided by the names it handed out: 100,000 ns for 1,000 names is 100
        // ns each, which compares with one map look-up.
        return Ratio(Figure("GetNextVariableName/one/" + n) / Figure("names/" + n), Figure("GetVariable/map/varied/warm/" + n));
      }));
  Row("two interleaved walkers / one walker", PerSize([](const std::string& n) {
        // One iteration with two walkers completes two full walks, so it is set against twice the
        // time of one.
        return Ratio(Figure("GetNextVariableName/two/" + n), 2 * Figure("GetNextVariableName/one/" + n));
      }));
  Row("with a defaults store, per name / one walker", PerSize([](const std::string& n) {
        // The two walks may hand out different numbers of names, so each is divided by its own
        // count.
        return Ratio(Figure("GetNextVariableName/defaults/" + n) / Figure("names/defaults/" + n),
                     Figure("GetNextVariableName/one/" + n) / Figure("names/" + n));
      }));

  Header("SetVariable / cached GetVariable of the same store size", SizeColumns());
  for (const char* op : {"create", "update", "same-value", "delete"}) {
    Row(op, PerSize([&](const std::string& n) {
          return Ratio(Figure(std::string("SetVariable/") + op + "/" + n), Figure("GetVariable/cached/varied/warm/" + n));
        }));
  }
  for (const char* op : {"create", "update", "same-value", "delete"}) {
    Row(std::string(op) + " (us)",
        PerSize([&](const std::string& n) { return Num(Figure(std::string("SetVariable/") + op + "/" + n) / 1000); }));
  }
  std::printf("\n");
  Row("update at a chain of 2,400 records / at 1",
      {Ratio(Figure("SetVariable/update-chain/2400"), Figure("SetVariable/update-chain/1"))});

  Header("2,000 random updates of 32-byte values, reclaims included", {"25 % live", "50 % live", "75 % live", "90 % live"});
  std::vector<std::string> spread, mean, median;
  // The three lists are filled in the order of the column headings. A mean far above the median
  // shows that a few updates carry much of the cost.
  for (double live : {0.25, 0.5, 0.75, 0.9}) {
    spread.push_back(Ratio(Figure("update-spread/mean/" + Pct(live)), Figure("update-spread/median/" + Pct(live))));
    mean.push_back(Num(Figure("update-spread/mean/" + Pct(live)) / 1000));
    median.push_back(Num(Figure("update-spread/median/" + Pct(live)) / 1000));
  }
  Row("mean update / median update", spread, "target <= 3x at 50 %");
  Row("mean update (us)", mean);
  Row("median update (us)", median);
  std::vector<std::string> erases;
  for (double live : {0.25, 0.5, 0.75, 0.9}) {
    // The rule's value grows with the live share: 1/(1-live) is 2 at 50 % and 10 at 90 %.
    erases.push_back(Ratio(Figure("erases-per-1000/" + Pct(live)), Figure("erases-rule/" + Pct(live))));
  }
  Row("pages erased per 1,000 updates / 1/(1-live) rule", erases);

  Header("Reclaim (the update that finds the area full), time per live byte", {"25 % live", "50 % live", "75 % live", "90 % live"});
  // NaN means no value yet: the first measured cell sets both, and with none the slowest / fastest
  // row prints a dash.
  double lo = NAN, hi = NAN;
  for (size_t size : {size_t{32}, size_t{1000}}) {
    std::vector<std::string> cells;
    for (double live : {0.25, 0.5, 0.75, 0.9}) {
      std::string key = Pct(live) + "/" + std::to_string(size);
      double per = Figure("Reclaim/" + key) / Figure("live-bytes/" + key);
      if (!std::isnan(per)) {
        lo = std::isnan(lo) || per < lo ? per : lo;
        hi = std::isnan(hi) || per > hi ? per : hi;
      }
      cells.push_back(Num(per, "%.3f"));
    }
    Row(std::to_string(size) + "-byte values (ns per live byte)", cells);
  }
  std::vector<std::string> across;
  for (double live : {0.25, 0.5, 0.75, 0.9}) {
    across.push_back(Ratio(Figure("Reclaim/" + Pct(live) + "/32") / Figure("live-bytes/" + Pct(live) + "/32"),
                           Figure("Reclaim/" + Pct(live) + "/1000") / Figure("live-bytes/" + Pct(live) + "/1000")));
  }
  Row("small / large values", across, "target <= 2x");
  Row("slowest / fastest of all eight", {Ratio(hi, lo)});

  Header("QueryVariableInfo", SizeColumns());
  Row("QueryVariableInfo / one walk of the variables", PerSize([](const std::string& n) {
        return Ratio(Figure("QueryVariableInfo/" + n), Figure("StoreWalk/" + n));
      }));
  Row("QueryVariableInfo (us)", PerSize([](const std::string& n) { return Num(Figure("QueryVariableInfo/" + n) / 1000); }),
      "target at 4000: <= 1/50 of before");

  Header("Start-up", SizeColumns());
  Row("driver entry / store set-up alone", PerSize([](const std::string& n) {
        return Ratio(Figure("DriverEntry/" + n), Figure("StoreSetUp/" + n));
      }),
      "target <= 1.5x at 4000");
  Row("driver entry (ms)", PerSize([](const std::string& n) { return Num(Figure("DriverEntry/" + n) / 1e6); }));
  Row("store set-up alone (ms)", PerSize([](const std::string& n) { return Num(Figure("StoreSetUp/" + n) / 1e6); }));

  Header("Flash program commands", {"create", "update", "append", "reclaim"});
  std::vector<std::string> ops, bytes;
  for (const char* what : {"create", "update", "append", "reclaim"}) {
    ops.push_back(Num(Figure(std::string("program-ops/") + what), "%.1f"));
    bytes.push_back(Ratio(Figure(std::string("program-bytes/") + what), Figure(std::string("program-minimum/") + what)));
  }
  Row("program operations", ops, "target <= 3 (create, update)");
  Row("bytes programmed / format minimum", bytes, "target <= 1.05x");
  double live = Figure("reclaim/live-bytes");
  double vars = Figure("reclaim/variables");
  Row("reclaim: live bytes, variables, pages erased",
      {Num(live, "%.0f"), Num(vars, "%.0f"), Num(Figure("reclaim/pages-erased"), "%.0f")});
  // With 25,600 live bytes and 500 variables the divisor is 100 + 1,500 = 1,600 operations.
  Row("reclaim: operations / (live bytes/256 + 3 per variable)",
      {Ratio(Figure("program-ops/reclaim"), live / 256 + 3 * vars)}, "target <= 1x");
}

}  // namespace nvram_bench

int main(int argc, char** argv) {
  // Has to come first: Google Benchmark would report --sizes and the like as unrecognised, and the
  // registrations read the options.
  nvram_bench::ParseOptions(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nvram_bench::RegisterLookupBenchmarks();
  nvram_bench::RegisterEnumerationBenchmarks();
  nvram_bench::RegisterWriteBenchmarks();
  nvram_bench::RegisterReclaimBenchmarks();
  nvram_bench::RegisterStartupBenchmarks();
  nvram_bench::RegisterFlashBenchmarks();
  nvram_bench::FigureReporter reporter;
  // Both library streams go to stderr, which leaves stdout to the table.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  nvram_bench::PrintTable();
  benchmark::Shutdown();
  return 0;
}
