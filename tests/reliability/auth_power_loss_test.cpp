// Power cuts during authenticated key updates: a signed replacement of db and a signed append to
// it, cut after every flash operation and every few bytes (torn or not). After each cut the next
// boot must show the old value with the old timestamp or the new value with the new one, never a
// mix: a new value with the old time would let the old update be replayed over it, an old value
// with the new time would refuse every update in between. The time is probed with an update
// stamped between the two: it must pass exactly when the old value is there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/well_known_guids.h"
#include "support/boot_fixture.h"
#include "support/key_set.h"

namespace nvram_test {
namespace {

using Bytes = std::vector<uint8_t>;

struct AuthCutFigures {
  uint64_t cut_points = 0;
  uint64_t old_value = 0;
  uint64_t new_value = 0;
  uint64_t broken = 0;
  std::vector<std::string> failures;
};

class AuthPowerLossTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new KeySet({"PK", "KEK", "DB", "DB2", "DB3"});
    const KeySet& k = *keys_;
    pk_ = k.Enroll("PK", "PK", "PK", "2026-03-01 00:00:00");
    kek_ = k.Enroll("KEK", "KEK", "PK", "2026-03-01 00:00:01");
    db_ = k.Enroll("db", "DB", "KEK", "2026-03-01 00:00:02");
    replace_ = k.Enroll("db", "DB2", "KEK", "2026-03-03 00:00:00");
    append_ = k.Enroll("db", "DB2", "KEK", "2026-03-03 00:00:00", true);
    probe_ = k.Enroll("db", "DB3", "KEK", "2026-03-02 00:00:00");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The enrolled keys; with Free set, plain variables fill the store until about Free bytes are
  // left, so that the update goes through a compaction and the commit through the backup area.
  static Bytes StartFlash(size_t free = 0) {
    Boot boot;
    EXPECT_EQ(boot.Load(), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"PK", EFI_GLOBAL_VARIABLE, kAuthNvBsRt, pk_), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"KEK", EFI_GLOBAL_VARIABLE, kAuthNvBsRt, kek_), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNvBsRt, db_), EFI_SUCCESS);
    if (free != 0) {
      auto left = [] {
        const VAR_STORE_INFO* s = gDriverState.StoreTable.NvStore;
        return static_cast<size_t>(s->ImageSize - (s->FreePointer - s->Image)) - 16 * s->GuidCount;
      };
      for (int i = 0; left() > free + 4200; ++i) {
        EXPECT_EQ(boot.Set(u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + i)), kVendorGuidC, 0x07,
                           Bytes(4000, static_cast<uint8_t>(i))),
                  EFI_SUCCESS);
      }
      EXPECT_EQ(boot.Set(u"FillLast", kVendorGuidC, 0x07, Bytes(left() - free - 100, 0x5A)), EFI_SUCCESS);
    }
    return boot.device().Frozen();
  }

  // The boot after a cut: db holds the old or the new value, and its time matches the value.
  static void Check(const Bytes& frozen, const Bytes& oldValue, const Bytes& newValue, const std::string& where,
                    AuthCutFigures* f) {
    f->cut_points++;
    Boot boot(frozen);
    std::string broken;
    if (boot.Load() != EFI_SUCCESS) {
      broken = "the driver entry failed";
    } else {
      Bytes value;
      boot.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, &value);
      EFI_STATUS probe = boot.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthNvBsRt, probe_);
      if (value == oldValue) {
        f->old_value++;
        if (probe != EFI_SUCCESS) broken = "old value with a newer time";
      } else if (value == newValue) {
        f->new_value++;
        if (probe != EFI_SECURITY_VIOLATION) broken = "new value with the old time (a replay window)";
      } else {
        broken = "a value neither old nor new";
      }
    }
    if (broken.empty()) return;
    f->broken++;
    if (f->failures.size() < 8) f->failures.push_back(where + ": " + broken);
  }

  static void SweepUpdate(const Bytes& update, UINT32 attributes, const Bytes& newValue, size_t free,
                          AuthCutFigures* f) {
    const Bytes start = StartFlash(free);
    const Bytes oldValue = keys_->Esl("DB");
    const bool full = std::getenv("NVRAM_POWERLOSS_FULL") != nullptr;
    struct Mode {
      const char* name;
      uint64_t stride;
      std::function<void(NorFlash&, uint64_t)> cut;
    };
    const Mode modes[] = {
        {"after operation ", 1, [](NorFlash& d, uint64_t k) { d.CutPowerAfterOps(k); }},
        {"after byte ", full ? 1u : 7u, [](NorFlash& d, uint64_t k) { d.CutPowerAfterBytes(k); }},
        {"torn byte ", full ? 1u : 13u, [](NorFlash& d, uint64_t k) { d.CutPowerAfterBytes(k, NorFlash::Tear::LowestBit); }},
    };
    // Through a compaction the bytes of the whole area rewrite are cut by the store's own sweeps;
    // here its operations are.
    for (const Mode& m : modes) {
      if (free != 0 && &m != &modes[0]) break;
      for (uint64_t k = 0;; k += m.stride) {
        Bytes frozen;
        bool done = false;
        {
          Boot boot(start);
          if (boot.Load() != EFI_SUCCESS) {
            ADD_FAILURE() << "the boot from the start flash failed";
            return;
          }
          m.cut(boot.device(), k);
          EFI_STATUS status = boot.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, update);
          done = !boot.device().PowerCut();
          if (done) {
            EXPECT_EQ(status, EFI_SUCCESS) << "the uncut update";
          }
          frozen = boot.device().Frozen();
        }
        // The flash after the uncut update is checked the same way: the new value, the new time.
        Check(frozen, oldValue, newValue, done ? "uncut" : std::string(m.name) + std::to_string(k), f);
        if (done) break;
      }
    }
  }

  static KeySet* keys_;
  static Bytes pk_, kek_, db_, replace_, append_, probe_;
};

KeySet* AuthPowerLossTest::keys_ = nullptr;
Bytes AuthPowerLossTest::pk_, AuthPowerLossTest::kek_, AuthPowerLossTest::db_, AuthPowerLossTest::replace_,
    AuthPowerLossTest::append_, AuthPowerLossTest::probe_;

// In a store with room the new record is linked in one last program: every cut leaves the old
// value. In a full one the update goes through a compaction: cuts after its commit leave the new.
TEST_F(AuthPowerLossTest, SignedReplacementKeepsValueAndTimeTogether) {
  AuthCutFigures f;
  SweepUpdate(replace_, kAuthNvBsRt, keys_->Esl("DB2"), 0, &f);
  EXPECT_EQ(f.new_value, 3u) << "only the uncut runs";
  SweepUpdate(replace_, kAuthNvBsRt, keys_->Esl("DB2"), 500, &f);
  EXPECT_GT(f.old_value, 0u);
  EXPECT_GT(f.new_value, 0u);
  EXPECT_EQ(f.broken, 0u) << (f.failures.empty() ? "" : f.failures[0]);
  std::cout << "replacement: " << f.cut_points << " cut points, " << f.old_value << " old, " << f.new_value
            << " new, " << f.broken << " broken\n";
}

TEST_F(AuthPowerLossTest, SignedAppendKeepsValueAndTimeTogether) {
  AuthCutFigures f;
  Bytes both = keys_->Esl("DB");
  Bytes more = keys_->Esl("DB2");
  both.insert(both.end(), more.begin(), more.end());
  SweepUpdate(append_, kAuthAppend, both, 0, &f);
  SweepUpdate(append_, kAuthAppend, both, 1100, &f);
  EXPECT_GT(f.old_value, 0u);
  EXPECT_GT(f.new_value, 0u);
  EXPECT_EQ(f.broken, 0u) << (f.failures.empty() ? "" : f.failures[0]);
  std::cout << "append: " << f.cut_points << " cut points, " << f.old_value << " old, " << f.new_value << " new, "
            << f.broken << " broken\n";
}

}  // namespace
}  // namespace nvram_test
