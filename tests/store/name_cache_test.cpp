// The lookup cache answers exactly as the scan does. Worlds of stores in every table order are
// built, changed the way the writers change them (with the cache calls the writers make), and
// every lookup is asked of both.
#include "store/name_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver/driver_state.h"
#include "store/name_hash.h"
#include "store/variable_record.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// One field for each output of FindVariable. The defaults matter: an output the lookup leaves
// alone, or one not asked for, keeps the same value on both sides of a comparison.
struct Answer {
  bool found = false;
  UINT64 name_size = 0;
  UINT8* head = nullptr;
  UINT8* last = nullptr;
  VAR_STORE_INFO* store = nullptr;
  UINT8* whead = nullptr;
  UINT8* wlast = nullptr;
  VAR_STORE_INFO* wstore = nullptr;
  bool operator==(const Answer&) const = default;
};

std::string Describe(const Answer& a) {
  auto idx = [](VAR_STORE_INFO* s) {
    return s ? std::to_string(s - gDriverState.StoreTable.Stores) : std::string("-");
  };
  return "found=" + std::to_string(a.found) + " store=" + idx(a.store) + " wstore=" + idx(a.wstore) +
         " wfound=" + std::to_string(a.whead != nullptr);
}

// kNv and kNvHide differ in STORE_HIDE_REPEATS alone; the plain one is used here for a
// non-volatile store at the front of the table.
constexpr UINT8 kNv = STORE_NON_VOLATILE;
constexpr UINT8 kNvHide = STORE_NON_VOLATILE | STORE_HIDE_REPEATS;
constexpr UINT8 kDefaults = STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS;

enum class Kind { kNv, kStd, kMfg, kVolatile };

struct Order {
  const char* what;
  std::vector<Kind> kinds;
};

// Each order has one non-volatile and one volatile store, which Mutate changes, and puts the
// defaults before the non-volatile store, after it, or on both sides. The place decides which copy
// of a variable a lookup reports first.
const Order kOrders[] = {
    {"NV, Std, volatile", {Kind::kNv, Kind::kStd, Kind::kVolatile}},
    {"Mfg, NV, Std, volatile", {Kind::kMfg, Kind::kNv, Kind::kStd, Kind::kVolatile}},
    {"Std, NV, volatile", {Kind::kStd, Kind::kNv, Kind::kVolatile}},
    {"Mfg, Std, NV, volatile", {Kind::kMfg, Kind::kStd, Kind::kNv, Kind::kVolatile}},
};

// Variables counted in the buckets, with or without an entry.
UINT64 FiledCount() {
  UINT64 filed = 0;
  for (UINT64 i = 0; i < gDriverState.LookupCache.InUse->BucketCount; ++i)
    filed += gDriverState.LookupCache.InUse->Buckets[i].Count;
  return filed;
}

class CacheTest : public StoreTableTest {
 public:
  using StoreTableTest::AddStore;
  void RunWorlds(uint32_t seeds, bool twins);
  Answer Ask(const std::u16string& name, const EFI_GUID& guid, bool want_writable = true) {
    Answer a;
    a.found = FindVariable(name.c_str(), &guid, &a.name_size, &a.head, &a.last, &a.store,
                           want_writable ? &a.whead : nullptr, want_writable ? &a.wlast : nullptr,
                           want_writable ? &a.wstore : nullptr);
    return a;
  }
  // The same lookup with the cache on and with it off must agree in every reported field.
  void ExpectSameAnswer(const std::u16string& name, const EFI_GUID& guid) {
    for (bool want_writable : {true, false}) {
      // A null InUse switches the cache off without touching its contents, so FindVariable scans.
      // The saved pointer has to be put back before the next round, which would otherwise compare
      // the scan with itself.
      VAR_NAME_CACHE* saved = gDriverState.LookupCache.InUse;
      Answer cached = Ask(name, guid, want_writable);
      gDriverState.LookupCache.InUse = nullptr;
      Answer scanned = Ask(name, guid, want_writable);
      gDriverState.LookupCache.InUse = saved;
      EXPECT_EQ(cached, scanned) << "name of " << name.size() << " chars, first "
                                 << static_cast<int>(name.empty() ? 0 : name[0]) << ": cache "
                                 << Describe(cached) << " / scan " << Describe(scanned);
    }
  }
};

// A name drawn from a small alphabet so that stores share names and names share prefixes.
std::u16string RandomName(std::mt19937& rng) {
  static const char16_t kFirst[] = u"BbCDdz0_\u00e9\u0141";
  static const char16_t kRest[] = u"ooot01\u00e9\u4e2d";
  std::u16string name;
  if (rng() % 40 == 0) return name;  // the empty name
  name += kFirst[rng() % (sizeof(kFirst) / 2 - 1)];
  size_t len = rng() % 11;
  for (size_t i = 0; i < len; ++i) name += kRest[rng() % (sizeof(kRest) / 2 - 1)];
  return name;
}

const EFI_GUID& RandomGuid(std::mt19937& rng) {
  static const EFI_GUID* kGuids[] = {&kVendorGuidA, &kVendorGuidB, &kGlobalVariableGuid};
  return *kGuids[rng() % 3];
}

struct Var {
  std::u16string name;
  EFI_GUID guid;
};

// One world: stores in a table order, each built from random variables, then a sequence of
// writer-like changes with the cache calls the writers make.
class CacheWorld {
 public:
  // With `twins`, some variables get a second live head record in the same store (an image the
  // writers never make, but one a boot may find).
  CacheWorld(CacheTest* test, const Order& order, uint32_t seed, bool twins = false) : test_(test), rng_(seed) {
    // All choices come from the seeded generator, so the order and seed named in a failure build
    // the same world again.
    builders_.assign(order.kinds.size(), StoreBuilder(16384));
    for (size_t i = 0; i < order.kinds.size(); ++i) {
      size_t count = 20 + rng_() % 60;
      for (size_t v = 0; v < count; ++v) {
        Var var{RandomName(rng_), RandomGuid(rng_)};
        // Reuse names of other stores often, so copies of one variable meet in several stores.
        if (!vars_.empty() && rng_() % 3 == 0) var = vars_[rng_() % vars_.size()];
        // A store holds one head record per variable; the writers never make a second one.
        bool twin = InBuilder(builders_[i], var);
        if (twin && !twins) continue;
        if (twin) ++twins_;
        vars_.push_back(var);
        VariableOptions o;
        o.runtime = rng_() % 2;
        // A twin is never drawn as deleted, since the second head has to be live. InBuilder does
        // not ask whether the earlier record is deleted, so that one may be.
        o.deleted = !twin && rng_() % 10 == 0;
        size_t r = builders_[i].AddVariable(var.name, var.guid, ByteVec(rng_() % 9, 0x42), o);
        if (rng_() % 5 == 0) builders_[i].AddDataOnly(r, ByteVec(1 + rng_() % 5, 0x43));
      }
    }
    for (size_t i = 0; i < order.kinds.size(); ++i) {
      UINT8 flags = 0;
      switch (order.kinds[i]) {
        // Only the order NV, Std, volatile gets kNv. Std, NV, volatile also has three stores but
        // does not begin with the non-volatile one, and Mfg, NV, Std, volatile has four, so both
        // get kNvHide.
        case Kind::kNv: flags = order.kinds[0] == Kind::kNv && order.kinds.size() == 3 ? kNv : kNvHide; break;
        case Kind::kStd:
        case Kind::kMfg: flags = kDefaults; break;
        case Kind::kVolatile: flags = 0; break;
      }
      stores_.push_back(test_->AddStore(builders_[i], flags));
      if (order.kinds[i] == Kind::kNv) nv_ = i;
      if (order.kinds[i] == Kind::kVolatile) volatile_ = i;
    }
    // Mostly lookups that should miss. These are not stored at the start, but Mutate may pick one
    // later and create it.
    for (int i = 0; i < 30; ++i) vars_.push_back({RandomName(rng_), RandomGuid(rng_)});  // never written
  }

  void CheckAll() {
    for (const Var& v : vars_) test_->ExpectSameAnswer(v.name, v.guid);
  }

  // A writer-like change to the non-volatile or volatile store, with the cache call that goes with it.
  void Mutate() {
    size_t target = rng_() % 2 ? nv_ : volatile_;
    VAR_STORE_INFO* s = stores_[target];
    StoreBuilder& b = builders_[target];
    const Var& v = vars_[rng_() % vars_.size()];
    UINT8* first_head = nullptr;
    VAR_STORE_INFO* first = nullptr;
    // Asked before the change, because the cache call below depends on where the variable was
    // visible until now. first is the store a lookup reports, here the copy in the target store,
    // and they differ when an earlier store holds the variable too.
    bool exists = FindVariable(v.name.c_str(), &v.guid, nullptr, &first_head, nullptr, &first, nullptr, nullptr, nullptr);
    UINT8* here = FindVariableInStore(v.name.c_str(), &v.guid, nullptr, s);
    // Too little room between the free offset and the table makes the step do nothing. 200 bytes
    // leaves ample space for one record: the longest name, 11 characters, takes 24 bytes in UTF-16
    // with its zero, and the data at most 7.
    if (b.free_offset() + 200 > b.table_start()) return;
    if (here != nullptr && rng_() % 2 == 0) {
      // Delete: clear the valid flag in place.
      b.Delete(OffsetIn(s, here));
      Sync(target);
      log += "del " + std::to_string(target) + " " + Key(v) + (first == s ? " cache" : "") + "\n";
      // The cache is told only when the lookup reported a copy in this store; a copy behind an
      // earlier store is not the one lookups return. Sync comes first so that the cache finds the
      // image with the flag already cleared and can move on to the next live copy.
      if (first == s) CacheDeleteVariable(v.name.c_str(), &v.guid, s);
    } else if (here != nullptr) {
      // Update: a data-only record linked from the chain; the cache is not told.
      b.AddDataOnly(OffsetIn(s, here), ByteVec(1 + rng_() % 7, 0x44));  // updates carry data
      Sync(target);
      log += "upd " + std::to_string(target) + " " + Key(v) + "\n";
    } else {
      // Create in this store.
      size_t r = b.AddVariable(v.name, v.guid, ByteVec(rng_() % 7, 0x45));
      Sync(target);
      UINT8* rec = s->Image + r;
      log += "new " + std::to_string(target) + " " + Key(v) + (exists ? " rebuild" : " add") + "\n";
      if (!exists) {
        CacheAddRecord(rec, s);
      } else {
        // The variable was visible from another store: let the cache file it afresh, as the
        // writers do when the table order makes a simple repoint unsafe.
        RebuildCache();
      }
    }
  }

  std::string log;
  size_t twins() const { return twins_; }
  static std::string Key(const Var& v) {
    std::string k;
    // Character codes instead of text, since names may not be printable: u"Bb" becomes 66.98.
    // followed by Data1 of the GUID.
    for (char16_t c : v.name) k += std::to_string(c) + ".";
    return k + std::to_string(v.guid.Data1);
  }

 private:
  // Reads the raw image to tell whether a head record for this name and GUID exists, deleted or
  // not. Data-only records are skipped, being updates of a head.
  static bool InBuilder(const StoreBuilder& b, const Var& v) {
    for (const RecordInfo& r : b.records()) {
      if (r.data_only) continue;
      std::u16string name;
      const ByteVec& img = b.image();
      bool narrow = img[r.offset + 9] & kRecordNarrowName;
      // Steps by one byte for a narrow name and two for a wide one, and stops at the zero or at
      // the end of the record, so a name without its zero never reads past the record.
      for (size_t at = r.name_offset; at + (narrow ? 1 : 2) <= r.offset + r.size; at += narrow ? 1 : 2) {
        char16_t c = narrow ? img[at] : static_cast<char16_t>(img[at] | (img[at + 1] << 8));
        if (c == 0) break;
        name += c;
      }
      // Byte 9 holds the flags. With the inline flag the 16 GUID bytes start at byte 10; without
      // it, byte 10 is the number of a slot that holds the GUID elsewhere in the image.
      const uint8_t* guid = (img[r.offset + 9] & kRecordInlineGuid) ? &img[r.offset + 10]
                                                                     : &img[b.guid_slot_offset(img[r.offset + 10])];
      if (name == v.name && std::equal(guid, guid + 16, GuidBytes(v.guid).begin())) return true;
    }
    return false;
  }

  void Sync(size_t i) {
    // The builder holds the master image and the store gets a full copy at the same place, so
    // addresses of older records stay the same. FreePointer has to follow, or a scan would stop
    // short of the new record.
    VAR_STORE_INFO* s = stores_[i];
    std::copy(builders_[i].image().begin(), builders_[i].image().end(), s->Image);
    s->FreePointer = s->Image + builders_[i].free_offset();
  }

  CacheTest* test_;
  std::mt19937 rng_;
  std::vector<StoreBuilder> builders_;
  std::vector<VAR_STORE_INFO*> stores_;
  std::vector<Var> vars_;
  size_t nv_ = 0;
  size_t volatile_ = 0;
  size_t twins_ = 0;
};

// Worlds in every table order, each changed step by step with both answers compared after each step.
void CacheTest::RunWorlds(uint32_t seeds, bool twins) {
  for (const Order& order : kOrders) {
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(std::string(order.what) + " seed " + std::to_string(seed));
      // Many worlds run inside one test, so the state the fixture set up is reset and made again
      // for each.
      ResetDriverState();
      SetUp();
      images_.clear();
      CacheWorld world(this, order, seed, twins);
      if (twins) {
        ASSERT_GT(world.twins(), 0u);
      }
      EnableCache();
      world.CheckAll();
      for (int step = 0; step < 60; ++step) {
        world.Mutate();
        world.CheckAll();
        if (HasFailure()) {
          ADD_FAILURE() << "changes so far:\n" << world.log;
          return;
        }
      }
    }
  }
}

// Six seeds in four orders make 24 worlds, each compared 61 times: once as built and after each of
// 60 steps.
TEST_F(CacheTest, CacheAnswersAsTheScanInEveryTableOrder) { RunWorlds(6, false); }

// Two live head records of one variable in one store: deleting the one found first brings the
// other to light, and the cache must follow the scan to it.
TEST_F(CacheTest, CacheAnswersAsTheScanWithTwoHeadsOfOneVariable) { RunWorlds(4, true); }

TEST_F(CacheTest, FullPoolFallsBackToTheScan) {
  // The fixture's pool is smaller than the store: more variables than it has entries for.
  StoreBuilder b(60000);
  std::vector<std::u16string> names;
  // Three digits in base 26, 26 and 10 keep the names apart: i = 1499 gives R, f and 2, so VarRf2.
  for (int i = 0; i < 1500; ++i) {
    names.push_back(u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                    std::u16string(1, static_cast<char16_t>(u'a' + (i / 26) % 26)) +
                    std::u16string(1, static_cast<char16_t>(u'0' + i / 676)));
    b.AddVariable(names.back(), kVendorGuidA, Le16(static_cast<uint16_t>(i)));
  }
  AddStore(b, kNv);
  EnableCache();
  UINT64 entries = gDriverState.LookupCache.InUse->PoolSize / sizeof(VAR_NAME_CACHE_ENTRY);
  ASSERT_LT(entries, names.size());
  EXPECT_EQ(gDriverState.LookupCache.InUse->PoolUsed, entries * sizeof(VAR_NAME_CACHE_ENTRY));
  EXPECT_EQ(FiledCount(), names.size()) << "every variable counts, with or without an entry";
  // Names without an entry have to be found by the scan, since their bucket counts more variables
  // than it lists.
  for (const std::u16string& n : names) {
    ExpectSameAnswer(n, kVendorGuidA);
    EXPECT_TRUE(Ask(n, kVendorGuidA).found);
  }
  ExpectSameAnswer(u"VarNever", kVendorGuidA);
}

TEST_F(CacheTest, PoolSizedForTheStoreHoldsEveryVariable) {
  StoreBuilder b(0x10000);
  std::vector<std::u16string> names;
  for (int i = 0; i < 4000; ++i) {
    std::u16string name = u"K???";
    name[1] = static_cast<char16_t>(u'A' + i % 26);
    name[2] = static_cast<char16_t>(u'A' + (i / 26) % 26);
    name[3] = static_cast<char16_t>(u'0' + i / 676);
    names.push_back(name);
    b.AddVariable(names.back(), kVendorGuidA, {});
  }
  AddStore(b, kNv);
  std::vector<uint8_t> pool(NameCachePoolSize(b.image_size()));
  // Calls EnableNameCache itself, because the fixture's pool is too small here; the vector has to
  // live as long as the cache is used.
  EnableNameCache(pool.data(), pool.size());
  EXPECT_EQ(gDriverState.LookupCache.InUse->PoolUsed, names.size() * sizeof(VAR_NAME_CACHE_ENTRY))
      << "an entry for each";
  for (const std::u16string& n : names) {
    VAR_STORE_INFO* store = nullptr;
    bool unsure = true;
    EXPECT_NE(LookupCache(n.c_str(), &kVendorGuidA, nullptr, &store, &unsure), nullptr);
  }
  bool unsure = true;
  VAR_STORE_INFO* store = nullptr;
  EXPECT_EQ(LookupCache(u"KNever", &kVendorGuidA, nullptr, &store, &unsure), nullptr);
  EXPECT_FALSE(unsure) << "a miss in a full cache needs no scan";
}

TEST_F(CacheTest, MissInAFullyListedBucketNeedsNoScan) {
  StoreBuilder b(4096);
  b.AddVariable(u"Alpha", kVendorGuidA, Text("1"));
  b.AddVariable(u"Apple", kVendorGuidA, Text("2"));
  VAR_STORE_INFO* s = AddStore(b, kNv);
  EnableCache();
  bool unsure = true;
  VAR_STORE_INFO* store = nullptr;
  EXPECT_EQ(LookupCache(u"Avocado", &kVendorGuidA, nullptr, &store, &unsure), nullptr);
  EXPECT_FALSE(unsure);
  // Proof that the scan did not run: a record the cache was never told of is not found.
  StoreBuilder more = b;
  more.AddVariable(u"Avocado", kVendorGuidA, Text("3"));
  // The builder was copied, so the store gets the same bytes plus one record. Image and
  // FreePointer change without a cache call, and a scan would therefore find the new record.
  std::copy(more.image().begin(), more.image().end(), s->Image);
  s->FreePointer = s->Image + more.free_offset();
  EXPECT_FALSE(FindVariable(u"Avocado", &kVendorGuidA, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(CacheTest, RecordsAndQueriesMeetInOneBucket) {
  StoreBuilder b(4096);
  struct Named {
    const char16_t* name;
    size_t offset;
  };
  std::vector<Named> stored;
  for (const char16_t* n : {u"Zeta", u"zeta", u"0Boot", u"\u00e9t\u00e9", u"Wide\u0100"}) {
    stored.push_back({n, b.AddVariable(n, kVendorGuidA, Text("v"))});
  }
  VariableOptions wide;
  // The name would fit in bytes but is stored as UTF-16, and still has to land in the bucket of
  // the query.
  wide.name_form = NameForm::kWide;
  stored.push_back({u"Narrowable", b.AddVariable(u"Narrowable", kVendorGuidA, Text("w"), wide)});
  VariableOptions open;
  open.terminate_name = false;
  size_t unterminated = b.AddVariable(u"Open", kVendorGuidA, {}, open);
  VAR_STORE_INFO* s = AddStore(b, kNv);
  EnableCache();
  // BucketCount - 1 works as a mask only if the count is a power of two: 256 buckets would give
  // the mask 255.
  UINT32 mask = static_cast<UINT32>(gDriverState.LookupCache.InUse->BucketCount - 1);
  for (const Named& n : stored) {
    SCOPED_TRACE(std::u16string(n.name).size());
    // 8-bit and UTF-16 stored names hash by their characters, as the query does.
    EXPECT_EQ(BucketOfRecord(s->Image + n.offset, s), HashVariableName(n.name, &kVendorGuidA) & mask);
    UINT8* head = nullptr;
    EXPECT_TRUE(FindVariable(n.name, &kVendorGuidA, nullptr, &head, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(head, s->Image + n.offset);
  }
  // Buckets run from 0 to BucketCount - 1, so BucketCount means none. The count of filed variables
  // below leaves this record out: six are expected, the five of the loop and Narrowable.
  EXPECT_EQ(BucketOfRecord(s->Image + unterminated, s), gDriverState.LookupCache.InUse->BucketCount)
      << "matches no query";
  EXPECT_EQ(FiledCount(), stored.size());
}

TEST_F(CacheTest, SharedPrefixesAreBothFound) {
  StoreBuilder b(4096);
  size_t one = b.AddVariable(u"Boot0001", kVendorGuidA, Text("1"));
  size_t two = b.AddVariable(u"Boot0002", kVendorGuidA, Text("2"));
  VAR_STORE_INFO* s = AddStore(b, kNv);
  EnableCache();
  UINT8* head = nullptr;
  ASSERT_TRUE(FindVariable(u"Boot0002", &kVendorGuidA, nullptr, &head, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(head, s->Image + two);
  ASSERT_TRUE(FindVariable(u"Boot0001", &kVendorGuidA, nullptr, &head, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(head, s->Image + one);
}

TEST_F(CacheTest, UpdateIsFollowedWithoutACacheCall) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable(u"Timeout", kGlobalVariableGuid, Le16(5));
  VAR_STORE_INFO* s = AddStore(b, kNv);
  EnableCache();
  UINT8* last = nullptr;
  ASSERT_TRUE(FindVariable(u"Timeout", &kGlobalVariableGuid, nullptr, nullptr, &last, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(last, s->Image + head);
  // The update is linked from the head record, which does not move. A cached head is therefore
  // still right, and following the chain gives the new last record.
  size_t update = b.AddDataOnly(head, Le16(9));
  std::copy(b.image().begin(), b.image().end(), s->Image);
  s->FreePointer = s->Image + b.free_offset();
  ASSERT_TRUE(FindVariable(u"Timeout", &kGlobalVariableGuid, nullptr, nullptr, &last, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(last, s->Image + update);
}

TEST_F(CacheTest, DeletingANonVolatileCopyFallsBackToItsDefault) {
  StoreBuilder nv(4096);
  size_t mine = nv.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
  StoreBuilder std_defaults(2048);
  size_t def = std_defaults.AddVariable(u"Lang", kVendorGuidA, Text("eng"));
  VAR_STORE_INFO* s = AddStore(nv, kNv);
  VAR_STORE_INFO* d = AddStore(std_defaults, kDefaults);
  EnableCache();
  nv.Delete(mine);
  std::copy(nv.image().begin(), nv.image().end(), s->Image);
  // The image already shows the copy as deleted, so the cache can look on and settle on the
  // default in the next store. FreePointer stays, as a deletion adds nothing.
  CacheDeleteVariable(u"Lang", &kVendorGuidA, s);
  Answer a = Ask(u"Lang", kVendorGuidA);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.store, d);
  EXPECT_EQ(a.head, d->Image + def);
  EXPECT_EQ(a.whead, nullptr);
  ExpectSameAnswer(u"Lang", kVendorGuidA);
}

TEST_F(CacheTest, DefaultsAheadReportFirstAndWritableMatchesApart) {
  StoreBuilder std_defaults(2048);
  std_defaults.AddVariable(u"Lang", kVendorGuidA, Text("eng"));
  StoreBuilder nv(4096);
  nv.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
  VAR_STORE_INFO* d = AddStore(std_defaults, kDefaults);
  VAR_STORE_INFO* s = AddStore(nv, kNvHide);
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache);
    // The first round runs before the cache is on, so one set of expectations holds for the scan
    // and then for the cache.
    if (cache) EnableCache();
    Answer a = Ask(u"Lang", kVendorGuidA);
    EXPECT_EQ(a.store, d);
    EXPECT_EQ(a.wstore, s);
  }
}

TEST_F(CacheTest, VolatileAndNonVolatileCopiesAreDifferentVariables) {
  StoreBuilder nv(4096);
  size_t n = nv.AddVariable(u"Same", kVendorGuidA, Text("nv"));
  StoreBuilder vol(4096);
  size_t v = vol.AddVariable(u"Same", kVendorGuidA, Text("vol"));
  VAR_STORE_INFO* s = AddStore(nv, kNv);
  VAR_STORE_INFO* t = AddStore(vol, 0);
  EnableCache();
  EXPECT_EQ(Ask(u"Same", kVendorGuidA).head, s->Image + n) << "the earlier store is found first";
  // Deleting the volatile copy leaves the non-volatile one in the cache, and the reverse.
  vol.Delete(v);
  std::copy(vol.image().begin(), vol.image().end(), t->Image);
  // The call names the store. Lookups report the non-volatile copy, so deleting the volatile one
  // must not take that away.
  CacheDeleteVariable(u"Same", &kVendorGuidA, t);
  ExpectSameAnswer(u"Same", kVendorGuidA);
  EXPECT_EQ(Ask(u"Same", kVendorGuidA).head, s->Image + n);
}

TEST_F(CacheTest, DeletedOnlyRecordContributesNoEntry) {
  StoreBuilder b(4096);
  VariableOptions del;
  del.deleted = true;
  b.AddVariable(u"Gone", kVendorGuidA, Text("x"), del);
  AddStore(b, kNv);
  EnableCache();
  EXPECT_EQ(FiledCount(), 0u);
  EXPECT_EQ(gDriverState.LookupCache.InUse->PoolUsed, 0u);
}

TEST_F(CacheTest, FreedEntriesAreReusedMostRecentFirst) {
  StoreBuilder b(4096);
  size_t a = b.AddVariable(u"A", kVendorGuidA, Text("1"));
  size_t c = b.AddVariable(u"C", kVendorGuidA, Text("2"));
  VAR_STORE_INFO* s = AddStore(b, kNv);
  EnableCache();
  // With PoolSize cut to what is used, a new entry can come only from the freed ones.
  gDriverState.LookupCache.InUse->PoolSize = gDriverState.LookupCache.InUse->PoolUsed;  // no room to carve more
  VAR_STORE_INFO* found = nullptr;
  VAR_NAME_CACHE_ENTRY* ea = LookupCache(u"A", &kVendorGuidA, nullptr, &found, nullptr);
  VAR_NAME_CACHE_ENTRY* ec = LookupCache(u"C", &kVendorGuidA, nullptr, &found, nullptr);
  b.Delete(a);
  b.Delete(c);
  std::copy(b.image().begin(), b.image().end(), s->Image);
  // A is freed first and C second, so the free list runs from ec to ea. D then takes ec, the most
  // recent, and ea becomes the head with one entry left.
  CacheDeleteVariable(u"A", &kVendorGuidA, s);
  CacheDeleteVariable(u"C", &kVendorGuidA, s);
  EXPECT_EQ(gDriverState.LookupCache.InUse->FreeCount, 2u);
  size_t d = b.AddVariable(u"D", kVendorGuidA, Text("3"));
  std::copy(b.image().begin(), b.image().end(), s->Image);
  s->FreePointer = s->Image + b.free_offset();
  CacheAddRecord(s->Image + d, s);
  EXPECT_EQ(LookupCache(u"D", &kVendorGuidA, nullptr, &found, nullptr), ec);
  EXPECT_EQ(gDriverState.LookupCache.InUse->FreeCount, 1u);
  EXPECT_EQ(gDriverState.LookupCache.InUse->FreeHead, ea);
}

TEST_F(CacheTest, CacheOffScans) {
  StoreBuilder b(4096);
  b.AddVariable(u"Lang", kVendorGuidA, Text("eng"));
  AddStore(b, kNv);
  EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr);
  EXPECT_TRUE(Ask(u"Lang", kVendorGuidA).found);
  // Both calls have to do nothing while InUse is null, and neither may switch the cache on.
  CacheAddRecord(gDriverState.StoreTable.Stores[0].Image, &gDriverState.StoreTable.Stores[0]);  // harmless while off
  RebuildCache();
  EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr);
}

}  // namespace
}  // namespace nvram_test
