// Flash commands: program operations and bytes programmed per create, update, append and reclaim,
// each against the analytic minimum of the record format. A create programs its record (R
// bytes, 16 more for a new GUID slot); an update or an append programs a data-only record and
// the 3-byte link; a reclaim programs the area header, every live record, the GUID table and
// the two state bytes that switch the areas.
#include <benchmark/benchmark.h>

#include "bench_board.h"
#include "driver/driver_state.h"
#include "figures.h"
#include "services/set_variable.h"
#include "store/variable_record.h"

namespace nvram_bench {
namespace {

constexpr int kSamples = 50;
constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Cost {
  double ops = 0;
  double bytes = 0;
  double minimum = 0;
};

void RecordCost(const std::string& what, const Cost& c) {
  Record("program-ops/" + what, c.ops);
  Record("program-bytes/" + what, c.bytes);
  Record("program-minimum/" + what, c.minimum);
}

// Creates, updates and appends in a store of 100 variables with room for all of them.
void RecordWrites(Board& board) {
  NorFlash& flash = board.device();
  Cost create, update, append;
  for (int k = 0; k < kSamples; ++k) {
    std::u16string name = u"FlashNew" + std::u16string(1, static_cast<char16_t>(u'A' + k % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'a' + k / 26));
    ByteVec value(32, static_cast<uint8_t>(k));
    flash.ResetCounters();
    if (Set(name, nvram_test::kVendorGuidA, value) != EFI_SUCCESS) return;
    create.ops += flash.Totals().programOps;
    create.bytes += flash.Totals().bytesProgrammed;
    create.minimum += 10 + 1 + (name.size() + 1) + value.size();

    value.assign(32, static_cast<uint8_t>(k + 100));
    flash.ResetCounters();
    if (Set(name, nvram_test::kVendorGuidA, value) != EFI_SUCCESS) return;
    update.ops += flash.Totals().programOps;
    update.bytes += flash.Totals().bytesProgrammed;
    update.minimum += 10 + value.size() + 3;

    flash.ResetCounters();
    if (DispatchSetVariable(name.c_str(), &nvram_test::kVendorGuidA, kAttributes | EFI_VARIABLE_APPEND_WRITE,
                            value.size(), value.data()) != EFI_SUCCESS) {
      return;
    }
    append.ops += flash.Totals().programOps;
    append.bytes += flash.Totals().bytesProgrammed;
    append.minimum += 10 + 2 * value.size() + 3;
  }
  for (Cost* c : {&create, &update, &append}) {
    c->ops /= kSamples;
    c->bytes /= kSamples;
    c->minimum /= kSamples;
  }
  RecordCost("create", create);
  RecordCost("update", update);
  RecordCost("append", append);
}

void FlashCosts(benchmark::State& state) {
  for (auto _ : state) {
    {
      std::vector<Variable> vars = UniformVariables(100, 32);
      uint32_t area = 0x20000;
      Board board(AreaImage(vars, area), area);
      if (board.SetUp() != EFI_SUCCESS) {
        state.SkipWithError("store set-up failed");
        return;
      }
      RecordWrites(board);
    }
    // A reclaim: an update of a store half live whose dead half is superseded values.
    uint32_t area = Options().area_size;
    std::vector<Variable> vars = UniformVariables(static_cast<size_t>(0.5 * (area - 112) / 51), 32);
    nvram_test::StoreBuilder b = AreaBuilder(area);
    std::vector<size_t> heads;
    for (const Variable& v : vars) heads.push_back(b.AddVariable(v.name, v.guid, v.data, RuntimeRecord()));
    for (size_t k = 0; b.table_start() - b.free_offset() > 200; ++k) {
      b.AddDataOnly(heads[k % heads.size()], ByteVec(32, static_cast<uint8_t>(k)));
    }
    Board board(b.image(), area);
    if (board.SetUp() != EFI_SUCCESS) {
      state.SkipWithError("store set-up failed");
      return;
    }
    NorFlash& flash = board.device();
    ByteVec value(32, 0xA5);
    for (int k = 0; flash.Totals().eraseOps == 0 && k < 10; ++k) {
      flash.ResetCounters();
      value[0] = static_cast<uint8_t>(k);
      if (Set(vars[0].name, vars[0].guid, value) != EFI_SUCCESS) {
        state.SkipWithError("SetVariable failed");
        return;
      }
    }
    if (flash.Totals().eraseOps == 0) {
      state.SkipWithError("no reclaim");
      return;
    }
    const VAR_STORE_INFO* nv = gDriverState.StoreTable.NvStore;
    size_t used = static_cast<size_t>(nv->FreePointer - nv->Image);
    Cost reclaim;
    reclaim.ops = static_cast<double>(flash.Totals().programOps);
    reclaim.bytes = static_cast<double>(flash.Totals().bytesProgrammed);
    reclaim.minimum = static_cast<double>(used + 16 * nv->GuidCount + 2);
    RecordCost("reclaim", reclaim);
    size_t live = used - nv->FirstRecordOffset;
    Record("reclaim/live-bytes", static_cast<double>(live));
    Record("reclaim/variables", static_cast<double>(vars.size() + 1));
    Record("reclaim/pages-erased", static_cast<double>(flash.Totals().pagesErased));
  }
}

}  // namespace

void RegisterFlashBenchmarks() {
  benchmark::RegisterBenchmark("FlashCommands", FlashCosts)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace nvram_bench
