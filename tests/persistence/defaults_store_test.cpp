// Defaults stores: "StdDefaults" and "MfgDefaults" carried as variables in the non-volatile
// image and opened as read-only stores; the table orders, rebinding after the image changed,
// the default answering reads, and the reset filter of a rebuild from defaults.
#include "persistence/defaults_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/memory_store_interface.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/variable_record.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// The exact flag set of an entry opened from a defaults variable. One test also picks out such
// entries by comparing with it.
constexpr UINT8 kDefaultsFlags = STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS;
constexpr size_t kNvSize = 0x2000;
// The first record starts 72 bytes into the image, so offsets in the non-volatile store differ
// from those of a defaults store, which start at 0.
constexpr size_t kNvHeader = 0x48;
constexpr size_t kDefaultsSize = 256;

// Holds views only, so the text must outlive it; the cases use string literals.
struct Var {
  std::u16string_view name;
  EFI_GUID guid;
  std::string_view value;
};

// A defaults image: records from offset 0, GUID slot 0 in the last 16 bytes.
ByteVec DefaultsImage(std::initializer_list<Var> vars) {
  // The result is always 256 bytes long, however few records it holds, and that whole length
  // becomes the data of the defaults variable.
  StoreBuilder b(kDefaultsSize);
  for (const Var& v : vars) b.AddVariable(v.name, v.guid, Text(v.value));
  return b.image();
}

class DefaultsStoreTest : public StoreTableTest {
 protected:
  void SetUp() override {
    StoreTableTest::SetUp();
    nv_.SetHeader(ByteVec(kNvHeader, 0x5A));
  }

  // Starts again from a fresh driver state and an empty non-volatile image.
  void Fresh() {
    // The base class versions are named outright, because the override would run SetHeader on the
    // old nv_. The volatile builder is kept, as no test puts records into it.
    StoreTableTest::TearDown();
    StoreTableTest::SetUp();
    nv_ = StoreBuilder(kNvSize, kNvHeader);
    nv_.SetHeader(ByteVec(kNvHeader, 0x5A));
  }

  // Returns the builder's index of the head record, which DataOf and ExpectViews later follow to
  // the current value.
  size_t AddDefaults(std::u16string_view name, const ByteVec& image) {
    return nv_.AddVariable(name, kDefaultsVariableGuid, image);
  }

  // Set-up's order: the non-volatile descriptor is built on the image, the table is built from
  // it, and the volatile store goes last.
  void Build(UINT32 flags) {
    // The flags decide the store order, so they must be set before BuildStoreTable runs. EnumStore
    // gets a value other than 0 to show that building resets it.
    gDriverState.StoreTable.Flags = flags;
    gDriverState.StoreTable.EnumStore = 2;
    // The descriptor is a local, so the table has to keep its own copy. The image is not copied:
    // the entry points into nv_, which must stay alive and in place.
    VAR_STORE_INFO d{};
    d.Image = nv_.image().data();
    d.ImageSize = nv_.image_size();
    d.FirstRecordOffset = kNvHeader;
    d.StoreFlags = STORE_NON_VOLATILE;
    d.Interface = &MEMORY_STORE_INTERFACE;
    InitStoreCursors(&d);
    BuildStoreTable(&d);
    // Added after the build, so the volatile store lands behind the defaults stores, whatever
    // their number.
    AddStore(vol_, 0);
  }

  // The non-volatile image was changed in place: its owner rebuilds the cursors, binds the
  // defaults stores again and rebuilds the cache.
  void NvChanged() {
    // Cursors and store end come first, since binding looks up the defaults variables in the
    // changed image. The cache comes last, so that it is built on the views after they moved and
    // not on old values.
    InitStoreCursors(gDriverState.StoreTable.NvStore);
    FindStoreEnd(gDriverState.StoreTable.NvStore);
    BindDefaultsStores();
    RebuildCache();
  }

  // Current data of the variable whose chain starts at head.
  UINT8* DataOf(size_t head) { return nv_.image().data() + nv_.record(nv_.chain_last(head)).data_offset; }

  void ExpectViews(const VAR_STORE_INFO& s, size_t head) {
    // A defaults store is a window onto the variable's current data inside the non-volatile image,
    // not a copy, so the pointers must be equal. After a new value the old window is stale until
    // the stores are bound again.
    EXPECT_EQ(s.Image, DataOf(head));
    EXPECT_EQ(s.ImageSize, nv_.record(nv_.chain_last(head)).data_size);
    EXPECT_EQ(s.StoreFlags, kDefaultsFlags);
    EXPECT_EQ(s.FirstRecordOffset, 0u);
    EXPECT_EQ(s.Interface, nullptr);
  }

  EFI_STATUS Read(const char16_t* name, const EFI_GUID& guid, std::string* value, UINT32* attributes = nullptr) {
    char data[64] = {};
    // In: room in the buffer. Out: the length of the data, which is also the length of the
    // returned string, as values have no terminator.
    UINT64 size = sizeof(data);
    EFI_STATUS status = GetVariableLocal(name, &guid, attributes, &size, data);
    if (status == EFI_SUCCESS && value != nullptr) *value = std::string(data, size);
    return status;
  }

  std::string ReadValue(const char16_t* name, const EFI_GUID& guid) {
    std::string value;
    EFI_STATUS status = Read(name, guid, &value);
    // Turns a failure into text so that a mismatch shows the code. The mask drops the high error
    // bit: EFI_NOT_FOUND reads as "status 14".
    return status == EFI_SUCCESS ? value : "status " + std::to_string(status & 0xFF);
  }

  std::vector<std::u16string> Names() {
    std::vector<std::u16string> out;
    // An empty name starts the enumeration. After that, buffer and guid carry the position from
    // call to call and must not be touched in between.
    CHAR16 buffer[128] = {};
    EFI_GUID guid{};
    // The bound turns an enumeration that runs in circles into a test failure instead of a hang.
    for (int guard = 0; guard < 1000; ++guard) {
      // The call may overwrite the size with the length of the name, so the full room is given
      // again each round.
      UINT64 size = sizeof(buffer);
      EFI_STATUS status = GetNextVariableNameLocal(&size, buffer, &guid);
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        return out;
      }
      out.emplace_back(buffer);
    }
    ADD_FAILURE() << "enumeration does not end";
    return out;
  }

  StoreBuilder nv_{kNvSize, kNvHeader};
  StoreBuilder vol_{0x1000};
};

// ---- Table orders ----

enum class Kind { kNv, kStd, kMfg };

struct OrderCase {
  UINT32 flags;
  std::vector<Kind> order;  // with both defaults variables present
  // Depends on the table flags alone: with flags 0x1 it is 0x05 even when no manufacturing
  // defaults exist.
  UINT8 nv_flags;
};

// Bit 0x1 puts the manufacturing defaults first; without it they get no entry, even if the
// variable exists. Bit 0x4 moves the standard defaults ahead of the non-volatile store. In both
// cases that store gains 0x04 on top of its own 0x01.
const OrderCase kOrders[] = {
    {0x0, {Kind::kNv, Kind::kStd}, 0x01},
    {0x1, {Kind::kMfg, Kind::kNv, Kind::kStd}, 0x05},
    {0x4, {Kind::kStd, Kind::kNv}, 0x05},
    {0x5, {Kind::kMfg, Kind::kStd, Kind::kNv}, 0x05},
};

TEST_F(DefaultsStoreTest, TableOrdersWithDefaultsPresentOrAbsent) {
  // Four flag values with each defaults variable present or absent make 16 tables, each built from
  // a fresh state.
  for (const OrderCase& c : kOrders) {
    for (bool with_mfg : {false, true}) {
      for (bool with_std : {false, true}) {
        SCOPED_TRACE("flags " + std::to_string(c.flags) + " mfg " + std::to_string(with_mfg) + " std " +
                     std::to_string(with_std));
        Fresh();
        nv_.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
        size_t std_head = 0, mfg_head = 0;
        if (with_std) {
          // The current value is a later data-only record: the store views that one.
          std_head = AddDefaults(u"StdDefaults", DefaultsImage({{u"Old", kVendorGuidA, "x"}}));
          nv_.AddDataOnly(std_head, DefaultsImage({{u"Lang", kVendorGuidA, "eng"}}));
        }
        if (with_mfg) mfg_head = AddDefaults(u"MfgDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "deu"}}));
        // Placed after the defaults variables, so the search for the store end has to walk past
        // their large data to reach the last record.
        nv_.AddVariable(u"Timeout", kGlobalVariableGuid, Bytes("0500"));
        Build(c.flags);

        std::vector<Kind> expected;
        for (Kind k : c.order) {
          // A missing variable drops its entry and the rest close up; no gap is left in the table.
          if ((k == Kind::kStd && !with_std) || (k == Kind::kMfg && !with_mfg)) continue;
          expected.push_back(k);
        }
        // One more than expected for the volatile store.
        ASSERT_EQ(gDriverState.StoreTable.Count, expected.size() + 1);
        EXPECT_EQ(gDriverState.StoreTable.EnumStore, 0u);
        for (size_t i = 0; i < expected.size(); ++i) {
          SCOPED_TRACE(i);
          const VAR_STORE_INFO& s = gDriverState.StoreTable.Stores[i];
          switch (expected[i]) {
            case Kind::kNv:
              // The table's own entry, not the local descriptor that Build passed in.
              EXPECT_EQ(gDriverState.StoreTable.NvStore, &s);
              EXPECT_EQ(s.StoreFlags, c.nv_flags);
              EXPECT_EQ(s.Image, nv_.image().data());
              EXPECT_EQ(s.Interface, &MEMORY_STORE_INTERFACE);
              // The end was found from the records, not left at the image end.
              EXPECT_EQ(s.FreePointer, nv_.image().data() + nv_.free_offset());
              EXPECT_EQ(s.LastRecordSize, nv_.record(nv_.record_offsets().back()).size);
              break;
            case Kind::kStd:
              ExpectViews(s, std_head);
              EXPECT_EQ(s.FreePointer, s.Image + s.ImageSize) << "a defaults store is never appended to";
              // Lang is only in the later image, while the first one holds Old, so finding it
              // shows that the current value was opened.
              EXPECT_NE(FindVariableInStore(u"Lang", &kVendorGuidA, nullptr, &s), nullptr);
              break;
            case Kind::kMfg:
              ExpectViews(s, mfg_head);
              break;
          }
        }
        EXPECT_EQ(gDriverState.StoreTable.VolatileStore, &gDriverState.StoreTable.Stores[expected.size()]);
      }
    }
  }
}

// Whichever store comes first answers a variable that several hold; enumeration names it once.
TEST_F(DefaultsStoreTest, DefaultAheadOfTheWrittenCopyWinsAndIsListedOnce) {
  struct Case {
    UINT32 flags;
    const char* lang;
  } cases[] = {{0x0, "fra"}, {0x1, "deu"}, {0x4, "eng"}, {0x5, "deu"}};
  // All three stores hold Lang, so the value names the store that came first: 0x0 gives the
  // written fra, 0x4 the standard eng, and 0x1 and 0x5 the manufacturing deu.
  for (const Case& c : cases) {
    for (bool cache : {false, true}) {
      SCOPED_TRACE("flags " + std::to_string(c.flags) + " cache " + std::to_string(cache));
      Fresh();
      nv_.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
      AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}, {u"Only", kVendorGuidA, "std"}}));
      AddDefaults(u"MfgDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "deu"}}));
      Build(c.flags);
      // The same answers are expected with and without the cache, so it must respect the store
      // order too.
      if (cache) EnableCache();
      EXPECT_EQ(ReadValue(u"Lang", kVendorGuidA), c.lang);
      std::string value;
      UINT32 attributes = 0;
      // Only is found in the standard defaults alone, so this read has to go on past the stores
      // ahead of it. Attributes 0x03 are non-volatile plus boot service access.
      ASSERT_EQ(Read(u"Only", kVendorGuidA, &value, &attributes), EFI_SUCCESS);
      EXPECT_EQ(value, "std");
      EXPECT_EQ(attributes, 0x03u) << "a default reads as non-volatile";
      std::vector<std::u16string> names = Names();
      EXPECT_EQ(std::count(names.begin(), names.end(), u"Lang"), 1);
      EXPECT_EQ(std::count(names.begin(), names.end(), u"Only"), 1);
    }
  }
}

// ---- Binding again after the image changed ----

TEST_F(DefaultsStoreTest, BindingFollowsANewValueOfTheDefaultsVariable) {
  size_t std_head = AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"},
                                                               {u"OldOnly", kVendorGuidA, "old"}}));
  Build(0x0);
  EnableCache();
  ASSERT_EQ(ReadValue(u"OldOnly", kVendorGuidA), "old");
  // With flags 0x0 the order is non-volatile, standard defaults, volatile, hence index 1. The
  // pointer is kept over the change, as binding must update the entry in place.
  VAR_STORE_INFO* defaults = &gDriverState.StoreTable.Stores[1];

  nv_.AddDataOnly(std_head, DefaultsImage({{u"Lang", kVendorGuidA, "spa"}}));
  NvChanged();
  EXPECT_EQ(gDriverState.StoreTable.Count, 3u);
  ExpectViews(*defaults, std_head);
  EXPECT_EQ(ReadValue(u"Lang", kVendorGuidA), "spa");
  // A new value replaces the whole defaults image and is not merged with the old one. A cache left
  // as it was could still answer with the old record.
  EXPECT_EQ(Read(u"OldOnly", kVendorGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_FALSE(HasDefault(u"OldOnly", &kVendorGuidA));
}

TEST_F(DefaultsStoreTest, DeletedDefaultsVariableLeavesAnEmptyStoreThatIsBoundAgainLater) {
  size_t std_head = AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}}));
  Build(0x4);
  EnableCache();
  // Flags 0x4 put the standard defaults first, ahead of the non-volatile store.
  VAR_STORE_INFO* defaults = &gDriverState.StoreTable.Stores[0];

  nv_.Delete(std_head);
  NvChanged();
  // Removing the entry would shift the ones behind it and break pointers such as NvStore, so it
  // stays with size 0 and holds no variable.
  ASSERT_EQ(gDriverState.StoreTable.Count, 3u) << "the entry keeps its place";
  EXPECT_EQ(defaults->StoreFlags, kDefaultsFlags);
  // The image pointer moves to the start of the non-volatile image, so it no longer points at the
  // deleted data.
  EXPECT_EQ(defaults->Image, nv_.image().data());
  EXPECT_EQ(defaults->ImageSize, 0u);
  EXPECT_EQ(FirstVariable(defaults), nullptr);
  EXPECT_EQ(Read(u"Lang", kVendorGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_FALSE(HasDefault(u"Lang", &kVendorGuidA));
  // The defaults variable was the only one written, so with it deleted nothing is left to list.
  EXPECT_EQ(Names(), std::vector<std::u16string>{});

  // A new head record, not a later value of the deleted one, so binding has to find the variable
  // by name again.
  size_t back = AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "ita"}}));
  NvChanged();
  ExpectViews(*defaults, back);
  EXPECT_EQ(ReadValue(u"Lang", kVendorGuidA), "ita");
}

// Each entry follows the variable it was opened from, whichever of the two is missing.
TEST_F(DefaultsStoreTest, BindingKeepsEachEntryOnItsOwnVariable) {
  struct Case {
    UINT32 flags;
    bool with_mfg;
    std::vector<Kind> defaults_entries;  // table entries other than NV, in order
  } cases[] = {
      {0x1, true, {Kind::kMfg, Kind::kStd}},
      {0x5, true, {Kind::kMfg, Kind::kStd}},
      {0x5, false, {Kind::kStd}},
      {0x1, false, {Kind::kStd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " mfg " + std::to_string(c.with_mfg));
    Fresh();
    size_t std_head = AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}}));
    size_t mfg_head = 0;
    if (c.with_mfg) mfg_head = AddDefaults(u"MfgDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "deu"}}));
    Build(c.flags);
    // Both variables get new values; the Std value now lies after the Mfg one.
    nv_.AddDataOnly(std_head, DefaultsImage({{u"Lang", kVendorGuidA, "spa"}}));
    // Both variables change at once. If entries were matched by position in the image or by table
    // index, the two could be swapped.
    if (c.with_mfg) nv_.AddDataOnly(mfg_head, DefaultsImage({{u"Lang", kVendorGuidA, "nld"}}));
    NvChanged();
    std::vector<const VAR_STORE_INFO*> entries;
    for (UINT32 i = 0; i < gDriverState.StoreTable.Count; ++i) {
      // The flags tell defaults entries from the non-volatile and volatile ones, which never carry
      // this exact set.
      if (gDriverState.StoreTable.Stores[i].StoreFlags == kDefaultsFlags)
        entries.push_back(&gDriverState.StoreTable.Stores[i]);
    }
    ASSERT_EQ(entries.size(), c.defaults_entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectViews(*entries[i], c.defaults_entries[i] == Kind::kMfg ? mfg_head : std_head);
    }
  }
}

TEST_F(DefaultsStoreTest, BindingLeavesStoresOutsideTheNonVolatileImageAlone) {
  AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}}));
  Build(0x0);
  StoreBuilder outside(kDefaultsSize);
  outside.AddVariable(u"Lang", kVendorGuidA, Text("fw"));
  // Same flags as a bound entry, but an image of its own. Binding has to go by where the image
  // lies, or it would redirect this store to StdDefaults.
  VAR_STORE_INFO* own = AddStore(outside, kDefaultsFlags);
  VAR_STORE_INFO before = *own;
  NvChanged();
  EXPECT_EQ(own->Image, before.Image);
  EXPECT_EQ(own->ImageSize, before.ImageSize);
}

// ---- Questions ----

TEST_F(DefaultsStoreTest, HasDefault) {
  AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}}));
  AddDefaults(u"MfgDefaults", DefaultsImage({{u"Serial", kVendorGuidB, "0000"}}));
  nv_.AddVariable(u"Written", kVendorGuidA, Text("mine"));
  // Flag 0x1 is needed here: without it the manufacturing defaults get no store, and Serial would
  // have no default.
  Build(0x1);
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    bool expected;
  } cases[] = {
      {u"StdDefaults", kDefaultsVariableGuid, true},
      {u"MfgDefaults", kDefaultsVariableGuid, true},
      {u"Lang", kVendorGuidA, true},     // in the standard defaults
      {u"Serial", kVendorGuidB, true},   // in the manufacturing defaults only
      {u"Lang", kVendorGuidB, false},    // another GUID
      {u"Written", kVendorGuidA, false}, // only in the non-volatile store
      {u"Missing", kVendorGuidA, false},
  };
  for (const Case& c : cases) {
    // The names are plain ASCII, so narrowing each character for the trace loses nothing.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(HasDefault(c.name, &c.guid), c.expected);
  }
}

TEST_F(DefaultsStoreTest, WithoutDefaultsOnlyTheDefaultsVariableNamesHaveADefault) {
  nv_.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
  Build(0x0);
  ASSERT_EQ(gDriverState.StoreTable.Count, 2u);
  EXPECT_EQ(gDriverState.StoreTable.NvStore, &gDriverState.StoreTable.Stores[0]);
  EXPECT_EQ(gDriverState.StoreTable.VolatileStore, &gDriverState.StoreTable.Stores[1]);
  // The two variable names answer true by themselves, although no such variable and no defaults
  // store exist here.
  EXPECT_TRUE(HasDefault(u"StdDefaults", &kDefaultsVariableGuid));
  EXPECT_TRUE(HasDefault(u"MfgDefaults", &kDefaultsVariableGuid));
  EXPECT_FALSE(HasDefault(u"Lang", &kVendorGuidA));
}

TEST(DefaultsVariableTest, NameIsExactAndGuidMustMatch) {
  struct Case {
    const char16_t* name;
    EFI_GUID guid;
    bool expected;
  } cases[] = {
      {u"StdDefaults", kDefaultsVariableGuid, true},
      {u"MfgDefaults", kDefaultsVariableGuid, true},
      {u"stdDefaults", kDefaultsVariableGuid, false},
      {u"STDDEFAULTS", kDefaultsVariableGuid, false},
      {u"StdDefault", kDefaultsVariableGuid, false},
      {u"StdDefaultsX", kDefaultsVariableGuid, false},
      {u"", kDefaultsVariableGuid, false},
      {u"StdDefaults", kGlobalVariableGuid, false},
      {u"MfgDefaults", kVendorGuidA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(IsDefaultsVariable(c.name, &c.guid), c.expected);
  }
  EXPECT_TRUE(SameGuid(DEFAULTS_VARIABLE_GUID, kDefaultsVariableGuid));
}

// ---- Reset filter ----

TEST_F(DefaultsStoreTest, ResetFilterKeepsWhatTheRebuildAsksFor) {
  AddDefaults(u"StdDefaults", DefaultsImage({{u"Lang", kVendorGuidA, "eng"}, {u"ConIn", kGlobalVariableGuid, "c"}}));
  Build(0x0);
  // Index 1 under flags 0x0, behind the non-volatile store; the next check confirms it.
  VAR_STORE_INFO* defaults = &gDriverState.StoreTable.Stores[1];
  ASSERT_EQ(defaults->StoreFlags, kDefaultsFlags);

  // Columns: with a default; with a default and preserved; without a default; preserved without
  // a default; a defaults variable.
  const Var vars[] = {
      {u"Lang", kVendorGuidA, ""},
      {u"ConIn", kGlobalVariableGuid, ""},
      {u"Other", kVendorGuidA, ""},
      {u"PK", kGlobalVariableGuid, ""},
      {u"StdDefaults", kDefaultsVariableGuid, ""},
  };
  struct Case {
    bool context;
    bool with_store;
    UINT32 flags;
    // One result for each entry of vars, in the same order.
    std::array<bool, 5> kept;
  } cases[] = {
      {false, false, 0, {true, true, true, true, false}},
      {true, true, 0, {false, false, false, false, false}},
      {true, true, 1, {false, false, true, true, false}},
      {true, true, 2, {false, true, false, true, false}},
      {true, true, 3, {false, true, true, true, false}},
      {true, false, 0, {false, false, false, false, false}},
      {true, false, 1, {true, true, true, true, false}},
      {true, false, 2, {false, true, false, true, false}},
  };
  for (const Case& c : cases) {
    RESET_FILTER_CONTEXT context{c.with_store ? defaults : nullptr, c.flags};
    for (size_t v = 0; v < std::size(vars); ++v) {
      SCOPED_TRACE("context " + std::to_string(c.context) + " store " + std::to_string(c.with_store) + " flags " +
                   std::to_string(c.flags) + " variable " + std::to_string(v));
      // A string view need not end in a zero, which the filter's name argument relies on, so the
      // name is copied into a string first.
      std::u16string name(vars[v].name);
      EXPECT_EQ(ResetFilter(c.context ? &context : nullptr, name.c_str(), &vars[v].guid), c.kept[v]);
    }
  }
}

}  // namespace
}  // namespace nvram_test
