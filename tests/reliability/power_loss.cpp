/*
 * Runs one scenario uncut to record a start image and the variables before and after each step,
 * then replays it from that image with a power cut or a failed flash operation at a chosen point.
 * RunUncut fills a Golden, RunUntilCut replays up to the cut and returns the index of the
 * interrupted step, and CheckBootAfterCut reboots and compares against the Golden entries at that
 * index. Record sorts the result into broken or known window. SetVar, GetVar and ReadAll take no
 * board, so they must be called while the board they are meant for is the one last booted.
 */
#include "reliability/power_loss.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "driver/driver_state.h"
#include "persistence/area_header.h"
#include "persistence/defaults_store.h"
#include "platform/well_known_guids.h"
#include "support/store_builder.h"

namespace nvram_test {

// The GUID is compared as raw bytes, which is not its printed order. That is enough for map and
// set keys, which only need a consistent ordering.
bool VarKey::operator<(const VarKey& o) const {
  if (name != o.name) return name < o.name;
  return std::memcmp(&guid, &o.guid, sizeof(EFI_GUID)) < 0;
}

bool VarKey::operator==(const VarKey& o) const {
  return name == o.name && std::memcmp(&guid, &o.guid, sizeof(EFI_GUID)) == 0;
}

// The zeroed name starts the enumeration, and the buffers then carry each name and GUID into the
// next call. The size is reset on every pass because the call receives it by pointer. Any status
// other than success ends the loop, so an enumeration error shows up as missing variables; the
// guard stops one that never ends.
VarState ReadAll() {
  VarState out;
  std::vector<CHAR16> name(4096, 0);
  EFI_GUID guid{};
  for (int guard = 0; guard < 100000; ++guard) {
    UINT64 size = name.size() * sizeof(CHAR16);
    if (GetNextVariableNameLocal(&size, name.data(), &guid) != EFI_SUCCESS) break;
    std::u16string n(name.data());
    std::optional<std::vector<uint8_t>> value = GetVar(n, guid);
    // A variable that is listed but cannot be read gets a two-byte marker. It then counts as a
    // wrong value rather than as a loss, which the known window would excuse.
    out[{n, guid}] = value.value_or(std::vector<uint8_t>{0xDE, 0xAD});
  }
  return out;
}

namespace {

constexpr UINT32 kNv = 0x07;

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Gives the size and the first byte in decimal, so 25 bytes of 7 read "25 bytes [7...]". Two
// values that differ only later in their data look alike here, although CheckState compares them
// in full.
std::string Show(const std::optional<std::vector<uint8_t>>& v) {
  if (!v) return "absent";
  std::ostringstream os;
  os << v->size() << " bytes";
  if (!v->empty()) os << " [" << static_cast<int>((*v)[0]) << "...]";
  return os.str();
}

// What the uncut run learnt about each step.
struct Golden {
  std::vector<uint8_t> start;
  std::vector<VarState> before;
  std::vector<VarState> after;
  std::vector<uint64_t> erases;  // erase operations of each step
  // Erase and program operations from the point where a cut is armed up to the start of each
  // step, and up to the end of the last one.
  std::vector<uint64_t> changes;
};

// Reads are left out, so differences of this count can be passed as operation numbers to
// CutPowerAfterOps.
uint64_t Changes(SimulatedBoard& board) {
  NorFlash::Counters c = board.device().Totals();
  return c.eraseOps + c.programOps;
}

std::optional<std::vector<uint8_t>> Lookup(const VarState& s, const VarKey& k) {
  auto it = s.find(k);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

// first keeps the message for the report; only_losses has meaning only once ok is false.
struct Verdict {
  bool ok = true;
  bool only_losses = true;  // every violation is a variable that vanished
  std::string first;
};

// Takes the union of the keys of all three states, so that a variable that appeared from nowhere
// is noticed as well as one that vanished.
void CheckState(const VarState& now, const VarState& before, const VarState& after, Verdict* v) {
  std::set<VarKey> keys;
  for (const auto& [k, _] : now) keys.insert(k);
  for (const auto& [k, _] : before) keys.insert(k);
  for (const auto& [k, _] : after) keys.insert(k);
  for (const VarKey& k : keys) {
    auto got = Lookup(now, k);
    auto b = Lookup(before, k);
    auto a = Lookup(after, k);
    // Absence is a value like any other. While Beta is being deleted, its 40 old bytes or no Beta
    // at all pass, but 10 bytes fail. A variable the step leaves alone has equal before and after
    // values, so just that one value passes.
    if (got == b || got == a) continue;
    v->ok = false;
    // A missing variable gets this far only if it existed both before and after the step, which
    // makes it a true loss. A value that is present but wrong rules out the known window.
    if (got.has_value()) v->only_losses = false;
    if (v->first.empty()) {
      v->first = Narrow(k.name) + ": got " + Show(got) + ", before " + Show(b) + ", after " + Show(a);
    }
  }
}

// One more write and read after the cut, and the image equals flash.
void CheckStillWorks(SimulatedBoard& board, Verdict* v) {
  if (!board.NvImageMatchesFlash()) {
    v->ok = false;
    v->only_losses = false;
    v->first += " | memory image differs from flash";
  }
  std::vector<uint8_t> probe = {0x50, 0x4C};
  if (SetVar(u"PowerLossProbe", kVendorGuidC, kNv, probe) != EFI_SUCCESS || GetVar(u"PowerLossProbe", kVendorGuidC) != probe) {
    v->ok = false;
    v->only_losses = false;
    v->first += " | the write after the cut failed";
  }
  // NOR flash programming can only turn 1 bits into 0; getting a 1 back takes an erase. A fault
  // here means that something was programmed over bytes that had not been erased.
  if (board.device().Totals().programFaults != 0) {
    v->ok = false;
    v->only_losses = false;
    v->first += " | a program tried to set a 0 bit";
  }
}

// Prepares the start image on a board of its own, then measures the steps on a second board built
// from that image. The arming point must match the one in RunUntilCut, or the operation numbers in
// changes would point at the wrong steps.
Golden RunUncut(const Scenario& s) {
  Golden g;
  {
    SimulatedBoard board(s.layout);
    board.Boot();
    s.prepare(board);
    g.start = board.device().Frozen();
  }
  SimulatedBoard board(s.boot_layout.value_or(s.layout), g.start);
  uint64_t armed = 0;  // where RunUntilCut arms the cut: before the boot step, or after the boot
  // The boot is itself the first step here, so its before state has to come from an ordinary boot
  // of the same image under the normal layout. That extra board is gone before the measured one
  // boots.
  if (s.boot_layout) {
    {
      SimulatedBoard plain(s.layout, g.start);
      plain.Boot();
      g.before.push_back(ReadAll());
    }
    uint64_t erases = board.device().Totals().eraseOps;
    armed = Changes(board);
    g.changes.push_back(0);
    board.Boot();
    g.after.push_back(ReadAll());
    g.erases.push_back(board.device().Totals().eraseOps - erases);
  } else {
    board.Boot();
    // The operations of this boot are not part of any step, so counting starts after it.
    armed = Changes(board);
  }
  for (const Step& step : s.steps) {
    g.before.push_back(ReadAll());
    uint64_t erases = board.device().Totals().eraseOps;
    g.changes.push_back(Changes(board) - armed);
    step.run(board);
    g.after.push_back(ReadAll());
    g.erases.push_back(board.device().Totals().eraseOps - erases);
  }
  // The closing entry gives the last step an upper bound.
  g.changes.push_back(Changes(board) - armed);
  return g;
}

// Runs the scenario on a board from the start image with Arm applied at the cut's starting
// point; returns the index of the step during which the power was cut, or -1 when it never was.
int RunUntilCut(const Scenario& s, const Golden& g, SimulatedBoard& board, const std::function<void()>& arm) {
  int index = 0;
  if (s.boot_layout) {
    // Armed before the boot so that the cut can fall inside the start-up rebuild.
    arm();
    board.Boot();
    if (board.device().PowerCut()) return 0;
    index = 1;
  } else {
    board.Boot();
    arm();
  }
  for (const Step& step : s.steps) {
    // The step's status is ignored, since a step that loses power may well fail; PowerCut decides
    // instead.
    step.run(board);
    if (board.device().PowerCut()) return index;
    ++index;
  }
  (void)g;
  // The cut point lies beyond the last operation. Callers use this to end their loops, so they
  // need not know the number of operations beforehand.
  return -1;
}

// Counts cut points, not variables: several damaged variables after one cut add one. Known-window
// losses are counted without a description, and at most 8 descriptions are kept, while the
// counters go on.
void Record(SweepFigures* f, const Scenario& s, const std::string& where, const Verdict& v, bool known_window) {
  if (v.ok) return;
  if (std::getenv("NVRAM_POWERLOSS_VERBOSE")) {
    std::fprintf(stderr, "%s, %s: %s%s\n", s.name.c_str(), where.c_str(), v.first.c_str(),
                 known_window ? " (known window)" : v.only_losses ? "" : " (not only losses)");
  }
  if (known_window) {
    f->known_window++;
    return;
  }
  f->broken++;
  if (f->failures.size() < 8) f->failures.push_back(s.name + ", " + where + ": " + v.first);
}

// Bytes of the area header (firmware volume header and FFS file header) that the erase of the
// header's page runs through first.
constexpr size_t kHeaderBytes = 96;

// Checks the boot after a cut of step `cut`: set-up succeeds, the variables hold their values
// from before or after the step (or, in the known window, some are lost), one more write works.
void CheckBootAfterCut(const Scenario& s, const Golden& g, SimulatedBoard& board, int cut, const std::string& where,
                       SweepFigures* f) {
  f->cut_points++;
  Verdict v;
  if (board.Reboot() != EFI_SUCCESS) {
    v.ok = false;
    v.only_losses = false;
    v.first = "set-up failed after the cut";
  } else {
    CheckState(ReadAll(), g.before[cut], g.after[cut], &v);
    CheckStillWorks(board, &v);
  }
  const bool backup = s.layout.backup_offset.has_value();
  // A loss is excused only without a backup area and only if the step erased something in the
  // uncut run. A variable lost in a step that just programs counts as broken in either layout.
  Record(f, s, where, v, !backup && v.only_losses && g.erases[cut] > 0);
}

// Without a backup area: the power cut inside each erase, after every byte of the header the
// erase runs through, then once more inside each flash operation of the recovery boot (its own
// erase cut at the same byte).
void SweepHeaderErases(const Scenario& s, const Golden& g, const SweepOptions& options, SweepFigures* f) {
  // The uncut run knows how many erases a step made but not which operations they were. Each
  // operation of such a step is therefore cut once after 1 byte, and the board is asked what it
  // was doing.
  std::vector<uint64_t> erases;  // the change operations that are erases
  for (size_t step = 0; step < g.erases.size(); ++step) {
    if (g.erases[step] == 0) continue;
    for (uint64_t k = g.changes[step]; k < g.changes[step + 1]; ++k) {
      SimulatedBoard probe(s.boot_layout.value_or(s.layout), g.start);
      if (RunUntilCut(s, g, probe, [&] { probe.device().CutPowerAfterOps(k, 1); }) < 0) break;
      if (probe.device().CutDuring() == NorFlash::Op::Erase) erases.push_back(k);
    }
  }
  for (uint64_t k : erases) {
    // With a stride of 7 the erase is cut after 1, 8, 15 and so on up to 92 bytes, 14 points in
    // all.
    for (size_t done = 1; done <= kHeaderBytes; done += options.stride) {
      std::vector<uint8_t> frozen;
      std::ostringstream where;
      int cut;
      {
        SimulatedBoard board(s.boot_layout.value_or(s.layout), g.start);
        cut = RunUntilCut(s, g, board, [&] { board.device().CutPowerAfterOps(k, done); });
        if (cut < 0) break;
        // Copied before the check below, whose reboot and probe write change the flash. The second
        // cuts must start from the state the first one left.
        frozen = board.device().Frozen();
        where << "erase " << k << " cut after " << done << " bytes (step " << cut << ")";
        CheckBootAfterCut(s, g, board, cut, where.str(), f);
      }
      // The recovery boot, armed before its set-up, cut in turn inside each of its own flash
      // operations.
      for (uint64_t j = 0;; ++j) {
        SimulatedBoard second(s.layout, frozen);
        second.device().CutPowerAfterOps(j, done);
        second.Boot();
        if (!second.device().PowerCut()) break;
        std::ostringstream again;
        again << where.str() << ", recovery boot cut in operation " << j;
        // The same step index still applies: however often recovery is interrupted, the variables
        // must hold their values from before or after the step first cut.
        CheckBootAfterCut(s, g, second, cut, again.str(), f);
      }
    }
  }
}

}  // namespace

SweepFigures Sweep(const Scenario& s, const SweepOptions& options) {
  SweepFigures figures;
  Golden g = RunUncut(s);
  const bool backup = s.layout.backup_offset.has_value();
  struct Mode {
    CutMode mode;
    const char* what;
  };
  std::vector<Mode> modes = {{CutMode::kAfterOperations, "after operation"}};
  if (options.bytes) modes.push_back({CutMode::kAfterBytes, "after byte"});
  if (options.torn) modes.push_back({CutMode::kAfterBytesTorn, "torn byte"});
  for (const Mode& mode : modes) {
    // Starts at 0 so that the first operation or byte is covered too, and ends when the steps
    // finish before the cut is reached. Each point gets a new board from the start image.
    for (uint64_t k = 0;; k += options.stride) {
      SimulatedBoard board(s.boot_layout.value_or(s.layout), g.start);
      int cut = RunUntilCut(s, g, board, [&] {
        switch (mode.mode) {
          case CutMode::kAfterOperations: board.device().CutPowerAfterOps(k); break;
          case CutMode::kAfterBytes: board.device().CutPowerAfterBytes(k); break;
          case CutMode::kAfterBytesTorn: board.device().CutPowerAfterBytes(k, NorFlash::Tear::LowestBit); break;
        }
      });
      if (cut < 0) break;
      std::ostringstream where;
      where << mode.what << " " << k << " (step " << cut << ")";
      CheckBootAfterCut(s, g, board, cut, where.str(), &figures);
    }
  }
  if (!backup && options.header_erase) SweepHeaderErases(s, g, options, &figures);
  if (options.io_errors) {
    const NorFlash::Op kinds[] = {NorFlash::Op::Program, NorFlash::Op::Erase, NorFlash::Op::Read};
    for (NorFlash::Op kind : kinds) {
      for (uint64_t n = 1;; n += options.stride) {
        SimulatedBoard board(s.boot_layout.value_or(s.layout), g.start);
        if (s.boot_layout) break;  // start-up failures are covered by the cuts
        board.Boot();
        auto count = [&] {
          NorFlash::Counters c = board.device().Totals();
          return kind == NorFlash::Op::Program ? c.programOps : kind == NorFlash::Op::Erase ? c.eraseOps : c.readOps;
        };
        // Taken after the boot, so that its operations do not count towards n.
        uint64_t start = count();
        board.device().FailNth(kind, n);
        int failed = -1;
        for (size_t i = 0; i < s.steps.size(); ++i) {
          s.steps[i].run(board);
          // The failure belongs to the first step whose running total reaches n. If step 0 makes 3
          // operations and step 1 makes 4, n = 5 falls in step 1 as the total passes from 3 to 7.
          // Later steps are not run, because the recorded states describe this one.
          if (count() - start >= n) {
            failed = static_cast<int>(i);
            break;
          }
        }
        if (failed < 0) break;
        figures.io_error_points++;
        Verdict v;
        // Read before the reboot, so that what the running driver reports can be compared with
        // what the next boot finds in flash. A failed operation has no known window: even a plain
        // loss counts as broken here.
        VarState now = ReadAll();
        CheckState(now, g.before[failed], g.after[failed], &v);
        if (!board.NvImageMatchesFlash()) {
          v.ok = false;
          if (v.first.empty()) v.first = "memory image differs from flash";
        }
        if (board.Reboot() != EFI_SUCCESS) {
          v.ok = false;
          if (v.first.empty()) v.first = "set-up failed after the error";
        } else if (ReadAll() != now) {
          v.ok = false;
          if (v.first.empty()) v.first = "the next boot disagrees with what this one read";
        }
        if (!v.ok) {
          figures.io_error_broken++;
          std::ostringstream where;
          where << "failed " << (kind == NorFlash::Op::Program ? "program " : kind == NorFlash::Op::Erase ? "erase " : "read ")
                << n << " (step " << failed << ")";
          if (figures.failures.size() < 8) figures.failures.push_back(s.name + ", " + where.str() + ": " + v.first);
        }
      }
    }
  }
  return figures;
}

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Everything is captured by copy, including the GUID behind the reference, because the step runs
// many times after the arguments are gone.
Step Write(std::u16string name, const EFI_GUID& guid, UINT32 attributes, std::vector<uint8_t> data) {
  return {"write " + Narrow(name), [=](SimulatedBoard&) { return SetVar(name, guid, attributes, data); }};
}

BoardLayout Layout(bool with_backup) {
  BoardLayout layout;
  layout.flash_size = 0x20000;
  layout.area_size = 0x4000;
  layout.backup_offset = with_backup ? std::optional<uint64_t>(0x8000) : std::nullopt;
  return layout;
}

// Scenarios write one or two of these variables at most; the others show whether a step damages
// its neighbours.
void Base(SimulatedBoard&) {
  SetVar(u"Alpha", kVendorGuidA, kNv, Bytes(20, 1));
  SetVar(u"Beta", kVendorGuidA, kNv, Bytes(40, 2));
  SetVar(u"BootOrder", EFI_GLOBAL_VARIABLE, kNv, {0x01, 0x00});
  SetVar(u"Boot0001", EFI_GLOBAL_VARIABLE, kNv, Bytes(30, 3));
}

// Room left for records in the non-volatile store.
int64_t Room() {
  const VAR_STORE_INFO* s = gDriverState.StoreTable.NvStore;
  return static_cast<int64_t>(s->ImageSize) - (s->FreePointer - s->Image) - 16 * (s->GuidCount + 1) - 10;
}

// Superseded values until a 2000-byte write no longer fits without a reclaim.
void NearlyFull(SimulatedBoard& b) {
  Base(b);
  // Consecutive values differ in their fill byte, so no write repeats the stored value. The limit
  // of 1000 ends the loop if the room never shrinks.
  for (int i = 0; Room() >= 2010 && i < 1000; ++i) {
    SetVar(u"Churn", kVendorGuidB, kNv, Bytes(300, static_cast<uint8_t>(i)));
  }
}

}  // namespace

std::vector<Scenario> StandardScenarios(bool with_backup) {
  BoardLayout layout = Layout(with_backup);
  std::vector<Scenario> out;
  out.push_back({"create", layout, Base, {Write(u"Gamma", kVendorGuidA, kNv, Bytes(50, 9))}, std::nullopt});
  out.push_back({"update", layout, Base, {Write(u"Alpha", kVendorGuidA, kNv, Bytes(25, 7))}, std::nullopt});
  // Beta may read as its 40 old bytes or as all 50, but not as something in between.
  out.push_back({"append", layout, Base,
                 {Write(u"Beta", kVendorGuidA, kNv | EFI_VARIABLE_APPEND_WRITE, Bytes(10, 8))}, std::nullopt});
  out.push_back({"delete", layout, Base, {Write(u"Beta", kVendorGuidA, kNv, {})}, std::nullopt});
  out.push_back({"reclaim", layout, NearlyFull, {Write(u"Alpha", kVendorGuidA, kNv, Bytes(2000, 6))}, std::nullopt});
  // The area has 16384 bytes, and 9000 + 1500 + 6000 is already 16500, so the new ConOut cannot
  // simply be added behind the old one.
  out.push_back({"purge", layout,
                 [](SimulatedBoard& b) {
                   Base(b);
                   SetVar(u"Unlisted", kVendorGuidB, kNv, Bytes(9000, 4));
                   SetVar(u"ConOut", EFI_GLOBAL_VARIABLE, kNv, Bytes(1500, 5));
                 },
                 {Write(u"ConOut", EFI_GLOBAL_VARIABLE, kNv, Bytes(6000, 6))}, std::nullopt});

  // An outside tool writes a new image, not yet adopted, into the area in use; the next write
  // adopts it and carries over what must survive.
  auto outside = std::make_shared<std::vector<uint8_t>>();
  out.push_back({"outside change",
                 layout,
                 [outside](SimulatedBoard& b) {
                   Base(b);
                   SetVar(u"PK", EFI_GLOBAL_VARIABLE, kNv, Bytes(16, 0x11));
                   uint64_t offset = gDriverState.FlashStore.ActiveArea - FlashAccess::Current()->Base();
                   auto flash = b.device().MutableBytes();
                   std::vector<uint8_t> saved(flash.begin() + offset, flash.begin() + offset + b.layout().area_size);
                   SetVar(u"Outside", kVendorGuidB, kNv, Bytes(12, 0x22));
                   SetVar(u"PK", EFI_GLOBAL_VARIABLE, kNv, {});
                   outside->assign(flash.begin() + offset, flash.begin() + offset + b.layout().area_size);
                   UINT32 h = GetAreaHeaderEnd(outside->data());
                   (*outside)[h + FFS_STATE_OFFSET] = 0xF8;
                   // Puts the old area back, so the start image still has PK and lacks Outside.
                   // The driver on this board no longer matches its flash, but the board is
                   // dropped once the image is taken.
                   std::copy(saved.begin(), saved.end(), flash.begin() + offset);
                 },
                 {{"outside tool writes the area",
                   [outside](SimulatedBoard& b) {
                     uint64_t offset = gDriverState.FlashStore.ActiveArea - FlashAccess::Current()->Base();
                     auto flash = b.device().MutableBytes();
                     std::copy(outside->begin(), outside->end(), flash.begin() + offset);
                     return EFI_SUCCESS;
                   }},
                  Write(u"Alpha", kVendorGuidA, kNv, Bytes(22, 0x33))},
                 std::nullopt});

  // The rebuild from defaults that the earlier boot phase asks for at start-up.
  BoardLayout rebuild = layout;
  // Only the measured boot carries this flag; the preparation and the boot that reads the before
  // state use the plain layout. The default Alpha is filled with 0xD0 and the stored one with 1,
  // so the two can be told apart.
  rebuild.flags = TABLE_FLAG_REBUILD_FROM_DEFAULTS;
  out.push_back({"rebuild from defaults", layout,
                 [](SimulatedBoard& b) {
                   StoreBuilder defaults(512);
                   defaults.AddVariable(u"Alpha", kVendorGuidA, Bytes(20, 0xD0));
                   SetVar(u"StdDefaults", DEFAULTS_VARIABLE_GUID, 0x03, defaults.image());
                   Base(b);
                 },
                 {}, rebuild});
  return out;
}

// In the same build a seed gives the same steps, and it is part of the name so that a failure can
// be repeated. One choice in six deletes, one appends 1 to 64 bytes and four replace with 1 to
// 900. Only Alpha and Beta exist at first, so deletes and appends also meet absent variables.
Scenario RandomScenario(bool with_backup, uint32_t seed, int steps) {
  Scenario s{"random seed " + std::to_string(seed), Layout(with_backup), Base, {}, std::nullopt};
  std::mt19937 rng(seed);
  const std::u16string names[] = {u"Alpha", u"Beta", u"R0", u"R1", u"R2", u"R3", u"Long\u00e9Name", u"Wide\u4e2d"};
  for (int i = 0; i < steps; ++i) {
    const std::u16string& name = names[rng() % 8];
    UINT32 attributes = kNv;
    std::vector<uint8_t> data;
    switch (rng() % 6) {
      case 0: break;  // delete
      case 1:
        attributes |= EFI_VARIABLE_APPEND_WRITE;
        data = Bytes(1 + rng() % 64, static_cast<uint8_t>(rng()));
        break;
      default: data = Bytes(1 + rng() % 900, static_cast<uint8_t>(rng())); break;
    }
    s.steps.push_back(Write(name, kVendorGuidA, attributes, data));
  }
  return s;
}

}  // namespace nvram_test
