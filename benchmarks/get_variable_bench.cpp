// GetVariable on a non-volatile store of 1000 variables with mixed name lengths: through the
// lookup cache, by scanning, and - as the yardstick - the same look-ups in a std::unordered_map
// keyed by name and GUID. The three are printed as ratios to the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/driver_state.h"
#include "services/get_variable.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"
#include "support/store_builder.h"

namespace {

using nvram_test::ByteVec;
using nvram_test::StoreBuilder;

constexpr int kVariables = 1000;

// Owns the store image and the buffers the driver is given. Install hands out raw pointers into
// these vectors, so they must not be resized or destroyed while the driver state is set.
struct Fixture {
  std::vector<std::u16string> names;
  std::vector<EFI_GUID> guids;
  std::vector<uint8_t> image;
  std::vector<uint8_t> cache_pool = std::vector<uint8_t>(CACHE_POOL_SIZE);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(3 * 4096);

  Fixture() {
    std::mt19937 rng(2026);
    // 256 KiB is ample: the longest record is 10 + 1 + 34 + 1 + 63 = 109 bytes, so 1,000 of them
    // stay below 109,000.
    StoreBuilder b(256 * 1024, 96);
    const EFI_GUID vendors[] = {nvram_test::kGlobalVariableGuid, nvram_test::kVendorGuidA, nvram_test::kVendorGuidB,
                                nvram_test::kVendorGuidC};
    const char* stems[] = {"Boot", "Setup", "Lang", "Con", "Driver", "PlatformLang", "Key", "Mfg", "Oem", "Tpm"};
    for (int i = 0; i < kVariables; ++i) {
      std::string name = stems[rng() % 10];
      size_t extra = rng() % 20;  // names from 4 to about 35 characters
      for (size_t k = 0; k < extra; ++k) name += static_cast<char>('a' + rng() % 26);
      name += std::to_string(i);
      names.emplace_back(name.begin(), name.end());
      guids.push_back(vendors[rng() % 4]);
      b.AddVariable(names.back(), guids.back(), ByteVec(8 + rng() % 56, static_cast<uint8_t>(i)));
    }
    image = b.image();
  }

  // Describes the image to the driver by hand, without its store set-up. The reset comes first so
  // that nothing of an earlier run remains; the store's fields must be filled before its cursors
  // and end are worked out, and the cache is enabled last, on the finished store.
  void Install(bool cache) {
    ResetDriverState();
    gStoreTable.ScratchBlock = scratch.data();
    gStoreTable.ScratchBlockSize = static_cast<UINT32>(scratch.size());
    VAR_STORE_INFO* s = &gStoreTable.Stores[0];
    gStoreTable.Count = 1;
    s->Image = image.data();
    s->ImageSize = image.size();
    // Must equal the header size passed to StoreBuilder, or the records would be read from the
    // wrong place.
    s->FirstRecordOffset = 96;
    s->StoreFlags = STORE_NON_VOLATILE;
    InitStoreCursors(s);
    FindStoreEnd(s);
    gStoreTable.NvStore = s;
    if (cache) EnableNameCache(cache_pool.data(), cache_pool.size());
  }
};

// Built on first use and never freed, so the benchmarks work on the same variables and pointers
// into it stay valid until exit.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// The order in which variables are looked up: every one of them, shuffled.
std::vector<int> LookupOrder() {
  // A fixed seed gives the cached, scanned and map runs the same order; shuffling keeps the
  // look-ups from following the order of the records.
  std::vector<int> order(kVariables);
  for (int i = 0; i < kVariables; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  return order;
}

void RunGetVariable(benchmark::State& state, bool cache) {
  Fixture& f = Shared();
  f.Install(cache);
  std::vector<int> order = LookupOrder();
  uint8_t data[128];
  size_t i = 0;
  for (auto _ : state) {
    int v = order[i++ % order.size()];
    // GetVariable overwrites the size with the length of the data, so it is set again for each
    // call. The largest value, 63 bytes, fits in the buffer.
    UINT64 size = sizeof(data);
    UINT32 attributes = 0;
    EFI_STATUS status = GetVariableLocal(f.names[v].c_str(), &f.guids[v], &attributes, &size, data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  }
  ResetDriverState();
}

void BM_GetVariable_CacheOn(benchmark::State& state) { RunGetVariable(state, true); }
void BM_GetVariable_CacheOff(benchmark::State& state) { RunGetVariable(state, false); }

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const Key& o) const { return name == o.name && std::memcmp(&guid, &o.guid, 16) == 0; }
};
struct KeyHash {
  // Just the first 8 bytes of the GUID enter the hash. GUIDs that differ only later can collide,
  // which costs time but not correctness, as operator== compares all 16.
  size_t operator()(const Key& k) const {
    size_t h = std::hash<std::u16string>()(k.name);
    uint64_t g;
    std::memcpy(&g, &k.guid, 8);
    return h ^ (g * 0x9E3779B97F4A7C15ull);
  }
};

void BM_UnorderedMap_Yardstick(benchmark::State& state) {
  Fixture& f = Shared();
  std::unordered_map<Key, std::pair<uint32_t, ByteVec>, KeyHash> map;
  for (int i = 0; i < kVariables; ++i) map[{f.names[i], f.guids[i]}] = {0x07, ByteVec(8 + i % 56, static_cast<uint8_t>(i))};
  std::vector<int> order = LookupOrder();
  // Keys are built before timing, so the loop measures the look-up and the copy, not string
  // construction.
  std::vector<Key> keys;
  for (int v : order) keys.push_back({f.names[v], f.guids[v]});
  uint8_t data[128];
  size_t i = 0;
  for (auto _ : state) {
    const Key& k = keys[i++ % keys.size()];
    // Each key was inserted above, so find cannot return end and the result is used unchecked.
    auto it = map.find(k);
    UINT32 attributes = it->second.first;
    std::memcpy(data, it->second.second.data(), it->second.second.size());
    benchmark::DoNotOptimize(attributes);
    benchmark::DoNotOptimize(data);
  }
}

BENCHMARK(BM_GetVariable_CacheOn);
BENCHMARK(BM_GetVariable_CacheOff);
BENCHMARK(BM_UnorderedMap_Yardstick);

// Collects the time per iteration of each benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The three benchmarks keep the default time unit, so their times can be divided without
      // conversion.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto yard = times_.find("BM_UnorderedMap_Yardstick");
    // Without the yardstick, for instance when a filter leaves it out, there is nothing to divide
    // by and no table is printed. Against 40 ns, 120 ns prints as 3.00x.
    if (yard == times_.end() || yard->second <= 0) return;
    std::printf("\nTime per GetVariable as a multiple of the std::unordered_map look-up:\n");
    for (const char* name : {"BM_GetVariable_CacheOn", "BM_GetVariable_CacheOff", "BM_UnorderedMap_Yardstick"}) {
      auto it = times_.find(name);
      if (it != times_.end()) std::printf("  %-28s %8.2fx\n", name, it->second / yard->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
