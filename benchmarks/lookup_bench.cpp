// GetVariable through the lookup cache and by scanning the stores, against the same look-ups in
// a std::unordered_map keyed by name and GUID: three key mixes (varied names; Boot#### names
// that share a prefix; names that no variable has), warm and cold CPU caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>

#include "bench_board.h"
#include "figures.h"
#include "store/name_cache.h"

namespace nvram_bench {
namespace {

// The mix settles two things: which variables the store holds and which names are asked for. Only
// kAbsent makes the two differ.
enum class Mix { kVaried, kPrefix, kAbsent };
const char* MixName(Mix m) { return m == Mix::kVaried ? "varied" : m == Mix::kPrefix ? "prefix" : "absent"; }

// One prepared input: the variables, the order they are looked up in, and the store image of area
// bytes that a Board starts from.
struct Dataset {
  std::vector<Variable> stored;
  std::vector<Variable> lookups;  // shuffled
  uint32_t area = 0;
  std::vector<uint8_t> image;
};

// Builds the data set of a mix and size on first use and keeps it, so the cached, scanned and map
// runs share the same input. The returned reference stays valid when later sets are added, because
// std::map does not move its elements.
const Dataset& DatasetFor(Mix mix, size_t n) {
  static std::map<std::pair<int, size_t>, Dataset> cache;
  auto key = std::make_pair(static_cast<int>(mix), n);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Dataset d;
  d.stored = mix == Mix::kPrefix ? PrefixVariables(n) : VariedVariables(n);
  // The absent mix still fills the store with varied variables, so its misses are measured against
  // a populated store.
  d.lookups = mix == Mix::kAbsent ? AbsentVariables(n) : d.stored;
  // The fixed seed repeats the same order in each run, and shuffling keeps the look-ups from
  // simply following the order of the store.
  std::shuffle(d.lookups.begin(), d.lookups.end(), std::mt19937(7));
  d.area = AreaSizeFor(d.stored);
  d.image = AreaImage(d.stored, d.area);
  return cache.emplace(key, std::move(d)).first->second;
}

// Warm runs leave the timing to the library. Cold runs evict the CPU caches before each look-up
// and report only the look-up's own time, so they must be registered with UseManualTime.
template <typename Lookup>
void Measure(benchmark::State& state, const std::vector<Variable>& lookups, bool cold, Lookup lookup) {
  size_t i = 0;
  for (auto _ : state) {
    // Wraps round the list, which must not be empty: three look-ups are taken as 0, 1, 2, 0 and so
    // on.
    const Variable& v = lookups[i++ % lookups.size()];
    if (cold) {
      EvictCpuCaches();
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(lookup(v));
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count());
    } else {
      benchmark::DoNotOptimize(lookup(v));
    }
  }
}

void DriverLookups(benchmark::State& state, Mix mix, size_t n, bool cache, bool cold) {
  const Dataset& d = DatasetFor(mix, n);
  Board board(d.image, d.area);
  if (board.SetUp() != EFI_SUCCESS) {
    state.SkipWithError("store set-up failed");
    return;
  }
  if (!cache) DisableNameCache();
  uint8_t buffer[128];
  bool expected = mix != Mix::kAbsent;
  // Checks up to 200 answers before any timing, so a look-up that fails fast cannot pass for a
  // quick one. A set of 50 is checked whole, one of 1,000 only in its first 200.
  for (size_t k = 0; k < d.lookups.size() && k < 200; ++k) {
    if (Get(d.lookups[k], buffer, sizeof(buffer)) != expected) {
      state.SkipWithError("a look-up gave the wrong answer");
      return;
    }
  }
  Measure(state, d.lookups, cold, [&](const Variable& v) { return Get(v, buffer, sizeof(buffer)); });
}

struct Key {
  std::u16string name;
  EFI_GUID guid;
  bool operator==(const Key& o) const { return name == o.name && std::memcmp(&guid, &o.guid, 16) == 0; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h = std::hash<std::u16string>()(k.name);
    uint64_t g;
    // Only the first 8 GUID bytes enter the hash. GUIDs that differ later on still count as
    // different keys, since operator== compares all 16.
    std::memcpy(&g, &k.guid, 8);
    return h ^ (g * 0x9E3779B97F4A7C15ull);
  }
};

void MapLookups(benchmark::State& state, Mix mix, size_t n, bool cold) {
  const Dataset& d = DatasetFor(mix, n);
  std::unordered_map<Key, std::pair<uint32_t, ByteVec>, KeyHash> map;
  for (const Variable& v : d.stored) map[{v.name, v.guid}] = {0x07, v.data};
  // Keys are built ahead of the loop so that no string copy falls into the timed part.
  std::vector<Key> keys;
  for (const Variable& v : d.lookups) keys.push_back({v.name, v.guid});
  uint8_t buffer[128];
  size_t i = 0;
  auto lookup = [&](const Key& k) {
    auto it = map.find(k);
    if (it == map.end()) return false;
    // Copies the value out as GetVariable would. There is no size test here, so stored values must
    // fit the 128-byte buffer.
    std::memcpy(buffer, it->second.second.data(), it->second.second.size());
    benchmark::DoNotOptimize(buffer);
    return it->second.first != 0;
  };
  for (auto _ : state) {
    const Key& k = keys[i++ % keys.size()];
    if (cold) {
      EvictCpuCaches();
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(lookup(k));
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      state.SetIterationTime(took.count());
    } else {
      benchmark::DoNotOptimize(lookup(k));
    }
  }
}

}  // namespace

void RegisterLookupBenchmarks() {
  for (size_t n : Options().sizes) {
    for (Mix mix : {Mix::kVaried, Mix::kPrefix, Mix::kAbsent}) {
      for (bool cold : {false, true}) {
        std::string suffix = std::string(MixName(mix)) + (cold ? "/cold/" : "/warm/") + std::to_string(n);
        // The lambdas capture by value because they run after this function has returned. A name
        // reads, for example, GetVariable/cached/prefix/cold/1000.
        benchmark::internal::Benchmark* b[3] = {
            benchmark::RegisterBenchmark(("GetVariable/cached/" + suffix).c_str(),
                                         [=](benchmark::State& s) { DriverLookups(s, mix, n, true, cold); }),
            benchmark::RegisterBenchmark(("GetVariable/scanned/" + suffix).c_str(),
                                         [=](benchmark::State& s) { DriverLookups(s, mix, n, false, cold); }),
            benchmark::RegisterBenchmark(("GetVariable/map/" + suffix).c_str(),
                                         [=](benchmark::State& s) { MapLookups(s, mix, n, cold); }),
        };
        for (auto* one : b) {
          // The iteration count is fixed for cold runs because the library would otherwise go on
          // until enough reported time had added up, and the far longer evictions are not in that
          // time.
          if (cold) one->UseManualTime()->Iterations(Options().cold_iterations);
        }
      }
    }
  }
}

}  // namespace nvram_bench
