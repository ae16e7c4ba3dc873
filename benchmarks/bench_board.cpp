/*
 * Generates lists of variables, packs them into NVRAM area images and puts such an image into a
 * simulated flash for the driver to run on. A list goes through AreaSizeFor for a size and
 * AreaImage for the bytes, and Board must get that same size. SetUp or Entry has to succeed before
 * Get or Set, since these take no Board and work on the driver's global state. Constructing or
 * destroying a Board resets that state, so one Board is used at a time.
 */
#include "bench_board.h"

#include <cstdio>
#include <cstring>
#include <random>

#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "persistence/store_setup.h"
#include "services/get_variable.h"
#include "services/set_variable.h"

namespace nvram_bench {

using nvram_test::AreaHeader;
using nvram_test::StoreBuilder;

namespace {

constexpr size_t kAreaHeaderSize = 96;
constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Vendor GUIDs only: the global GUID's own rules would refuse most of the invented names.
const EFI_GUID kVendors[] = {nvram_test::kVendorGuidA, nvram_test::kVendorGuidB, nvram_test::kVendorGuidC,
                             nvram_test::NumberedGuid(7)};

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The mask keeps the number at four digits, 26 giving 001A, so names stay distinct for up to
// 65,536 variables.
std::string Hex4(size_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "%04llX", static_cast<unsigned long long>(n & 0xFFFF));
  return text;
}

}  // namespace

nvram_test::VariableOptions RuntimeRecord() {
  nvram_test::VariableOptions o;
  o.runtime = true;
  return o;
}

std::vector<Variable> VariedVariables(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* stems[] = {"Boot", "Setup", "Lang", "Con", "Driver", "PlatformLang", "Key", "Mfg", "Oem", "Tpm"};
  std::vector<Variable> vars;
  for (size_t i = 0; i < count; ++i) {
    std::string name = stems[rng() % 10];
    size_t extra = rng() % 20;
    for (size_t k = 0; k < extra; ++k) name += static_cast<char>('a' + rng() % 26);
    name += std::to_string(i);
    // Braced initialisers are evaluated left to right, so the vendor is drawn before the data size
    // and a seed gives one fixed list. Sizes run from 8 to 63 bytes.
    vars.push_back({Widen(name), kVendors[rng() % 4], ByteVec(8 + rng() % 56, static_cast<uint8_t>(i))});
  }
  return vars;
}

std::vector<Variable> PrefixVariables(size_t count) {
  std::mt19937 rng(11);
  std::vector<Variable> vars;
  for (size_t i = 0; i < count; ++i) {
    vars.push_back({Widen("Boot" + Hex4(i)), nvram_test::kGlobalVariableGuid,
                    ByteVec(8 + rng() % 56, static_cast<uint8_t>(i))});
  }
  return vars;
}

std::vector<Variable> UniformVariables(size_t count, size_t data_size) {
  std::vector<Variable> vars;
  for (size_t i = 0; i < count; ++i) {
    vars.push_back({Widen("Var" + Hex4(i)), nvram_test::kVendorGuidA, ByteVec(data_size, static_cast<uint8_t>(i))});
  }
  return vars;
}

std::vector<Variable> AbsentVariables(size_t count, uint32_t seed) {
  std::vector<Variable> vars = VariedVariables(count, seed);
  // The names of VariedVariables end in their index; a trailing letter makes them new.
  for (Variable& v : vars) v.name += u'x';
  return vars;
}

// Adds 10 bytes of record header, one byte of GUID index, the name with its terminator and the
// data: Var0000 with 32 bytes takes 10 + 1 + 7 + 1 + 32 = 51.
size_t RecordBytes(const Variable& v) { return 10 + 1 + v.name.size() + 1 + v.data.size(); }

// Doubles from 64 KiB until the fill share covers the need. For 1,000 records of 51 bytes the need
// is 4,320 + 51,000 = 55,320; at 0.6, 65,536 offers 39,321 and 131,072 offers 78,643, so the
// latter is returned. The fill must be above zero, and defaults are not counted.
uint32_t AreaSizeFor(const std::vector<Variable>& vars, double fill) {
  size_t need = kAreaHeaderSize + 16 * 8 + 4096;
  for (const Variable& v : vars) need += RecordBytes(v);
  uint32_t size = 0x10000;
  while (size * fill < need) size *= 2;
  return size;
}

StoreBuilder AreaBuilder(uint32_t area_size, const std::vector<Variable>& defaults) {
  StoreBuilder b(area_size, kAreaHeaderSize);
  b.SetHeader(AreaHeader(area_size));
  size_t defaults_size = 64;
  for (const Variable& v : defaults) defaults_size += RecordBytes(v);
  StoreBuilder d(defaults_size + 16 * 4, 0);
  for (const Variable& v : defaults) d.AddVariable(v.name, v.guid, v.data, RuntimeRecord());
  // Added even without defaults and ahead of the callers' variables, so it is the first record.
  b.AddVariable(u"StdDefaults", nvram_test::kDefaultsVariableGuid, d.image());
  return b;
}

std::vector<uint8_t> AreaImage(const std::vector<Variable>& vars, uint32_t area_size,
                               const std::vector<Variable>& defaults) {
  StoreBuilder b = AreaBuilder(area_size, defaults);
  for (const Variable& v : vars) b.AddVariable(v.name, v.guid, v.data, RuntimeRecord());
  return b.image();
}

// The order matters: access_ needs the platform to install into, and the HOB needs the flash base
// from access_.
Board::Board(const std::vector<uint8_t>& main_area, uint32_t area_size)
    : area_size_(area_size), device_(2 * static_cast<size_t>(area_size)) {
  std::memcpy(device_.MutableBytes().data(), main_area.data(), main_area.size());
  device_.AddArea("main", 0, area_size);
  device_.AddArea("backup", area_size, area_size);
  ResetDriverState();
  platform_ = std::make_unique<SimPlatform>();
  access_ = std::make_unique<FlashAccess>(device_);
  access_->Install(*platform_);
  hobs_ = std::make_unique<HobList>();
  hobs_->AddGuidHob(kNvramHobGuid, NvramHobData(access_->Base(), access_->Base() + area_size, area_size, 0));
  platform_->InstallHobList(*hobs_);
}

// The driver state goes first, while the objects it was set up on still exist; hobs_ and device_
// outlive the platform.
Board::~Board() {
  ResetDriverState();
  access_.reset();
  platform_.reset();
}

EFI_STATUS Board::SetUp() { return SetUpStores(); }

EFI_STATUS Board::Entry() { return NvramImageEntry(platform_->ImageHandle(), platform_->SystemTable()); }

bool Get(const Variable& v, uint8_t* buffer, size_t capacity) {
  UINT64 size = capacity;
  UINT32 attributes = 0;
  return GetVariableLocal(v.name.c_str(), &v.guid, &attributes, &size, buffer) == EFI_SUCCESS;
}

EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, const ByteVec& data) {
  return DispatchSetVariable(name.c_str(), &guid, kAttributes, data.size(), data.empty() ? nullptr : data.data());
}

void EvictCpuCaches() {
  static std::vector<uint64_t> sweep(32u << 20 >> 3);  // 32 MiB, twice the last-level cache of the machine measured
  uint64_t sum = 0;
  for (size_t i = 0; i < sweep.size(); i += 8) sum += ++sweep[i];
  // Makes the sum count as used, so the compiler cannot drop the loop.
  asm volatile("" : : "r"(sum) : "memory");
}

}  // namespace nvram_bench
