// SetVariable: create, update, same value and delete at each store size; an update at the end of
// a long chain against one at a chain of one record; the spread of 2,000 random updates in a
// store half live (reclaims included); and the erases those updates cost, against the
// 1/(1 - live fraction) rule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "bench_board.h"
#include "figures.h"
#include "store/name_cache.h"

namespace nvram_bench {
namespace {

enum class Op { kCreate, kUpdate, kSame, kDelete };
const char* OpName(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kUpdate: return "update";
    case Op::kSame: return "same-value";
    default: return "delete";
  }
}

constexpr int kWriteIterations = 500;

void Writes(benchmark::State& state, size_t n, Op op) {
  std::vector<Variable> vars = VariedVariables(n);
  // Deletes take variables of their own that the store holds besides the others.
  std::vector<Variable> extra = AbsentVariables(kWriteIterations);
  std::vector<Variable> stored = vars;
  if (op == Op::kDelete) stored.insert(stored.end(), extra.begin(), extra.end());
  uint32_t area = AreaSizeFor(stored, 0.5);
  if (area < 0x20000) area = 0x20000;
  Board board(AreaImage(stored, area), area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  std::mt19937 rng(5);
  size_t i = 0;
  ByteVec value(32);
  for (auto _ : state) {
    EFI_STATUS status = EFI_SUCCESS;
    switch (op) {
      case Op::kCreate:
        status = Set(extra[i % extra.size()].name, extra[i % extra.size()].guid, value);
        break;
      case Op::kUpdate: {
        const Variable& v = vars[rng() % vars.size()];
        value[0] = static_cast<uint8_t>(i);
        value[1] = static_cast<uint8_t>(i >> 8);
        status = Set(v.name, v.guid, value);
        break;
      }
      case Op::kSame: {
        const Variable& v = vars[rng() % vars.size()];
        status = Set(v.name, v.guid, v.data);
        break;
      }
      case Op::kDelete:
        status = Set(extra[i % extra.size()].name, extra[i % extra.size()].guid, {});
        break;
    }
    ++i;
    if (status != EFI_SUCCESS) {
      state.SkipWithError("SetVariable failed");
      return;
    }
  }
}

// Updates of one variable whose chain holds Chain records already.
void ChainUpdates(benchmark::State& state, size_t chain) {
  uint32_t area = 0x40000;
  nvram_test::StoreBuilder b = AreaBuilder(area);
  size_t head = b.AddVariable(u"Chained", nvram_test::kVendorGuidA, ByteVec(4, 0), RuntimeRecord());
  for (size_t k = 1; k < chain; ++k) b.AddDataOnly(head, ByteVec(4, static_cast<uint8_t>(k)));
  Board board(b.image(), area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    ByteVec value = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2};
    if (Set(u"Chained", nvram_test::kVendorGuidA, value) != EFI_SUCCESS) {
      state.SkipWithError("SetVariable failed");
      return;
    }
  }
}

// Variables of 32-byte values filling Live of the area, one record each.
std::vector<Variable> LiveVariables(uint32_t area, double live) {
  size_t per = RecordBytes(UniformVariables(1, 32)[0]);
  size_t count = static_cast<size_t>(live * (area - 96 - 16) / per);
  return UniformVariables(count, 32);
}

// Random updates of 32-byte values in a store of live fraction Live, each timed: the mean and the
// median of the first 2,000, and the pages erased over 10,000 (a few reclaims even at 25 % live).
void UpdateSpread(benchmark::State& state, double live) {
  constexpr int kSpread = 2000;
  constexpr int kErasureRun = 10000;
  uint32_t area = Options().area_size;
  std::vector<Variable> vars = LiveVariables(area, live);
  std::string tag = std::to_string(static_cast<int>(live * 100 + 0.5));
  for (auto _ : state) {
    Board board(AreaImage(vars, area), area);
    if (board.SetUp() != EFI_SUCCESS) {
      state.SkipWithError("store set-up failed");
      return;
    }
    board.device().ResetCounters();
    std::mt19937 rng(2026);
    std::vector<double> times;
    ByteVec value(32);
    for (int k = 0; k < kErasureRun; ++k) {
      const Variable& v = vars[rng() % vars.size()];
      for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
      auto start = std::chrono::steady_clock::now();
      EFI_STATUS status = Set(v.name, v.guid, value);
      std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
      if (status != EFI_SUCCESS) {
        state.SkipWithError("SetVariable failed");
        return;
      }
      if (k < kSpread) times.push_back(took.count());
    }
    double mean = 0;
    for (double t : times) mean += t;
    mean /= static_cast<double>(times.size());
    std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(times.size() / 2), times.end());
    double median = times[times.size() / 2];
    Record("update-spread/mean/" + tag, mean);
    Record("update-spread/median/" + tag, median);
    Record("erases-per-1000/" + tag, board.device().Totals().pagesErased * 1000.0 / kErasureRun);
    // A reclaim frees the dead part of the area, (1 - live) of it; each update spends a 42-byte
    // data-only record of it, and each reclaim erases the area's pages.
    double per_update = 10 + 32;
    double free_bytes = (1 - live) * (area - 96);
    Record("erases-rule/" + tag, 1000 * per_update / free_bytes * (area / 4096.0));
  }
}

}  // namespace

void RegisterWriteBenchmarks() {
  for (size_t n : Options().sizes) {
    for (Op op : {Op::kCreate, Op::kUpdate, Op::kSame, Op::kDelete}) {
      benchmark::RegisterBenchmark(("SetVariable/" + std::string(OpName(op)) + "/" + std::to_string(n)).c_str(),
                                   [=](benchmark::State& s) { Writes(s, n, op); })
          ->Iterations(kWriteIterations);
    }
  }
  for (size_t chain : {size_t{1}, size_t{2400}}) {
    benchmark::RegisterBenchmark(("SetVariable/update-chain/" + std::to_string(chain)).c_str(),
                                 [=](benchmark::State& s) { ChainUpdates(s, chain); })
        ->Iterations(kWriteIterations);
  }
  for (double live : {0.25, 0.5, 0.75, 0.9}) {
    benchmark::RegisterBenchmark(("SetVariable/update-spread/" + std::to_string(static_cast<int>(live * 100 + 0.5))).c_str(),
                                 [=](benchmark::State& s) { UpdateSpread(s, live); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace nvram_bench
