// GetNextVariableName: a full walk of every name by one walker, by two walkers whose calls
// interleave, and by one walker over a store that carries a defaults store.
#include <benchmark/benchmark.h>

#include "bench_board.h"
#include "figures.h"
#include "services/get_next_variable_name.h"

namespace nvram_bench {
namespace {

struct Walker {
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  // One more name; false at the end of the walk.
  bool Step() {
    UINT64 size = sizeof(name);
    return GetNextVariableNameLocal(&size, name, &guid) == EFI_SUCCESS;
  }
};

// The number of names one walk hands out.
size_t WalkAll() {
  Walker w;
  size_t count = 0;
  while (w.Step()) ++count;
  return count;
}

void Walk(benchmark::State& state, size_t n, int walkers, bool defaults) {
  std::vector<Variable> vars = VariedVariables(n);
  std::vector<Variable> with_defaults;
  // A tenth of the variables (at most 400) also have a default; as many again exist only there.
  if (defaults) {
    size_t d = std::min<size_t>(n / 10, 400);
    with_defaults.assign(vars.begin(), vars.begin() + static_cast<ptrdiff_t>(d));
    std::vector<Variable> only = AbsentVariables(d);
    with_defaults.insert(with_defaults.end(), only.begin(), only.end());
  }
  uint32_t area = AreaSizeFor(vars, 0.5);
  Board board(AreaImage(vars, area, with_defaults), area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  size_t names = 0;
  for (auto _ : state) {
    if (walkers == 1) {
      names = WalkAll();
    } else {
      Walker a, b;
      names = 0;
      for (;;) {
        bool more_a = a.Step();
        bool more_b = b.Step();
        names += more_a + more_b;
        if (!more_a && !more_b) break;
      }
    }
  }
  state.counters["names"] = static_cast<double>(names);
  Record(std::string("names/") + (defaults ? "defaults/" : "") + std::to_string(n), static_cast<double>(names));
}

}  // namespace

void RegisterEnumerationBenchmarks() {
  for (size_t n : Options().sizes) {
    std::string s = std::to_string(n);
    benchmark::RegisterBenchmark(("GetNextVariableName/one/" + s).c_str(),
                                 [=](benchmark::State& st) { Walk(st, n, 1, false); });
    benchmark::RegisterBenchmark(("GetNextVariableName/two/" + s).c_str(),
                                 [=](benchmark::State& st) { Walk(st, n, 2, false); });
    benchmark::RegisterBenchmark(("GetNextVariableName/defaults/" + s).c_str(),
                                 [=](benchmark::State& st) { Walk(st, n, 1, true); });
  }
}

}  // namespace nvram_bench
