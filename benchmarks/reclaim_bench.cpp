// Reclaim: the update that finds the area full and compacts it through the backup area, timed
// per live byte at 25, 50, 75 and 90 % live, with small (32-byte) and large (1,000-byte) values;
// and QueryVariableInfo against a plain walk of the store's variables.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "bench_board.h"
#include "driver/driver_state.h"
#include "figures.h"
#include "persistence/flash_store_interface.h"
#include "services/query_variable_info.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace nvram_bench {
namespace {

// Bytes the next record of Size bytes would still find free in the non-volatile store.
INT64 Room() {
  const VAR_STORE_INFO* s = gDriverState.StoreTable.NvStore;
  return (s->GuidSlot0 - 16 * s->GuidCount) - s->FreePointer - 10;
}

struct FullStore {
  std::vector<uint8_t> flash;  // both areas, the next update of `next` reclaims
  Variable next;
  size_t live_bytes = 0;
  size_t variables = 0;
};

// A store whose live variables fill Live of the area, the rest superseded values, so full that
// the next update reclaims.
FullStore MakeFullStore(double live, size_t value_size) {
  uint32_t area = Options().area_size;
  Variable one = UniformVariables(1, value_size)[0];
  size_t count = static_cast<size_t>(live * (area - 96 - 16) / RecordBytes(one));
  std::vector<Variable> vars = UniformVariables(count, value_size);
  FullStore f;
  f.variables = count;
  for (const Variable& v : vars) f.live_bytes += RecordBytes(v);
  Board board(AreaImage(vars, area), area);
  if (board.SetUp() != EFI_SUCCESS) return f;
  std::mt19937 rng(3);
  ByteVec value(value_size);
  // Updates until the next one no longer fits (none of them reclaims: each one fits).
  for (;;) {
    const Variable& v = vars[rng() % vars.size()];
    if (Room() < static_cast<INT64>(10 + value_size)) {
      f.next = v;
      break;
    }
    value[0] = static_cast<uint8_t>(rng());
    Set(v.name, v.guid, value);
  }
  f.flash = board.device().Frozen();
  return f;
}

void ReclaimPerByte(benchmark::State& state, double live, size_t value_size) {
  FullStore f = MakeFullStore(live, value_size);
  if (f.flash.empty()) {
    state.SkipWithError("store set-up failed");
    return;
  }
  uint32_t area = Options().area_size;
  // A value no variable holds yet (theirs are uniform bytes).
  ByteVec value(value_size);
  for (size_t k = 0; k < value_size; ++k) value[k] = static_cast<uint8_t>(k);
  for (auto _ : state) {
    Board board(std::vector<uint8_t>(f.flash.begin(), f.flash.begin() + area), area);
    std::copy(f.flash.begin(), f.flash.end(), board.device().MutableBytes().begin());
    if (board.SetUp() != EFI_SUCCESS) {
      state.SkipWithError("store set-up failed");
      return;
    }
    board.device().ResetCounters();
    auto start = std::chrono::steady_clock::now();
    EFI_STATUS status = Set(f.next.name, f.next.guid, value);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (status != EFI_SUCCESS || board.device().Totals().eraseOps == 0) {
      state.SkipWithError("the update did not reclaim");
      return;
    }
  }
  state.counters["variables"] = static_cast<double>(f.variables);
  state.counters["live_bytes"] = static_cast<double>(f.live_bytes);
  std::string name = "live-bytes/" + std::to_string(static_cast<int>(live * 100 + 0.5)) + "/" +
                     std::to_string(value_size);
  Record(name, static_cast<double>(f.live_bytes));
}

void QueryInfo(benchmark::State& state, size_t n) {
  std::vector<Variable> vars = VariedVariables(n);
  uint32_t area = AreaSizeFor(vars);
  Board board(AreaImage(vars, area), area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  for (auto _ : state) {
    UINT64 max = 0, remaining = 0, largest = 0;
    EFI_STATUS status = QueryVariableInfoLocal(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, &max,
                                               &remaining, &largest);
    benchmark::DoNotOptimize(remaining);
    if (status != EFI_SUCCESS) {
      state.SkipWithError("QueryVariableInfo failed");
      return;
    }
  }
}

// The yardstick of QueryVariableInfo: one walk over the variables of the store.
void StoreWalk(benchmark::State& state, size_t n) {
  std::vector<Variable> vars = VariedVariables(n);
  uint32_t area = AreaSizeFor(vars);
  Board board(AreaImage(vars, area), area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  const VAR_STORE_INFO* s = gDriverState.StoreTable.NvStore;
  for (auto _ : state) {
    size_t bytes = 0;
    for (UINT8* r = FirstVariable(s); r != nullptr; r = NextVariable(r, s)) bytes += RecordSize(r);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

void RegisterReclaimBenchmarks() {
  for (double live : {0.25, 0.5, 0.75, 0.9}) {
    for (size_t value_size : {size_t{32}, size_t{1000}}) {
      std::string name = "Reclaim/" + std::to_string(static_cast<int>(live * 100 + 0.5)) + "/" +
                         std::to_string(value_size);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& s) { ReclaimPerByte(s, live, value_size); })
          ->UseManualTime()
          ->Iterations(10)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (size_t n : Options().sizes) {
    benchmark::RegisterBenchmark(("QueryVariableInfo/" + std::to_string(n)).c_str(),
                                 [=](benchmark::State& s) { QueryInfo(s, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("StoreWalk/" + std::to_string(n)).c_str(),
                                 [=](benchmark::State& s) { StoreWalk(s, n); })
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace nvram_bench
