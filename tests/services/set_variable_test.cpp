// SetVariable through the dispatch and the store writer: creation, update, append, deletion,
// the attribute and runtime rules, defaults, and compaction with the purge when space runs out.
#include "services/set_variable.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "store/name_cache.h"
#include "support/write_fixture.h"

namespace nvram_test {
namespace {

// These are UEFI attribute masks: non-volatile is 0x01, boot service access 0x02, runtime access
// 0x04. 0x07 sets all three, while 0x06 lacks the non-volatile bit and so selects the volatile
// store. The literal 0x03 in later tests is non-volatile without runtime access.
constexpr UINT32 kNvBsRt = 0x07;
constexpr UINT32 kBsRt = 0x06;

TEST_F(WriteTest, CreateUpdateAppendDelete) {
  Install();
  ASSERT_EQ(Set(u"Order", kVendorGuidA, kNvBsRt, Bytes("0100")), EFI_SUCCESS);
  // A plain write replaces the value and does not merge with it, so the append below starts from
  // 02 00 03 00 and gives 02 00 03 00 04 00, with no trace of 01 00.
  ASSERT_EQ(Set(u"Order", kVendorGuidA, kNvBsRt, Bytes("02000300")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Order", kVendorGuidA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, Bytes("0400")), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Order", kVendorGuidA, &attributes), Bytes("020003000400"));
  // The append bit only selects the operation. It must not turn up in the stored attributes.
  EXPECT_EQ(attributes, kNvBsRt);
  ASSERT_EQ(Set(u"Temp", kVendorGuidA, kBsRt, Text("volatile")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Temp", kVendorGuidA, &attributes), Text("volatile"));
  EXPECT_EQ(attributes, kBsRt);
  ASSERT_EQ(Set(u"Order", kVendorGuidA, kNvBsRt, {}), EFI_SUCCESS) << "size 0 deletes";
  EXPECT_FALSE(Exists(u"Order", kVendorGuidA));
  ASSERT_EQ(Set(u"Temp", kVendorGuidA, 0, Text("ignored")), EFI_SUCCESS) << "attributes 0 delete";
  EXPECT_FALSE(Exists(u"Temp", kVendorGuidA));
  // The same deletion now finds nothing. Success here would mean that the previous call had left a
  // live record.
  EXPECT_EQ(Set(u"Temp", kVendorGuidA, 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(WriteTest, SameBytesAgainWriteNothing) {
  Install();
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, Text("eng")), EFI_SUCCESS);
  // A copy of the whole image catches any changed byte, including one inside an existing record
  // that a count of used bytes would miss.
  std::vector<uint8_t> before = nv_image_;
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, Text("eng")), EFI_SUCCESS);
  EXPECT_EQ(nv_image_, before);
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_NE(nv_image_, before) << "an empty append repeats the value in a new record";
  EXPECT_EQ(Get(u"Lang", kVendorGuidA), Text("eng"));
}

TEST_F(WriteTest, DataSizeAboveTheLimitIsRefusedFirst) {
  Install();
  // 65536 is one more than a 16-bit size can hold. The attributes 0xFFFF are no usable combination
  // either, so EFI_OUT_OF_RESOURCES shows that the size is judged before them.
  ByteVec big(65536, 1);
  EXPECT_EQ(WriteVariable(u"Big", &kVendorGuidA, 0xFFFF, big.size(), big.data()), EFI_OUT_OF_RESOURCES);
}

TEST_F(WriteTest, VariableCannotMoveBetweenStoresOrLoseRuntimeAccess) {
  Install();
  ASSERT_EQ(Set(u"V", kVendorGuidA, kNvBsRt, Text("a")), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V", kVendorGuidA, kBsRt, Text("b")), EFI_INVALID_PARAMETER) << "non-volatile removed";
  EXPECT_EQ(Set(u"V", kVendorGuidA, 0x03, Text("b")), EFI_INVALID_PARAMETER) << "runtime removed";
  EXPECT_EQ(Get(u"V", kVendorGuidA), Text("a"));
  ASSERT_EQ(Set(u"V", kVendorGuidA, kNvBsRt, {}), EFI_SUCCESS);
  // The stored record is what ties a variable to its attributes. Once it is deleted, the same name
  // may come back with 0x03, which was refused three calls earlier.
  EXPECT_EQ(Set(u"V", kVendorGuidA, 0x03, Text("b")), EFI_SUCCESS) << "new attributes after deletion";
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"V", kVendorGuidA, &attributes), Text("b"));
  EXPECT_EQ(attributes, 0x03u);
}

TEST_F(WriteTest, AfterExitBootServices) {
  Install();
  ASSERT_EQ(Set(u"Vol", kVendorGuidA, kBsRt, Text("v")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"BootTime", kVendorGuidA, 0x03, Text("b")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Run", kVendorGuidA, kNvBsRt, Text("r")), EFI_SUCCESS);
  // All three variables have to exist before this flag is set, because each case below depends on
  // the attributes that were stored at boot time.
  gDriverState.Flags.BootServicesEnded = 1;
  DisableNameCache();
  // Attributes 0 with size 0 would delete Vol during boot. Now the call is refused, because the
  // stored variable is volatile.
  EXPECT_EQ(WriteVariable(u"Vol", &kVendorGuidA, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  // Passing the runtime bit does not help: BootTime was stored as 0x03, and the stored attributes
  // decide. Run differs only in having that bit stored, and its update succeeds.
  EXPECT_EQ(WriteVariable(u"BootTime", &kVendorGuidA, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteVariable(u"Run", &kVendorGuidA, kNvBsRt, 1, "s"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Run", kVendorGuidA), Text("s"));
}

class DefaultsWriteTest : public WriteTest {
 protected:
  // Lang and Timeout exist only inside the StdDefaults image, with no records of their own. The
  // tests of this class must not call Install again, or they would lose that image.
  void SetUp() override {
    WriteTest::SetUp();
    StoreBuilder nv(16384);
    nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid,
                   DefaultsImage({{u"Lang", Text("eng")}, {u"Timeout", Le16(5)}}));
    Install(nv);
  }
};

TEST_F(DefaultsWriteTest, WritingTheDefaultValueWritesNothing) {
  size_t used = Used(Nv());
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, Text("eng")), EFI_SUCCESS);
  // Lang already reads as "eng" through the defaults, so storing it would add nothing. Only a
  // value that differs, such as "fra", takes a record.
  EXPECT_EQ(Used(Nv()), used);
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, Text("fra")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Lang", kVendorGuidA), Text("fra"));
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Lang", kVendorGuidA), Text("eng")) << "the default shows again";
}

TEST_F(DefaultsWriteTest, AppendToADefaultStartsFromTheDefault) {
  // Timeout has no record yet, so the append must first fetch the default. The result is the four
  // bytes 05 00 09 00, not just 09 00.
  ASSERT_EQ(Set(u"Timeout", kVendorGuidA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, Le16(9)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Timeout", kVendorGuidA), Concat({Le16(5), Le16(9)}));
}

TEST_F(DefaultsWriteTest, DefaultsVariableCannotBeDeleted) {
  EXPECT_EQ(Set(u"StdDefaults", kDefaultsVariableGuid, kNvBsRt, {}), EFI_WRITE_PROTECTED);
  // Missing has neither a record nor a default, so this separates a protected variable from an
  // absent one.
  EXPECT_EQ(Set(u"Missing", kVendorGuidA, kNvBsRt, {}), EFI_NOT_FOUND);
}

TEST_F(DefaultsWriteTest, NewDefaultsImageIsViewedAtOnce) {
  ByteVec image = DefaultsImage({{u"Lang", Text("deu")}});
  ASSERT_EQ(Set(u"StdDefaults", kDefaultsVariableGuid, 0x03, image), EFI_SUCCESS);
  // There is no new Install between the write and this read, so the lookup must already be using
  // the new image.
  EXPECT_EQ(Get(u"Lang", kVendorGuidA), Text("deu"));
  EXPECT_FALSE(Exists(u"Timeout", kVendorGuidA)) << "only the old defaults held it";
}

// A store filled with superseded values accepts the next write after one compaction.
TEST_F(WriteTest, FullStoreIsCompactedAndKeepsOnlyNewestValues) {
  // The 800 writes carry 32000 bytes of data, almost eight times the store size, so space must be
  // reclaimed repeatedly. The fill byte changes each round, which keeps the rule for unchanged
  // values from skipping writes.
  Install(4096);
  for (int round = 0; round < 200; ++round) {
    for (int v = 0; v < 4; ++v) {
      std::u16string name = u"Var";
      name += static_cast<char16_t>(u'0' + v);
      ByteVec value(40, static_cast<uint8_t>(round));
      ASSERT_EQ(Set(name, kVendorGuidA, kNvBsRt, value), EFI_SUCCESS) << "round " << round;
    }
  }
  for (int v = 0; v < 4; ++v) {
    std::u16string name = u"Var";
    name += static_cast<char16_t>(u'0' + v);
    EXPECT_EQ(Get(name, kVendorGuidA), ByteVec(40, 199));
  }
  // Right after a compaction the store holds exactly one full record per variable.
  VAR_STORE_INFO* s = Nv();
  size_t records = 0;
  for (UINT8* r = s->FirstRecord; r != nullptr; r = NextRecord(r, s)) ++records;
  // The limit works out as 4 + 81 = 85 records, leaving room for those appended since the last
  // compaction but far below the 800 written.
  EXPECT_LE(records, 4u + 4096 / 50);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(WriteTest, LargeGrowthThatDoesNotFitIsRefusedWithoutPurge) {
  Install(7168);
  ASSERT_EQ(Set(u"Keep", kVendorGuidB, kNvBsRt, ByteVec(1500, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Big", kVendorGuidA, kNvBsRt, ByteVec(2048, 2)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Filler", kVendorGuidC, kNvBsRt, ByteVec(3000, 3)), EFI_SUCCESS);
  // Compaction alone cannot make room: even without the old Big, the data needs 1500 + 3000 + 3072
  // = 7572 bytes of 7168. Only dropping another variable would help, and that is not done for Big.
  // The old value must survive the refusal.
  EXPECT_EQ(Set(u"Big", kVendorGuidA, kNvBsRt, ByteVec(3072, 4)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"Big", kVendorGuidA), ByteVec(2048, 2));
  EXPECT_EQ(Get(u"Keep", kVendorGuidB), ByteVec(1500, 1)) << "nothing purged";
  EXPECT_EQ(Get(u"Filler", kVendorGuidC), ByteVec(3000, 3));
}

TEST_F(WriteTest, PurgeDropsUnlistedVariablesForAListedOne) {
  Install(7168);
  // The bytes 0A 00 are 0x000A in little-endian order, which makes Boot000A an option that the
  // boot order refers to.
  ASSERT_EQ(Set(u"BootOrder", EFI_GLOBAL_VARIABLE, kNvBsRt, Bytes("0A00")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot000A", EFI_GLOBAL_VARIABLE, kNvBsRt, Text("option")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Unlisted", kVendorGuidC, kNvBsRt, ByteVec(3000, 3)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"ConOut", EFI_GLOBAL_VARIABLE, kNvBsRt, ByteVec(2048, 2)), EFI_SUCCESS);
  // Unlisted and the new ConOut need 3000 + 4096 = 7096 bytes of data, leaving 72 of 7168 for all
  // headers, names and other values. Dropping Unlisted is what makes the write fit.
  ASSERT_EQ(Set(u"ConOut", EFI_GLOBAL_VARIABLE, kNvBsRt, ByteVec(4096, 5)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"ConOut", EFI_GLOBAL_VARIABLE), ByteVec(4096, 5));
  EXPECT_FALSE(Exists(u"Unlisted", kVendorGuidC));
  EXPECT_EQ(Get(u"BootOrder", EFI_GLOBAL_VARIABLE), Bytes("0A00"));
  EXPECT_EQ(Get(u"Boot000A", EFI_GLOBAL_VARIABLE), Text("option"));
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

// Boot0001 is essential but not preserved: its large update may purge as well.
TEST_F(WriteTest, PurgeAlsoServesAnEssentialVariableThatIsNotPreserved) {
  Install(7168);
  ASSERT_EQ(Set(u"Unlisted", kVendorGuidC, kNvBsRt, ByteVec(3000, 3)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, ByteVec(2048, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot0001", EFI_GLOBAL_VARIABLE, kNvBsRt, ByteVec(4096, 2)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Boot0001", EFI_GLOBAL_VARIABLE), ByteVec(4096, 2));
  EXPECT_FALSE(Exists(u"Unlisted", kVendorGuidC));
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

// AUTHENTICATED_WRITE_ACCESS (0x10) is refused before anything is stored, for a new variable
// and for one that exists, with or without the other authentication bit.
TEST_F(WriteTest, AuthenticatedWriteAccessIsUnsupported) {
  Install();
  ASSERT_EQ(Set(u"Existing", kVendorGuidA, kNvBsRt, Bytes("01")), EFI_SUCCESS);
  const UINT32 kAuthenticatedWriteAccess = 0x10;
  for (UINT32 extra : {0u, 0x20u, static_cast<UINT32>(EFI_VARIABLE_APPEND_WRITE)}) {
    SCOPED_TRACE(testing::Message() << "extra attributes 0x" << std::hex << extra);
    // The level is taken anew in each pass. Comparing it at the end also catches a record that was
    // appended but is not visible to a lookup.
    size_t used = Used(Nv());
    EXPECT_EQ(Set(u"AuthTest", kVendorGuidB, kNvBsRt | kAuthenticatedWriteAccess | extra, Bytes("0102")),
              EFI_UNSUPPORTED);
    EXPECT_FALSE(Exists(u"AuthTest", kVendorGuidB));
    EXPECT_EQ(Set(u"Existing", kVendorGuidA, kNvBsRt | kAuthenticatedWriteAccess | extra, Bytes("02")),
              EFI_UNSUPPORTED);
    UINT32 attributes = 0;
    EXPECT_EQ(Get(u"Existing", kVendorGuidA, &attributes), Bytes("01"));
    EXPECT_EQ(attributes, kNvBsRt);
    EXPECT_EQ(Used(Nv()), used) << "nothing was written";
  }
}

// Appending nothing to a variable of 0 bytes would take a record of its header alone, which no
// reader accepts: the walk would end there and hide every record after it (found by
// fuzz_requests). Nothing is written; later variables stay visible, and a store set up afresh
// from the image finds the same end.
TEST_F(WriteTest, AppendingNothingToAnEmptyValueWritesNothing) {
  Install();
  // With the append bit, size 0 does not mean deletion, so this first call creates a variable of 0
  // bytes. The second call is the case under test.
  ASSERT_EQ(Set(u"Empty", kVendorGuidA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  const size_t used = Used(Nv());
  ASSERT_EQ(Set(u"Empty", kVendorGuidA, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_EQ(Used(Nv()), used) << "nothing written";
  ASSERT_EQ(Set(u"After", kVendorGuidA, kNvBsRt, Text("after")), EFI_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Empty", u"After"}));
  UINT32 attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(Get(u"Empty", kVendorGuidA, &attributes, &status), ByteVec{});
  // An empty result alone could also mean a missing variable. The status tells the two apart.
  EXPECT_EQ(status, EFI_SUCCESS);
  // Working on a copy of the descriptor leaves the live cursors alone, while the scan still reads
  // the same records. The cursors are reset before the end is searched for.
  VAR_STORE_INFO fresh = *Nv();
  InitStoreCursors(&fresh);
  FindStoreEnd(&fresh);
  EXPECT_EQ(fresh.FreePointer, Nv()->FreePointer) << "set-up finds the same end of the records";
}

// An existing variable keeps its attributes whichever way the write goes: also when the store
// holds a record cut short behind its last one (the write then goes through a compaction), a
// write with other attributes is refused and changes nothing (found by fuzz_requests).
TEST_F(WriteTest, OtherAttributesAreRefusedAlsoThroughACompaction) {
  const UINT32 kNvBs = 0x03;
  for (bool cutShort : {false, true}) {
    // The stored attributes are 0x03. The three cases add runtime access, runtime access together
    // with append, and the hardware error bit, so neither an append nor an extra bit may slip past
    // the comparison.
    for (UINT32 attributes : {kNvBsRt, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, kNvBs | EFI_VARIABLE_HARDWARE_ERROR_RECORD}) {
      SCOPED_TRACE(testing::Message() << (cutShort ? "record cut short behind the last, " : "") << "attributes 0x"
                                      << std::hex << attributes);
      Install();
      ASSERT_EQ(Set(u"V", kVendorGuidA, kNvBs, Bytes("0102")), EFI_SUCCESS);
      // A write cut short: the start of a signature behind the last record.
      if (cutShort) nv_image_[Used(Nv())] = 'N';
      EXPECT_EQ(Set(u"V", kVendorGuidA, attributes, Bytes("03")), EFI_INVALID_PARAMETER);
      UINT32 stored = 0;
      EXPECT_EQ(Get(u"V", kVendorGuidA, &stored), Bytes("0102"));
      EXPECT_EQ(stored, kNvBs);
      EXPECT_EQ(ScratchSlotsInUse(), 0u);
    }
  }
}

TEST_F(WriteTest, NameLargerThanTheStoreIsRefused) {
  Install(StoreBuilder(256), 0, 64);
  // 40 UTF-16 units take 80 bytes even before a terminator, more than the 64 given to Install, so
  // no compaction could make the record fit.
  std::u16string name(40, u'N');
  EXPECT_EQ(Set(name, kVendorGuidA, kBsRt, Text("x")), EFI_OUT_OF_RESOURCES);
}

TEST_F(WriteTest, CacheStaysExactThroughWrites) {
  Install(4096);
  // Alpha and Alps share their first three characters, 0Zero starts with a digit and the last name
  // is empty, which covers near matches and odd first characters.
  const std::u16string names[] = {u"Alpha", u"Alps", u"Beta", u"0Zero", u""};
  for (int round = 0; round < 60; ++round) {
    const std::u16string& n = names[round % 5];
    UINT32 attributes = round % 3 == 0 ? kBsRt : kNvBsRt;
    // The status is ignored on purpose, since some rounds are refused, for example when the
    // attributes change. The cycles of 5 names, 3 attribute steps and 4 size steps meet in every
    // combination once within 60 rounds.
    Set(n, kVendorGuidA, attributes, round % 4 == 0 ? ByteVec{} : ByteVec(30, static_cast<uint8_t>(round)));
    // All names are looked up after each write, not just the one written, because a write may also
    // move other variables' records.
    for (const std::u16string& q : names) {
      UINT8 *h1 = nullptr, *h2 = nullptr;
      VAR_STORE_INFO *s1 = nullptr, *s2 = nullptr;
      bool f1 = FindVariable(q.c_str(), &kVendorGuidA, nullptr, &h1, nullptr, &s1, nullptr, nullptr, nullptr);
      VAR_NAME_CACHE* saved = gDriverState.LookupCache.InUse;
      // Without a cache in use, the second lookup has to search the stores themselves, which gives
      // the reference answer. The pointer is restored before the assertions, since a failing
      // ASSERT leaves the test at once.
      gDriverState.LookupCache.InUse = nullptr;
      bool f2 = FindVariable(q.c_str(), &kVendorGuidA, nullptr, &h2, nullptr, &s2, nullptr, nullptr, nullptr);
      gDriverState.LookupCache.InUse = saved;
      ASSERT_EQ(f1, f2) << "round " << round;
      // Comparing record addresses is stricter than comparing values: a cache entry still pointing
      // to a superseded copy fails here even if its name matches.
      ASSERT_EQ(h1, h2) << "round " << round;
      ASSERT_EQ(s1, s2);
    }
  }
}

}  // namespace
}  // namespace nvram_test
