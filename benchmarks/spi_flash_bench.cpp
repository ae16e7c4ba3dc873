// Programming and erasing 64 KiB through the SPI flash library on chip models of a page part
// and a byte part. Besides the time it reports how many bytes each program command carries and
// how many commands a KiB costs, against the floor the part allows: one program command per
// 256-byte page (one per byte on a byte part) and one erase per 64 KiB block. Status polls, write
// enables and verification reads are counted in the total.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "flash/flash_identify.h"
#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "support/spi_board.h"

namespace {

constexpr uint32_t k64K = 0x10000;
constexpr uint32_t kOffset = 0x100000;

std::vector<uint8_t> Data() {
  std::vector<uint8_t> data(k64K);
  std::mt19937 rng(2026);
  for (auto& b : data) b = static_cast<uint8_t>(rng() & 0x7F);  // never 0xFF: every chunk is programmed
  return data;
}

void Report(benchmark::State& state, nvram_test::SpiBoard& board, uint64_t commands0, uint64_t work0, uint8_t opcode,
            double floorPerKiB, uint64_t iterations) {
  const double kib = 64.0 * static_cast<double>(iterations);
  const double work = static_cast<double>(board.chip().CommandsWithOpcode(opcode) - work0);
  const double all = static_cast<double>(board.chip().Commands() - commands0);
  state.counters["cmds_per_KiB"] = work / kib;
  state.counters["floor_per_KiB"] = floorPerKiB;
  state.counters["vs_floor"] = (work / kib) / floorPerKiB;
  state.counters["all_cmds_per_KiB"] = all / kib;
  if (opcode == 0x02) state.counters["bytes_per_program_cmd"] = kib * 1024 / work;
}

void BM_Program64K(benchmark::State& state, const char* key) {
  nvram_test::SpiBoard board(key);
  board.hw().SetRecording(false);
  board.controller().SetLogging(false);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  const std::vector<uint8_t> data = Data();
  const uint64_t commands0 = board.chip().Commands();
  const uint64_t programs0 = board.chip().CommandsWithOpcode(0x02);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = board.device().MutableBytes();
    std::fill(bytes.begin() + kOffset, bytes.begin() + kOffset + k64K, 0xFF);
    state.ResumeTiming();
    if (!FlashProgram(kOffset, data.data(), k64K, false)) state.SkipWithError("program failed");
    ++n;
  }
  Report(state, board, commands0, programs0, 0x02, gSpiFlash.Ops->ProgramUnit == 1 ? 1024.0 : 4.0, n);
}

void BM_Erase64K(benchmark::State& state, const char* key) {
  nvram_test::SpiBoard board(key);
  board.hw().SetRecording(false);
  board.controller().SetLogging(false);
  IdentifyFlashPart(gSpiFlash.FlashBase);
  const uint64_t commands0 = board.chip().Commands();
  const uint64_t erases0 = board.chip().CommandsWithOpcode(0xD8);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = board.device().MutableBytes();
    std::fill(bytes.begin() + kOffset, bytes.begin() + kOffset + k64K, 0x00);
    state.ResumeTiming();
    if (gSpiFlash.Ops->PartErase(kOffset, k64K, false) != EFI_SUCCESS) state.SkipWithError("erase failed");
    ++n;
  }
  Report(state, board, commands0, erases0, 0xD8, 1.0 / 64, n);
}

BENCHMARK_CAPTURE(BM_Program64K, PagePart_W25Q128, "W25Q128")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program64K, BytePart_SST25VF016B, "SST25VF016B")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Erase64K, PagePart_W25Q128, "W25Q128")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Erase64K, BytePart_SST25VF016B, "SST25VF016B")->Unit(benchmark::kMillisecond);

}  // namespace
