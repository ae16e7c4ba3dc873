// The board's GPNV area from any start content: a 16 MiB board boots with the input's first part
// laid into the area (the rest of it erased), then a short sequence of SetVariable calls of
// protected board variables (new values of any size and fill, deletions) and of the collection
// marker goes through the published services, and the board boots once more from the flash.
// Before a call the chip may be told to fail some of the programs or erases the call sends.
//
// After every call: the service answers what the store can answer (a write EFI_SUCCESS or
// EFI_OUT_OF_RESOURCES, a deletion EFI_SUCCESS or, for a variable not stored, EFI_NOT_FOUND);
// the free position lies inside the area, either at its end (the area counts as full) or where
// the walk of the records ends with only erased bytes after it; a successful write whose record
// fits an area compacted to its live records is found by the search with exactly the new value;
// after a deletion the search finds no live record of the name (the last two only for calls
// without failed programs or erases, which may leave the old value). After the reboot the search finds
// what it found before; when the marker was stored, the boot either left it (it could not make
// the area good) or deleted it with every stored protected variable mirrored. Any failure aborts.
//
// Input: a u16 count n, then n bytes (as many as there are, at most 64 KiB) for the start of the
// area, then up to 16 steps, each: a byte picking the variable (0xFF: set the marker; 0xFE and
// 0xFD: with one or two more bytes, the next call's failed programs or erases), a byte picking
// the size (and for some sizes one or two more), a byte for the fill's pattern length and the
// pattern.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "board/board_data_hooks.h"
#include "board/gpnv_area.h"
#include "board/gpnv_format.h"
#include "support/boot_fixture.h"
#include "support/gpnv_records.h"

// A named namespace: the fuzz regression test builds every target into one file.
namespace fuzz_gpnv {

using namespace nvram_test;

constexpr size_t kMaxCalls = 16;
constexpr UINT32 kAttributes = 0x07;  // NV, BS, RT
constexpr EFI_GUID kGarbageGuid = GPNV_GARBAGE_GUID_INIT;

[[noreturn]] void Fail(const char *what, const std::u16string &name = u"") {
  std::fprintf(stderr, "fuzz_gpnv: %s (%s)\n", what, std::string(name.begin(), name.end()).c_str());
  std::abort();
}

struct Protected {
  std::u16string name;
  EFI_GUID guid;
};

const std::vector<Protected> &ProtectedList() {
  static const std::vector<Protected> list = [] {
    std::vector<Protected> all;
    const EFI_GUID *guid = nullptr;
    for (UINTN i = 0; const CHAR16 *name = BoardProtectedVariable(i, &guid); ++i) all.push_back({name, *guid});
    return all;
  }();
  return list;
}

// The area as the driver's walk sees its bytes: where the walk ends and how many bytes its live
// records take (what a compaction keeps).
struct Walk {
  uint64_t end;
  uint64_t live;
};

Walk WalkArea(std::span<const uint8_t> flash) {
  const uint8_t *area = flash.data() + kGpnvOffsetIn16MiB;
  Walk w{0, 0};
  while (w.end + GPNV_HEADER_SIZE <= GPNV_AREA_SIZE && std::memcmp(area + w.end, "GPNV", 4) == 0) {
    const uint64_t length = area[w.end + GPNV_LENGTH_OFFSET] | area[w.end + GPNV_LENGTH_OFFSET + 1] << 8;
    if (length < GPNV_HEADER_SIZE || w.end + length > GPNV_AREA_SIZE) break;
    if (area[w.end + GPNV_STATE_OFFSET] == GPNV_STATE_LIVE) w.live += length;
    w.end += length;
  }
  return w;
}

// One comparison, not a loop of byte compares that the coverage instrumentation traces one by one.
bool ErasedFrom(std::span<const uint8_t> flash, uint64_t offset) {
  static const std::vector<uint8_t> erased(GPNV_AREA_SIZE, 0xFF);
  return std::memcmp(flash.data() + kGpnvOffsetIn16MiB + offset, erased.data(), GPNV_AREA_SIZE - offset) == 0;
}

// The area record stays where it is, and the next record can only go where nothing was written.
void CheckArea(Boot &boot) {
  const GPNV_AREA *area = gGpnv.Area;
  if (area == nullptr) Fail("the board has no GPNV area");
  if (area->Base != GPNV_AREA_BASE || area->Size != GPNV_AREA_SIZE) Fail("the area moved or changed its size");
  if (area->Free < area->Base || area->Free > area->Base + area->Size) Fail("the free position lies outside the area");
  const uint64_t free = area->Free - area->Base;
  if (free == GPNV_AREA_SIZE) return;  // full: the next write compacts it
  if (free != WalkArea(boot.device().Bytes()).end) Fail("the free position is not where the records end");
  if (!ErasedFrom(boot.device().Bytes(), free)) Fail("the bytes after the free position are not erased");
}

std::optional<std::vector<uint8_t>> Stored(Boot &boot, const std::u16string &name, const EFI_GUID &guid) {
  std::vector<uint8_t> value;
  if (boot.Get(name, guid, &value) != EFI_SUCCESS) return std::nullopt;
  return value;
}

// Up to 8 KiB: mostly a few hundred bytes, sometimes 0 (a deletion).
std::vector<uint8_t> ValueFrom(FuzzInput &in) {
  const uint8_t pick = in.Byte();
  size_t size = 0;
  if (pick >= 0x20 && pick < 0xC0) {
    size = 1 + in.Byte();
  } else if (pick >= 0xC0) {
    size = in.Word() & 0x1FFF;
  }
  return in.Pattern(size);
}

void SetMarker(Boot &boot) {
  const EFI_STATUS status = boot.Set(u"VelkGpnvGarbage", kGarbageGuid, kAttributes, {0x79, 0x13, 0x20, 0xA1});
  if (status != EFI_SUCCESS && status != EFI_OUT_OF_RESOURCES) Fail("the marker write failed");
  CheckArea(boot);
}

// With Faulted, the chip failed some of the call's programs or erases: the area may keep the old
// value or lose values (with the marker stored), but its free position stays sound.
void SetProtected(Boot &boot, const Protected &v, const std::vector<uint8_t> &value, bool faulted) {
  const bool wasStored = Stored(boot, v.name, v.guid).has_value();
  const uint64_t record = GPNV_HEADER_SIZE + v.name.size() + 1 + value.size();
  const uint64_t live = WalkArea(boot.device().Bytes()).live;
  const EFI_STATUS status = boot.Set(v.name, v.guid, kAttributes, value);
  CheckArea(boot);
  const std::optional<std::vector<uint8_t>> mirrored = GpnvLiveValue(boot.device().Bytes(), v.name);
  const std::optional<std::vector<uint8_t>> stored = Stored(boot, v.name, v.guid);
  if (value.empty()) {
    if (status != (wasStored ? EFI_SUCCESS : EFI_NOT_FOUND)) Fail("a deletion answered another status", v.name);
    if (stored) Fail("a deleted variable is still stored", v.name);
    if (mirrored && !faulted) Fail("a deleted variable keeps a live GPNV record", v.name);
    return;
  }
  if (status == EFI_OUT_OF_RESOURCES) return;  // the store is full
  if (status != EFI_SUCCESS) Fail("a write answered another status", v.name);
  if (stored != value) Fail("the store holds another value", v.name);
  // The record goes in after the live records when it does not fit at the free position; the
  // old live record of the name is among them until the new one is in.
  if (!faulted && live + record <= GPNV_AREA_SIZE && mirrored != value) Fail("the GPNV area does not hold the new value", v.name);
}

// A failure the platform reports aborts; the hardware keeps no log of the many window reads.
void Quiet(Boot &boot) {
  boot.platform().SetFailureHook([](const std::string &message) { Fail(message.c_str()); });
  boot.platform().Hardware().SetRecording(false);
}

// The flash after the first boot and what the next boot must find in it.
struct AfterFirstBoot {
  std::vector<uint8_t> flash;
  bool marker = false;
  std::vector<std::optional<std::vector<uint8_t>>> mirrored;
  std::vector<std::optional<std::vector<uint8_t>>> stored;
};

AfterFirstBoot FirstBoot(std::vector<uint8_t> flash, FuzzInput &in) {
  const std::vector<Protected> &list = ProtectedList();
  Boot boot(std::move(flash));
  Quiet(boot);
  if (boot.Load() != EFI_SUCCESS) Fail("the board did not start");
  if (boot.chip() == nullptr) Fail("the board has no SPI chip");
  CheckArea(boot);
  bool faulted = false;
  for (size_t step = 0; step < kMaxCalls && !in.done(); ++step) {
    const uint8_t pick = in.Byte();
    if (pick == 0xFF) {
      SetMarker(boot);
    } else if (pick == 0xFE) {
      boot.chip()->FailPrograms(1 + in.Byte() % 8);
      faulted = true;
    } else if (pick == 0xFD) {
      // Some erases fail, after a number that succeed: a compaction stops part-way.
      const uint8_t count = in.Byte();
      const uint8_t after = in.Byte();
      boot.chip()->FailErases(1 + count % 4, 0, after % 16);
      faulted = true;
    } else {
      SetProtected(boot, list[pick % list.size()], ValueFrom(in), faulted);
      // The faults are for this call only.
      boot.chip()->FailPrograms(0);
      boot.chip()->FailErases(0);
      faulted = false;
    }
  }
  AfterFirstBoot after;
  after.marker = Stored(boot, u"VelkGpnvGarbage", kGarbageGuid).has_value();
  for (const Protected &v : list) {
    after.mirrored.push_back(GpnvLiveValue(boot.device().Bytes(), v.name));
    after.stored.push_back(Stored(boot, v.name, v.guid));
  }
  after.flash = boot.device().Frozen();
  return after;
}

// The next boot keeps the store and the area as they were, unless the marker was stored: then it
// either leaves the marker or deletes it with every stored protected variable mirrored.
void NextBoot(AfterFirstBoot &first) {
  const std::vector<Protected> &list = ProtectedList();
  Boot next(std::move(first.flash));
  Quiet(next);
  if (next.Load() != EFI_SUCCESS) Fail("the board did not start again");
  CheckArea(next);
  const bool markerLeft = Stored(next, u"VelkGpnvGarbage", kGarbageGuid).has_value();
  if (markerLeft && !first.marker) Fail("the next boot stored the marker");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::optional<std::vector<uint8_t>> now = GpnvLiveValue(next.device().Bytes(), list[i].name);
    if (Stored(next, list[i].name, list[i].guid) != first.stored[i]) Fail("the store lost a value", list[i].name);
    if (!first.marker && now != first.mirrored[i]) Fail("the next boot changed the GPNV area", list[i].name);
    if (first.marker && !markerLeft && first.stored[i] && now != first.stored[i]) {
      Fail("the marker was deleted with a stored variable not mirrored", list[i].name);
    }
  }
}

}  // namespace fuzz_gpnv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzz_gpnv;
  FuzzInput head(data, size);
  const size_t areaBytes = std::min<size_t>({head.Word(), size > 2 ? size - 2 : 0, GPNV_AREA_SIZE});
  const size_t rest = size > 2 + areaBytes ? 2 + areaBytes : size;
  FuzzInput calls(data + rest, size - rest);
  std::vector<uint8_t> flash(kBoardFlashSize, 0xFF);
  if (areaBytes != 0) std::memcpy(flash.data() + kGpnvOffsetIn16MiB, data + 2, areaBytes);
  AfterFirstBoot first = FirstBoot(std::move(flash), calls);
  NextBoot(first);
  return 0;
}
