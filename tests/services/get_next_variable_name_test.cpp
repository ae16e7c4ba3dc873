// GetNextVariableName: every variable once, in table and record order, with the size rules,
// hidden repeats, the runtime filter and restarts from a name given by another enumeration.
#include "services/get_next_variable_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/driver_flags.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// Builds small stores record by record, places them in the driver's store table and walks them
// with GetNextVariableNameLocal, comparing the names and GUIDs handed back with a literal list.
// All() runs a whole enumeration, feeding each result back in as the next input, while the tests
// on sizes, bad names and restarts make single calls and look at the buffer in between. The
// position reached is kept in gDriverState.StoreTable.EnumStore and outlives a call, so the order
// of calls within a test matters.
struct Named {
  std::u16string name;
  EFI_GUID guid;
  // Both parts must match, since one name under two GUIDs is two variables; EFI_GUID is a plain C
  // struct without an operator== of its own.
  bool operator==(const Named& o) const { return name == o.name && SameGuid(guid, o.guid); }
};

std::ostream& operator<<(std::ostream& os, const Named& n) {
  for (char16_t c : n.name) os << static_cast<char>(c < 0x80 ? c : '?');
  return os << "/" << FormatGuid(n.guid);
}

class EnumerationTest : public StoreTableTest {
 protected:
  // Enumerates from the empty name to EFI_NOT_FOUND.
  std::vector<Named> All() {
    std::vector<Named> out;
    // The zeroed buffer starts as an empty name, which asks for the first variable. The same
    // buffer and GUID then carry each result into the next call.
    std::vector<CHAR16> buffer(256, 0);
    EFI_GUID guid{};
    // The bound turns an enumeration that circles back on itself into a failure instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
      // The size is in bytes and is both input and output, so the full 512 are offered again on
      // each turn; a size left over from a short name could make a longer one fail.
      UINT64 size = buffer.size() * 2;
      EFI_STATUS status = GetNextVariableNameLocal(&size, buffer.data(), &guid);
      if (status == EFI_NOT_FOUND) return out;
      EXPECT_EQ(status, EFI_SUCCESS);
      // EXPECT_EQ only records the failure, so the loop has to be left here or it would go on from
      // a name that did not advance.
      if (status != EFI_SUCCESS) return out;
      out.push_back({std::u16string(buffer.data()), guid});
    }
    ADD_FAILURE() << "enumeration does not end";
    return out;
  }
};

TEST_F(EnumerationTest, EveryVariableOnceAcrossStoresInOrder) {
  StoreBuilder nv(4096);
  size_t a = nv.AddVariable(u"Alpha", kVendorGuidA, Text("1"));
  // This gives Alpha a newer value, not a new variable: the list must still name it once for this
  // store.
  nv.AddDataOnly(a, Text("2"));
  VariableOptions del;
  del.deleted = true;
  nv.AddVariable(u"Deleted", kVendorGuidA, Text("x"), del);
  VariableOptions wide;
  // U+4E2D does not fit into one byte, so the name needs the wide form and must come back
  // unchanged.
  wide.name_form = NameForm::kWide;
  nv.AddVariable(u"Wide\u4e2d", kVendorGuidB, Text("3"), wide);
  StoreBuilder empty(1024);
  StoreBuilder vol(4096);
  vol.AddVariable(u"Alpha", kVendorGuidA, Text("volatile twin"));
  AddStore(nv, STORE_NON_VOLATILE);
  // A store without records between two filled ones must be stepped over and not end the
  // enumeration.
  AddStore(empty, 0);
  // No store here carries STORE_HIDE_REPEATS, so the second Alpha is listed as well.
  AddStore(vol, 0);
  EXPECT_EQ(All(), (std::vector<Named>{{u"Alpha", kVendorGuidA}, {u"Wide\u4e2d", kVendorGuidB},
                                       {u"Alpha", kVendorGuidA}}));
  EXPECT_EQ(All().size(), 3u) << "a second enumeration starts afresh";
}

TEST_F(EnumerationTest, RepeatsOfEarlierStoresAreHidden) {
  StoreBuilder defaults(2048);
  defaults.AddVariable(u"Lang", kVendorGuidA, Text("eng"));
  defaults.AddVariable(u"Only", kVendorGuidA, Text("d"));
  StoreBuilder nv(4096);
  nv.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
  nv.AddVariable(u"Mine", kVendorGuidA, Text("m"));
  nv.AddVariable(u"Only", kVendorGuidA, Text("n"));
  // The defaults come first, so Lang and Only are reported from there and their twins in nv are
  // passed over. Of nv only Mine is left, although it lies between the two twins.
  AddStore(defaults, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS);
  AddStore(nv, STORE_NON_VOLATILE | STORE_HIDE_REPEATS);
  EXPECT_EQ(All(), (std::vector<Named>{{u"Lang", kVendorGuidA}, {u"Only", kVendorGuidA}, {u"Mine", kVendorGuidA}}));
}

TEST_F(EnumerationTest, AtRuntimeOnlyRuntimeVariablesAreNamedOrAccepted) {
  StoreBuilder nv(4096);
  VariableOptions rt;
  rt.runtime = true;
  nv.AddVariable(u"BootOnly", kVendorGuidA, Text("1"));
  nv.AddVariable(u"Runtime", kVendorGuidA, Text("2"), rt);
  nv.AddVariable(u"Later", kVendorGuidA, Text("3"));
  AddStore(nv, STORE_NON_VOLATILE);
  // The filter now has to drop BootOnly ahead of the one runtime variable and Later behind it, so
  // both the search for a first hit and the search after the last one are covered.
  gDriverState.Flags.BootServicesEnded = 1;
  EXPECT_EQ(All(), (std::vector<Named>{{u"Runtime", kVendorGuidA}}));
  std::u16string boot_only = u"BootOnly";
  std::vector<CHAR16> name(boot_only.begin(), boot_only.end());
  name.push_back(0);
  EFI_GUID guid = kVendorGuidA;
  UINT64 size = name.size() * 2;
  // A name hidden by the filter is no valid starting point either; it gets the same answer as a
  // name that does not exist.
  EXPECT_EQ(GetNextVariableNameLocal(&size, name.data(), &guid), EFI_INVALID_PARAMETER);
}

TEST_F(EnumerationTest, SmallBufferKeepsTheOldNameAlsoAcrossAStoreBoundary) {
  StoreBuilder nv(4096);
  nv.AddVariable(u"A", kVendorGuidA, Text("1"));
  StoreBuilder vol(4096);
  vol.AddVariable(u"LongerName", kVendorGuidB, Text("2"));
  AddStore(nv, STORE_NON_VOLATILE);
  AddStore(vol, 0);
  CHAR16 buffer[32] = {};
  EFI_GUID guid{};
  UINT64 size = sizeof(buffer);
  ASSERT_EQ(GetNextVariableNameLocal(&size, buffer, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"A");
  size = 4;  // room for "A" and its NUL only
  EXPECT_EQ(GetNextVariableNameLocal(&size, buffer, &guid), EFI_BUFFER_TOO_SMALL);
  // LongerName is 10 CHAR16 and a NUL, 22 bytes. The old name and GUID must survive the failure
  // because they are the caller's position: the retry below goes on from them.
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(std::u16string(buffer), u"A");
  EXPECT_TRUE(SameGuid(guid, kVendorGuidA));
  size = sizeof(buffer);
  ASSERT_EQ(GetNextVariableNameLocal(&size, buffer, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"LongerName");
  EXPECT_TRUE(SameGuid(guid, kVendorGuidB));
}

TEST_F(EnumerationTest, CallerNameMustEndInsideItsBuffer) {
  StoreBuilder nv(4096);
  nv.AddVariable(u"A", kVendorGuidA, Text("1"));
  nv.AddVariable(u"B", kVendorGuidA, Text("2"));
  AddStore(nv, STORE_NON_VOLATILE);
  CHAR16 name[2] = {u'A', 0};
  EFI_GUID guid = kVendorGuidA;
  // Three bytes hold one whole CHAR16, so the NUL in bytes 2 and 3 is cut and the name counts as
  // unterminated. With 4 it is inside, and 4 is also just enough for the B that comes back.
  UINT64 size = 3;
  EXPECT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"B");
  EXPECT_EQ(GetNextVariableNameLocal(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableNameLocal(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableNameLocal(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EnumerationTest, UnknownNameIsRefusedAndLastNameEndsWithNotFound) {
  StoreBuilder nv(4096);
  nv.AddVariable(u"A", kVendorGuidA, Text("1"));
  AddStore(nv, STORE_NON_VOLATILE);
  CHAR16 name[8] = {u'Z', 0};
  EFI_GUID guid = kVendorGuidA;
  UINT64 size = sizeof(name);
  // An unknown name is an argument error, while A, a known name with nothing behind it, ends the
  // enumeration with EFI_NOT_FOUND.
  EXPECT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_INVALID_PARAMETER);
  name[0] = u'A';
  size = sizeof(name);
  EXPECT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_NOT_FOUND);
}

TEST_F(EnumerationTest, NameFromAnotherEnumerationRestartsTheSearch) {
  StoreBuilder s0(4096);
  s0.AddVariable(u"First", kVendorGuidA, Text("1"));
  s0.AddVariable(u"Second", kVendorGuidA, Text("2"));
  StoreBuilder s1(4096);
  s1.AddVariable(u"Third", kVendorGuidA, Text("3"));
  AddStore(s0, STORE_NON_VOLATILE);
  AddStore(s1, 0);
  // Leave the enumeration positioned in store 1, then ask for the successor of a store-0 name.
  std::vector<Named> all = All();
  ASSERT_EQ(all.size(), 3u);
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  UINT64 size = sizeof(name);
  // Three calls and no more: they stop on Third in store 1, whereas All() above ran on to
  // EFI_NOT_FOUND.
  for (int i = 0; i < 3; ++i) {
    size = sizeof(name);
    ASSERT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_SUCCESS);
  }
  std::u16string first = u"First";
  std::copy(first.begin(), first.end() + 1, name);
  guid = kVendorGuidA;
  size = sizeof(name);
  // First does not lie in the store where the enumeration stands, so the search has to start again
  // from store 0 to find its successor.
  ASSERT_EQ(GetNextVariableNameLocal(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Second");
}

TEST_F(EnumerationTest, InStoreEnumerationStaysInItsStore) {
  StoreBuilder s0(4096);
  s0.AddVariable(u"One", kVendorGuidA, Text("1"));
  StoreBuilder s1(4096);
  s1.AddVariable(u"Two", kVendorGuidA, Text("2"));
  VAR_STORE_INFO* first = AddStore(s0, STORE_NON_VOLATILE);
  AddStore(s1, 0);
  gDriverState.Flags.BootServicesEnded = 1;  // no runtime filter inside one store
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  UINT64 size = sizeof(name);
  ASSERT_EQ(NextVariableInStore(&size, name, &guid, first), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"One");
  size = sizeof(name);
  // One is the last variable of its store, so the walk ends although the next store still holds
  // Two.
  EXPECT_EQ(NextVariableInStore(&size, name, &guid, first), EFI_NOT_FOUND);
  // The table-wide position must stay untouched, or a walk inside one store would disturb an
  // enumeration under way.
  EXPECT_EQ(gDriverState.StoreTable.EnumStore, 0u);
}

TEST_F(EnumerationTest, DamagedAndEmptyNamesAreSkipped) {
  StoreBuilder nv(4096);
  VariableOptions open;
  open.terminate_name = false;
  nv.AddVariable(u"Open", kVendorGuidA, {}, open);
  // An empty name handed back would start the enumeration over, for ever.
  nv.AddVariable(u"", kVendorGuidA, Text("empty"));
  nv.AddVariable(u"Fine", kVendorGuidA, Text("1"));
  AddStore(nv, STORE_NON_VOLATILE);
  EXPECT_EQ(All(), (std::vector<Named>{{u"Fine", kVendorGuidA}}));
}

// The hiding rule holds whatever lies between: an unnamable record (an empty name, a name
// without its NUL) right before a repeat must not let the repeat through, with the defaults
// store behind the non-volatile store or ahead of it.
TEST_F(EnumerationTest, RepeatsStayHiddenBehindUnnamableRecords) {
  // One way of adding a record that cannot be reported. The lambdas below capture nothing, which
  // lets them convert to a plain function pointer.
  struct Unnamable {
    const char* what;
    void (*add)(StoreBuilder&);
  };
  const Unnamable cases[] = {
      {"empty name", [](StoreBuilder& b) { b.AddVariable(u"", kVendorGuidB, Text("e")); }},
      {"name without NUL",
       [](StoreBuilder& b) {
         VariableOptions open;
         open.terminate_name = false;
         b.AddVariable(u"Open", kVendorGuidB, {}, open);
       }},
  };
  for (bool defaultsFirst : {false, true}) {
    for (const Unnamable& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (defaultsFirst ? ", defaults ahead" : ", defaults behind"));
      // All combinations run in one fixture object, so the table is emptied by hand; stores or a
      // position left from the round before would mix into the next list.
      gDriverState.StoreTable.Count = 0;
      gDriverState.StoreTable.NvStore = nullptr;
      gDriverState.StoreTable.EnumStore = 0;
      StoreBuilder first(2048);
      StoreBuilder second(2048);
      first.AddVariable(u"A", kVendorGuidA, Bytes("01"));
      first.AddVariable(u"B", kVendorGuidA, Bytes("01"));
      // The unnamable record goes directly ahead of the second A, where stepping over it could
      // also step over the test for repeats.
      c.add(second);
      second.AddVariable(u"A", kVendorGuidA, Bytes("02"));
      second.AddVariable(u"C", kVendorGuidA, Bytes("02"));
      if (defaultsFirst) {
        AddStore(first, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS);
        AddStore(second, STORE_NON_VOLATILE | STORE_HIDE_REPEATS);
      } else {
        // Here only the later store carries STORE_HIDE_REPEATS: the flag on the store that holds
        // the repeat is enough.
        AddStore(first, STORE_NON_VOLATILE);
        AddStore(second, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS);
      }
      EXPECT_EQ(All(), (std::vector<Named>{{u"A", kVendorGuidA}, {u"B", kVendorGuidA}, {u"C", kVendorGuidA}}));
    }
  }
}

// A buffer one CHAR16 too short: the size needed comes back and nothing is written past the
// buffer (a guard behind it stays as it was).
TEST_F(EnumerationTest, BufferOneCharacterShortIsRefusedWithoutWritingPastIt) {
  StoreBuilder nv(4096);
  nv.AddVariable(u"A", kVendorGuidA, Text("1"));
  nv.AddVariable(u"Seven77", kVendorGuidB, Text("2"));
  AddStore(nv, STORE_NON_VOLATILE);
  std::vector<CHAR16> buffer(32, 0x5A5A);
  buffer[0] = 0;
  EFI_GUID guid{};
  UINT64 size = 64;
  ASSERT_EQ(GetNextVariableNameLocal(&size, buffer.data(), &guid), EFI_SUCCESS);
  const UINT64 needed = 16;  // "Seven77" and its NUL
  // 14 bytes take the seven letters but not the NUL.
  size = needed - 2;
  // A and its NUL occupy elements 0 and 1. The rest is set to the guard value again because the
  // first call was free to use all 64 bytes.
  std::fill(buffer.begin() + 2, buffer.end(), 0x5A5A);
  EXPECT_EQ(GetNextVariableNameLocal(&size, buffer.data(), &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(std::u16string(buffer.data()), u"A");
  EXPECT_TRUE(SameGuid(guid, kVendorGuidA));
  for (size_t i = 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0x5A5A) << "written past the name at " << i;
  size = needed;
  EXPECT_EQ(GetNextVariableNameLocal(&size, buffer.data(), &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer.data()), u"Seven77");
  // The letters and the NUL fill elements 0 to 7, so element 8 is the first one behind the 16
  // bytes granted.
  EXPECT_EQ(buffer[8], 0x5A5A);
}

}  // namespace
}  // namespace nvram_test
