// Power cuts while a protected board variable is written: the GPNV area (through the SPI flash
// library) and the variable store (through the flash access protocol) lie on one chip, and the
// power is cut before every SPI command that may change it, after every erase or program of the
// chip, inside programs after every byte, and with that byte torn. The next boot starts from the
// frozen flash and must show:
//   - the variable store keeps every value: the written variable reads its old or its new value,
//     every other one its exact value;
//   - the GPNV area's free position lies inside the area with only erased bytes after it (or the
//     area counts as full), and the search finds, for every protected name, the record of its old
//     or its new value (for the name written) or of its exact value (for the others);
//   - a cut that left the area without a value it held came with the collection marker stored,
//     so that the boot saw it, and that boot deleted the marker once it had made the area good;
//   - one more write of the variable succeeds and is mirrored.
// The recovery boot itself is cut as well. The figures say how often a cut left the area and the
// store out of step, left two live records of the name, or left the marker for the next boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "board/board_data_hooks.h"
#include "board/gpnv_area.h"
#include "board/gpnv_format.h"
#include "support/board_fixture.h"
#include "support/boot_fixture.h"
#include "support/gpnv_records.h"

namespace nvram_test {
namespace {

constexpr uint64_t kGpnvOffset = kGpnvOffsetIn16MiB;
constexpr EFI_GUID kBoardGuid = BOARD_DATA_GUID_INIT;
constexpr EFI_GUID kBoardNvramGuid = BOARD_NVRAM_GUID_INIT;
constexpr EFI_GUID kGarbageGuid = GPNV_GARBAGE_GUID_INIT;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kRead4 = 0x13;

using Value = std::optional<std::vector<uint8_t>>;  // nothing: not stored / no live record

struct Named {
  std::u16string name;
  EFI_GUID guid;
};

// The variables whose values the sweep follows: the protected list and two unrelated variables of
// the store. The collection marker is looked at on its own.
std::vector<Named> Followed() {
  std::vector<Named> all;
  const EFI_GUID* guid = nullptr;
  for (UINTN i = 0; const CHAR16* name = BoardProtectedVariable(i, &guid); ++i) all.push_back({name, *guid});
  all.push_back({u"Other1", kVendorGuidA});
  all.push_back({u"Other2", kVendorGuidB});
  return all;
}

bool IsProtected(const Named& v) { return v.name != u"Other1" && v.name != u"Other2"; }

std::string Ascii(const std::u16string& name) { return std::string(name.begin(), name.end()); }

Value StoreValue(Boot& boot, const Named& v) {
  std::vector<uint8_t> data;
  if (boot.Get(v.name, v.guid, &data) != EFI_SUCCESS) return std::nullopt;
  return data;
}

bool MarkerStored(Boot& boot) { return StoreValue(boot, {u"VelkGpnvGarbage", kGarbageGuid}).has_value(); }

// The value of the first live record of Name, read from the area's bytes the way the driver's
// walk reads them.
Value RawGpnvValue(const std::vector<uint8_t>& flash, const std::string& name, int* liveRecords = nullptr) {
  const uint8_t* area = flash.data() + kGpnvOffset;
  Value found;
  int live = 0;
  for (size_t at = 0; at + GPNV_HEADER_SIZE <= GPNV_AREA_SIZE && std::equal(area + at, area + at + 4, "GPNV");) {
    const size_t length = area[at + 4] | area[at + 5] << 8;
    if (length < GPNV_HEADER_SIZE || at + length > GPNV_AREA_SIZE) break;
    const size_t data = at + GPNV_NAME_OFFSET + name.size() + 1;
    const bool named = data <= at + length && std::equal(name.begin(), name.end(), area + at + GPNV_NAME_OFFSET) &&
                       area[data - 1] == 0;
    if (area[at + GPNV_STATE_OFFSET] == GPNV_STATE_LIVE && named) {
      if (!found) found = std::vector<uint8_t>(area + data, area + at + length);
      ++live;
    }
    at += length;
  }
  if (liveRecords != nullptr) *liveRecords = live;
  return found;
}

std::string Describe(const Value& v) {
  if (!v) return "absent";
  std::ostringstream os;
  os << v->size() << " bytes";
  if (!v->empty()) os << " starting " << static_cast<int>((*v)[0]);
  return os.str();
}

struct Snapshot {
  std::map<std::u16string, Value> store;
  std::map<std::u16string, Value> gpnv;
};

Snapshot Take(Boot& boot) {
  Snapshot s;
  for (const Named& v : Followed()) {
    s.store[v.name] = StoreValue(boot, v);
    if (IsProtected(v)) s.gpnv[v.name] = GpnvLiveValue(boot.device().Bytes(), v.name);
  }
  return s;
}

struct Scenario {
  std::string name;
  // Builds the start flash on a booted blank board (and may change the flash after it).
  std::function<std::vector<uint8_t>(Boot&)> prepare;
  // The step: a SetVariable of a protected variable (an empty value deletes it), or, when
  // boot_is_step is set, the next boot itself.
  Named variable;
  std::vector<uint8_t> value;
  bool boot_is_step = false;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// MFG0, CAL1 and nvram mirrored, and two unrelated variables.
void StoreBase(Boot& boot) {
  EXPECT_EQ(boot.Set(u"MFG0", kBoardGuid, 7, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(boot.Set(u"CAL1", kBoardGuid, 7, Bytes(300, 0x31)), EFI_SUCCESS);
  EXPECT_EQ(boot.Set(u"nvram", kBoardNvramGuid, 7, {9}), EFI_SUCCESS);
  EXPECT_EQ(boot.Set(u"Other1", kVendorGuidA, 7, Bytes(40, 0x51)), EFI_SUCCESS);
  EXPECT_EQ(boot.Set(u"Other2", kVendorGuidB, 7, {0x52}), EFI_SUCCESS);
}

// The base, and an area filled up to its last 1003 bytes with dead records of CAL0.
void StoreFull(Boot& boot) {
  StoreBase(boot);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(boot.Set(u"CAL0", kBoardGuid, 7, Bytes(4000, static_cast<uint8_t>(i))), EFI_SUCCESS);
  }
  EXPECT_EQ(boot.Set(u"CAL0", kBoardGuid, 7, {}), EFI_SUCCESS);
  EXPECT_GT(gGpnv.Area->Free - GPNV_AREA_BASE, GPNV_AREA_SIZE - 1100);
}

std::vector<Scenario> Scenarios() {
  const auto base = [](Boot& boot) {
    StoreBase(boot);
    return boot.device().Frozen();
  };
  const auto full = [](Boot& boot) {
    StoreFull(boot);
    return boot.device().Frozen();
  };
  // What a compaction cut between its erases and its programs leaves: the marker stored and the
  // area erased.
  const auto erasedByCut = [](Boot& boot) {
    StoreFull(boot);
    EXPECT_EQ(boot.Set(u"VelkGpnvGarbage", kGarbageGuid, 7, {0x79, 0x13, 0x20, 0xA1}), EFI_SUCCESS);
    std::vector<uint8_t> flash = boot.device().Frozen();
    std::fill(flash.begin() + kGpnvOffset, flash.begin() + kGpnvOffset + GPNV_AREA_SIZE, 0xFF);
    return flash;
  };
  // Built one by one: GCC 12 at -O3 takes a braced list of these for uninitialised strings.
  std::vector<Scenario> all;
  const auto add = [&all](std::string name, std::function<std::vector<uint8_t>(Boot&)> prepare, Named variable,
                          std::vector<uint8_t> value, bool bootIsStep) {
    Scenario s;
    s.name = std::move(name);
    s.prepare = std::move(prepare);
    s.variable = std::move(variable);
    s.value = std::move(value);
    s.boot_is_step = bootIsStep;
    all.push_back(std::move(s));
  };
  add("first write of CAL2", base, Named{u"CAL2", kBoardGuid}, Bytes(64, 0x20), false);
  add("new value of MFG0", base, Named{u"MFG0", kBoardGuid}, {4, 5, 6, 7}, false);
  add("deletion of CAL1", base, Named{u"CAL1", kBoardGuid}, {}, false);
  add("new value of CAL2 that needs a compaction", full, Named{u"CAL2", kBoardGuid}, Bytes(1500, 0x40), false);
  add("the boot after a compaction cut between erase and program", erasedByCut, Named{}, {}, true);
  return all;
}

enum class Cut { kBeforeSpiCommand, kAfterOperation, kAfterByte, kTornByte };
const char* CutName(Cut c) {
  switch (c) {
    case Cut::kBeforeSpiCommand: return "before SPI command";
    case Cut::kAfterOperation: return "after flash operation";
    case Cut::kAfterByte: return "after byte";
    case Cut::kTornByte: return "torn byte";
  }
  return "";
}

struct Figures {
  uint64_t cut_points = 0;
  uint64_t broken = 0;
  std::map<Cut, uint64_t> by_cut;
  uint64_t spi_commands = 0;       // in the uncut steps
  uint64_t unchanging_commands = 0;  // status and data reads among them, not cut before
  uint64_t marker_left = 0;        // the next boot found the marker stored
  uint64_t area_lost_values = 0;   // the area, before that boot, lacked a value it must hold
  uint64_t two_live = 0;           // two live records of the written name before that boot
  uint64_t out_of_step = 0;        // after that boot, the written variable and its record differ
  std::vector<std::string> failures;
};

// The old and new values of the step, from the uncut run.
struct Expectation {
  Snapshot before;
  Snapshot after;
};

// Whether the store the cut left holds the marker, read by the store set-up alone: the boot after
// the cut would see it before it makes the area good and deletes it.
bool MarkerInStore(const std::vector<uint8_t>& flash) {
  return StoresOnly(flash) != nullptr && GetVar(u"VelkGpnvGarbage", kGarbageGuid).has_value();
}

bool Erased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// The next boot after a cut: every invariant.
void CheckAfterCut(const Scenario& s, const Expectation& e, const std::vector<uint8_t>& frozen,
                   const std::string& where, Figures* f) {
  f->cut_points++;
  std::vector<std::string> broken;
  bool areaLacks = false;
  for (const auto& [name, old] : e.before.gpnv) {
    int live = 0;
    const Value raw = RawGpnvValue(frozen, Ascii(name), &live);
    if (name == s.variable.name && live > 1) f->two_live++;
    if (raw != old && raw != e.after.gpnv.at(name)) areaLacks = true;
  }
  const bool marker = MarkerInStore(frozen);
  if (marker) f->marker_left++;
  if (areaLacks) {
    f->area_lost_values++;
    if (!marker) broken.push_back("the area lacks a value it must hold, and no marker says so");
  }
  {
    Boot next(frozen);
    if (next.Load() != EFI_SUCCESS) {
      broken.push_back("the driver entry failed");
    } else {
      const Snapshot now = Take(next);
      for (const auto& [name, value] : now.store) {
        const bool step = name == s.variable.name;
        if (value != e.before.store.at(name) && !(step && value == e.after.store.at(name))) {
          broken.push_back("the store holds " + Describe(value) + " for " + Ascii(name));
        }
      }
      for (const auto& [name, value] : now.gpnv) {
        const bool step = name == s.variable.name;
        if (value != e.before.gpnv.at(name) && !(step && value == e.after.gpnv.at(name))) {
          broken.push_back("the area holds " + Describe(value) + " for " + Ascii(name));
        }
      }
      if (!s.variable.name.empty() && now.store.at(s.variable.name) != now.gpnv.at(s.variable.name)) f->out_of_step++;
      if (MarkerStored(next)) broken.push_back("the marker is still stored after the boot");
      const GPNV_AREA& area = *gGpnv.Area;
      const uint64_t end = area.Base + area.Size;
      if (area.Free < area.Base || area.Free > end) {
        broken.push_back("the free position lies outside the area");
      } else if (!Erased(next.device().Bytes().subspan(kGpnvOffset + (area.Free - area.Base), end - area.Free))) {
        broken.push_back("bytes after the free position are not erased");
      }
      const Named probe = s.variable.name.empty() ? Named{u"MFG0", kBoardGuid} : s.variable;
      const std::vector<uint8_t> value = Bytes(8, 0xA0);
      if (next.Set(probe.name, probe.guid, 7, value) != EFI_SUCCESS) broken.push_back("no write after");
      if (GpnvLiveValue(next.device().Bytes(), probe.name) != value) broken.push_back("the write after is not mirrored");
    }
  }
  if (broken.empty()) return;
  f->broken++;
  if (f->failures.size() < 8) {
    std::string all;
    for (const std::string& b : broken) all += "; " + b;
    f->failures.push_back(s.name + ", " + where + all);
  }
}

std::vector<uint8_t> StartFlash(const Scenario& s) {
  Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
  EXPECT_EQ(boot.Load(), EFI_SUCCESS);
  return s.prepare(boot);
}

// Runs the step on a board booted from Start (or, for a boot step, the boot), with the cut armed
// by Arm just before it. Returns the frozen flash when the power was cut.
std::optional<std::vector<uint8_t>> RunStep(const Scenario& s, const std::vector<uint8_t>& start,
                                            const std::function<void(Boot&)>& arm, Expectation* uncut = nullptr,
                                            std::vector<uint8_t>* opcodes = nullptr, uint64_t* operations = nullptr,
                                            uint64_t* bytes = nullptr) {
  Boot boot(start);
  if (!s.boot_is_step) {
    EXPECT_EQ(boot.Load(), EFI_SUCCESS);
    if (uncut != nullptr) uncut->before = Take(boot);
  }
  const size_t logged = boot.platform().Spi().Commands().size();
  const NorFlash::Counters counted = boot.device().Totals();
  // Only the uncut run's commands are looked at; after a cut the part reads idle, so that what
  // runs on after it ends soon.
  if (uncut == nullptr) boot.platform().Spi().SetLogging(false);
  boot.chip()->AnswerAfterPowerLoss(0);
  arm(boot);
  const EFI_STATUS status = s.boot_is_step ? boot.Load() : boot.Set(s.variable.name, s.variable.guid, 7, s.value);
  if (boot.device().PowerCut()) return boot.device().Frozen();
  EXPECT_EQ(status, EFI_SUCCESS) << s.name << ": the uncut step";
  if (uncut != nullptr) {
    uncut->after = Take(boot);
    if (s.boot_is_step) uncut->before = uncut->after;
  }
  if (opcodes != nullptr) {
    const auto& log = boot.platform().Spi().Commands();
    opcodes->clear();
    for (size_t i = logged; i < log.size(); ++i) opcodes->push_back(log[i].opcode);
  }
  const NorFlash::Counters now = boot.device().Totals();
  if (operations != nullptr) *operations = now.eraseOps + now.programOps - counted.eraseOps - counted.programOps;
  if (bytes != nullptr) *bytes = now.bytesProgrammed - counted.bytesProgrammed;
  return std::nullopt;
}

struct Strides {
  uint64_t commands = 1;
  uint64_t operations = 1;
  uint64_t bytes = 1;
  uint64_t torn = 1;
};

void SweepScenario(const Scenario& s, const Strides& strides, Figures* f) {
  SCOPED_TRACE(s.name);
  const std::vector<uint8_t> start = StartFlash(s);
  Expectation e;
  std::vector<uint8_t> opcodes;
  uint64_t operations = 0;
  uint64_t bytes = 0;
  ASSERT_FALSE(RunStep(s, start, [](Boot&) {}, &e, &opcodes, &operations, &bytes));
  ASSERT_GT(opcodes.size(), 0u) << "the step sends the chip no command";
  f->spi_commands += opcodes.size();
  const auto check = [&](Cut cut, uint64_t k, const std::function<void(Boot&)>& arm) {
    std::optional<std::vector<uint8_t>> frozen = RunStep(s, start, arm);
    if (!frozen) return false;
    f->by_cut[cut]++;
    CheckAfterCut(s, e, *frozen, std::string(CutName(cut)) + " " + std::to_string(k), f);
    return true;
  };
  for (uint64_t k = 0, n = 0; k < opcodes.size(); ++k) {
    const uint8_t op = opcodes[k];
    if (op == kReadStatus || op == kRead || op == kRead4) {
      f->unchanging_commands++;
      continue;
    }
    if (n++ % strides.commands != 0) continue;
    check(Cut::kBeforeSpiCommand, k, [k](Boot& b) { b.chip()->CutPowerAfterCommands(k); });
  }
  for (uint64_t k = 0; k < operations; k += strides.operations) {
    check(Cut::kAfterOperation, k, [k](Boot& b) { b.device().CutPowerAfterOps(k); });
  }
  for (uint64_t k = 0; k < bytes; k += strides.bytes) {
    check(Cut::kAfterByte, k, [k](Boot& b) { b.device().CutPowerAfterBytes(k); });
  }
  for (uint64_t k = 0; k < bytes; k += strides.torn) {
    check(Cut::kTornByte, k, [k](Boot& b) { b.device().CutPowerAfterBytes(k, NorFlash::Tear::LowestBit); });
  }
}

TEST(GpnvPowerLossTest, EveryCutKeepsTheStoreAndLeavesTheAreaWithAnOldOrNewValue) {
  // Every cut point with NVRAM_POWERLOSS_FULL; else a stride through each kind.
  const bool full = std::getenv("NVRAM_POWERLOSS_FULL") != nullptr;
  const Strides strides = full ? Strides{} : Strides{7, 3, 97, 131};
  Figures f;
  for (const Scenario& s : Scenarios()) SweepScenario(s, strides, &f);
  EXPECT_GT(f.cut_points, 50u);
  EXPECT_EQ(f.broken, 0u);
  for (const std::string& failure : f.failures) ADD_FAILURE() << failure;
  std::ostringstream report;
  report << f.cut_points << " cut points (";
  for (const auto& [cut, n] : f.by_cut) report << CutName(cut) << " " << n << ", ";
  report << "broken " << f.broken << "); " << f.spi_commands << " SPI commands in the uncut steps, "
         << f.unchanging_commands << " of them status or data reads; the cut left the marker for the next boot "
         << f.marker_left << " times, the area without a value it must hold " << f.area_lost_values
         << " times (each with the marker), two live records of the name " << f.two_live
         << " times; after the next boot the variable and its record differed " << f.out_of_step << " times";
  RecordProperty("figures", report.str());
  if (std::getenv("NVRAM_POWERLOSS_VERBOSE")) std::printf("%s\n", report.str().c_str());
}

}  // namespace
}  // namespace nvram_test
