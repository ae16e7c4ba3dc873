/*
 * Walks the records of one store area, and of the defaults images held in its variables, and turns
 * what it sees into counts and findings. WalkArea copies the area, has the store functions set the
 * cursors and runs a Walker over the copy. A run makes three passes: the first collects the valid
 * records and the end of the walk, the second follows the links between them and notes GUID table
 * use, and the third measures the space behind them from both results.
 */
#include "tools/nvram/check.h"

#include <cstring>
#include <map>
#include <set>

#include "persistence/defaults_store.h"
#include "persistence/record_writers.h"
#include "store/le_bytes.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace nvram_tool {

namespace {

bool AllErased(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// The stored name of a head record, and whether its terminator lies inside the record.
std::u16string RecordName(const uint8_t *record, bool *terminated) {
  std::u16string name;
  const bool narrow = (RecordFlags(record) & RECORD_NARROW_NAME) != 0;
  const uint32_t size = RecordSize(record);
  const uint32_t unit = narrow ? 1 : 2;
  *terminated = false;
  // The bound covers a whole character, so half of one is never read: with 2-byte characters, a
  // name at 16 and a size of 21, reads start at 16 and 18, while 20 + 2 exceeds 21. Without a
  // terminator the characters found are still returned.
  for (uint32_t at = RecordNameOffset(record); at + unit <= size; at += unit) {
    char16_t c = narrow ? record[at] : ReadChar16(record + at);
    if (c == 0) {
      *terminated = true;
      break;
    }
    name += c;
  }
  return name;
}

std::string Quoted(const std::u16string &name) {
  std::string quoted = "\"";
  quoted += Utf16ToUtf8(name);
  quoted += '"';
  return quoted;
}

class Walker {
 public:
  Walker(VAR_STORE_INFO *store, uint64_t base, bool defaultsImage, StoreWalk *out)
      : store_(store), base_(base), defaultsImage_(defaultsImage), out_(out) {}

  // The order matters: WalkRecords sets records_ and walkEnd_ for the other two, and CheckTail
  // also needs the largest GUID index that FollowChains finds.
  void Run() {
    WalkRecords();
    FollowChains();
    CheckTail();
  }

 private:
  // Where the records end: the free pointer of a store, the end of the walk in a defaults image
  // (whose free pointer stays at the image's end).
  const uint8_t *RecordsLimit() const { return defaultsImage_ ? walkEnd_ : store_->FreePointer; }
  uint64_t At(const uint8_t *p) const { return base_ + static_cast<uint64_t>(p - store_->Image); }
  void Report(Finding::Kind kind, const uint8_t *p, std::string text) {
    out_->findings.push_back(Finding{kind, At(p), std::move(text)});
  }

  // Every record from the first-record offset to the free pointer, the invalid ones stepped over
  // by the same rule as the driver's traversal.
  void WalkRecords() {
    uint8_t *p = store_->Image + store_->FirstRecordOffset;
    uint8_t *const free = store_->FreePointer;
    walkEnd_ = free;
    while (p < free) {
      // Holds the start of the item being judged, so an early return leaves it where the walk
      // stopped.
      walkEnd_ = p;
      if (IsValidRecord(p, store_)) {
        records_.push_back(p);
        p += RecordSize(p);
        continue;
      }
      const int64_t room = free - p;
      if (room >= static_cast<int64_t>(RECORD_HEADER_SIZE) && AllErased(p, RECORD_HEADER_SIZE)) {
        if (!defaultsImage_) {
          Report(Finding::Kind::Damaged, p,
                 "erased bytes inside the records (up to " + Hex(At(free)) +
                     "): the driver's walk stops here and the records behind are lost");
        }
        return;
      }
      if (room < static_cast<int64_t>(RECORD_MIN_SIZE)) {
        Report(Finding::Kind::Damaged, p, std::to_string(room) + " bytes too short for a record end the records");
        return;
      }
      const uint16_t size = RecordSize(p);
      // The subtraction wraps in 16 bits, so one comparison rejects sizes just below the minimum:
      // RECORD_MIN_SIZE itself gives 0 and passes, one less gives 0xFFFF and fails. The second
      // test keeps the step within the free pointer.
      const bool plausible = static_cast<uint16_t>(size - RECORD_MIN_SIZE) <= 0xFFF3 && size <= room;
      const bool signature = RecordSignature(p) == RECORD_SIGNATURE;
      // The tests run from specific damage to general. With a plausible size the walk goes on
      // behind the bytes; without one nothing tells where the next record starts, so it ends.
      if (!signature && AllErased(p, 4) && plausible) {
        Report(Finding::Kind::Unfinished, p,
               "record of " + std::to_string(size) +
                   " bytes whose signature was never written: a write cut short; readers skip it");
      } else if (signature && RecordFlags(p) == 0xFF && plausible) {
        Report(Finding::Kind::Damaged, p,
               "record of " + std::to_string(size) + " bytes with a signature but erased flags; readers skip it");
      } else if (signature && plausible && ComputeRecordChecksum(p) != 0) {
        Report(Finding::Kind::Damaged, p,
               "record of " + std::to_string(size) + " bytes whose checksum does not hold; readers skip it");
      } else if (plausible) {
        Report(Finding::Kind::Damaged, p,
               "not a record (" + std::string(signature ? "signature \"NVAR\"" : "no signature") + ", size " +
                   std::to_string(size) + "); readers skip its " + std::to_string(size) + " bytes");
      } else {
        Report(Finding::Kind::Damaged, p,
               std::string(signature ? "record" : "bytes") + " with an impossible size " + std::to_string(size) +
                   ": the driver's walk stops here; " + std::to_string(room) + " bytes up to " + Hex(At(free)) +
                   " cannot be read as records");
        return;
      }
      p += size;
    }
    walkEnd_ = p;
  }

  // Every chain from its head record, as GetLastRecord follows it; then the data-only records that
  // no chain reaches.
  void FollowChains() {
    // Shared by all chains: a value is accepted into one chain at most, which also ends a chain
    // whose links form a loop.
    std::set<const uint8_t *> reached;
    std::map<std::string, const uint8_t *> live;
    for (uint8_t *head : records_) {
      ++out_->records;
      if (RecordFlags(head) & RECORD_DATA_ONLY) continue;
      bool terminated = false;
      std::u16string name = RecordName(head, &terminated);
      // A deleted head's chain is followed too, so its values count as reached and are not
      // reported as unlinked.
      const bool isLive = (RecordFlags(head) & RECORD_VALID) != 0;
      if (!terminated) {
        Report(Finding::Kind::Damaged, head, "head record whose name has no terminator inside the record");
      }
      CheckGuid(head, name);
      uint64_t chain = 0;
      uint8_t *current = head;
      reached.insert(head);
      while (RecordNext(current) != RECORD_NO_NEXT) {
        if (!HasUsableLink(current, store_)) {
          Report(Finding::Kind::Damaged, current,
                 "link of " + Quoted(name) + " (" + Hex(RecordNext(current)) +
                     ") leads outside the records; the value here stays in force");
          break;
        }
        // A link is a distance from the start of the record that holds it: 0x40 in a record at
        // 0x1000 leads to 0x1040.
        uint8_t *next = current + RecordNext(current);
        if (!IsValidRecord(next, store_)) {
          Report(Finding::Kind::Damaged, current,
                 "link of " + Quoted(name) + " leads to " + Hex(At(next)) +
                     ", where no valid record is; the value here stays in force");
          break;
        }
        if ((RecordFlags(next) & RECORD_DATA_ONLY) == 0 || reached.count(next) != 0) {
          Report(Finding::Kind::Damaged, current,
                 "link of " + Quoted(name) + " leads to " + Hex(At(next)) +
                     ", which is not a value of this variable; the value here stays in force");
          break;
        }
        reached.insert(next);
        current = next;
        ++chain;
      }
      if (isLive) {
        // The head stays in use for its name after its value is superseded. A head of 60 bytes
        // with updates of 30 and 34 adds 94 live bytes and 2 superseded values; the middle 30
        // bytes become dead.
        out_->liveBytes += RecordSize(head) + (current != head ? RecordSize(current) : 0u);
        ++out_->liveVariables;
        out_->supersededValues += chain;
        // The GUID takes a fixed 16 bytes, so two keys match only when GUID and name are both
        // equal byte for byte.
        std::string key(reinterpret_cast<const char *>(GetRecordGuid(head, store_)), sizeof(EFI_GUID));
        key.append(reinterpret_cast<const char *>(name.data()), name.size() * sizeof(char16_t));
        // An existing entry is left alone by emplace, so the map keeps the head that comes first
        // in the store.
        auto [it, inserted] = live.emplace(key, head);
        if (!inserted) {
          Report(Finding::Kind::Damaged, head,
                 "second live head record of " + Quoted(name) + " (the first is at " + Hex(At(it->second)) +
                     "); readers see only the first");
        }
        // Names are gathered from a store alone, so no defaults images are looked for inside a
        // defaults image.
        if (!defaultsImage_ &&
            std::memcmp(GetRecordGuid(head, store_), &DEFAULTS_VARIABLE_GUID, sizeof(EFI_GUID)) == 0) {
          defaultsNames_.push_back(name);
        }
      } else {
        ++out_->deletedVariables;
      }
    }
    uint64_t total = 0;
    for (uint8_t *r : records_) total += RecordSize(r);
    // No record is counted as live twice, as a head is not accepted as a value and a value is
    // reached once, so this cannot drop below zero.
    out_->deadBytes = total - out_->liveBytes;
    for (uint8_t *r : records_) {
      if ((RecordFlags(r) & RECORD_DATA_ONLY) && reached.count(r) == 0) {
        Report(Finding::Kind::Unfinished, r,
               "data-only record of " + std::to_string(RecordSize(r)) +
                   " bytes linked from no chain: an update whose link was never programmed; the variable keeps its "
                   "previous value");
      }
    }
  }

  void CheckGuid(const uint8_t *head, const std::u16string &name) {
    if (RecordFlags(head) & RECORD_INLINE_GUID) return;
    const uint8_t index = head[RECORD_OFFSET_GUID];
    if (index > largestGuidIndex_) largestGuidIndex_ = index;
    // The table grows downwards in 16-byte slots, so index 2 lies 32 bytes below slot 0.
    const uint8_t *slot = store_->GuidSlot0 - 16 * static_cast<int64_t>(index);
    if (slot < RecordsLimit()) {
      Report(Finding::Kind::Damaged, head,
             "GUID index " + std::to_string(index) + " of " + Quoted(name) + " lies inside the records");
    } else if (AllErased(slot, sizeof(EFI_GUID))) {
      Report(Finding::Kind::Damaged, head,
             "GUID index " + std::to_string(index) + " of " + Quoted(name) + " refers to an erased GUID table slot");
    }
  }

  // The free space between the records and the GUID table must be erased before the driver
  // appends to it.
  void CheckTail() {
    out_->recordsEnd = static_cast<uint64_t>(RecordsLimit() - store_->Image);
    // A defaults image's cursors never count its GUID table; the largest index in use does.
    out_->guidCount = defaultsImage_ ? largestGuidIndex_ + 1 : store_->GuidCount;
    // Offset of the lowest slot in use. With slot 0 at 0xFFF0 and 3 GUIDs this is 0xFFF0 + 16 - 48
    // = 0xFFD0, the start of slot 2.
    const int64_t lowSlot = static_cast<int64_t>(store_->GuidSlot0 - store_->Image) + 16 -
                            16 * static_cast<int64_t>(out_->guidCount);
    // Signed, so that records overlapping the table give a negative gap and not a huge one.
    const int64_t gap = lowSlot - static_cast<int64_t>(out_->recordsEnd);
    out_->freeBytes = gap > 0 ? static_cast<uint64_t>(gap) : 0;
    if (defaultsImage_) return;
    if (gap < 0) {
      Report(Finding::Kind::Damaged, store_->FreePointer, "the records run into the GUID table");
      return;
    }
    const uint8_t *p = store_->FreePointer;
    const uint8_t *end = store_->Image + lowSlot;
    while (p < end && *p == 0xFF) ++p;
    if (p < end) {
      // Trims erased bytes from the end; the span keeps erased bytes between written ones. It
      // cannot pass p, which is not erased: with written bytes at 2 and 4 the span is 5 - 2 = 3
      // bytes.
      const uint8_t *last = end;
      while (last > p && last[-1] == 0xFF) --last;
      const std::string span = std::to_string(last - p) + " bytes behind the last record are not erased";
      if (last - p >= 4 && RecordSignature(p) == RECORD_SIGNATURE) {
        Report(Finding::Kind::Damaged, p,
               span + ": a record here has an impossible size or is cut off, so it and everything behind it are "
                      "lost to readers; the next write compacts the store first");
      } else {
        Report(Finding::Kind::Unfinished, p,
               span + ": a write that stopped before its record was complete; readers ignore them and the next "
                      "write compacts the store first");
      }
    } else if (!IsStoreClean(store_)) {
      Report(Finding::Kind::Unfinished, store_->FreePointer,
             "the store is not clean behind its last record; the next write compacts the store first");
    }
  }

 public:
  std::vector<std::u16string> defaultsNames_;

 private:
  VAR_STORE_INFO *store_;
  uint64_t base_;
  bool defaultsImage_;
  StoreWalk *out_;
  std::vector<uint8_t *> records_;
  const uint8_t *walkEnd_ = nullptr;
  int largestGuidIndex_ = 0;
};

}  // namespace

StoreWalk WalkArea(std::span<const uint8_t> image, const AreaProbe &area) {
  StoreWalk walk;
  walk.label = area.label + " area";
  walk.base = area.offset;
  // This buffer must outlive the walkers and the defaults stores opened from it. The result holds
  // offsets and text, no pointers into it.
  std::vector<uint8_t> copy(area.size);
  std::memcpy(copy.data(), image.data() + area.offset, area.size);

  VAR_STORE_INFO store = {};
  store.Image = copy.data();
  store.ImageSize = copy.size();
  store.FirstRecordOffset = area.FirstRecordOffset();
  store.StoreFlags = STORE_NON_VOLATILE;
  // These two calls supply the free pointer and the GUID cursors that Walker reads, so they come
  // before it.
  InitStoreCursors(&store);
  FindStoreEnd(&store);

  Walker walker(&store, area.offset, false, &walk);
  walker.Run();

  for (const std::u16string &name : walker.defaultsNames_) {
    if (!IsDefaultsVariable(name.c_str(), &DEFAULTS_VARIABLE_GUID)) continue;
    VAR_STORE_INFO defaults = {};
    if (OpenDefaultsStore(name.c_str(), &store, &defaults) == nullptr) continue;
    StoreWalk inner;
    inner.label = "defaults image " + Utf16ToUtf8(name);
    // Measured within the copy and then moved to the image file: 0x480 into an area at 0x20000
    // gives 0x20480.
    inner.base = area.offset + static_cast<uint64_t>(defaults.Image - store.Image);
    Walker(&defaults, inner.base, true, &inner).Run();
    walk.defaults.push_back(std::move(inner));
  }
  return walk;
}

}  // namespace nvram_tool
