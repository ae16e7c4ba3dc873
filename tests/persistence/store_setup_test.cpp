// Store set-up from the set-up HOB and the flash: boot, write, boot again, in every layout and
// configuration; the sizes of the blocks; the failure rows.
#include "persistence/store_setup.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "persistence/area_header.h"
#include "platform/status_code.h"
#include "persistence/defaults_store.h"
#include "platform/well_known_guids.h"
#include "store/name_cache.h"
#include "support/board_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

constexpr UINT32 kNv = 0x07;

BoardLayout WithBackup(bool backup, uint32_t flags = 0) {
  BoardLayout layout;
  if (!backup) layout.backup_offset = std::nullopt;
  layout.flags = flags;
  return layout;
}

// A defaults image holding Lang (and any more) under kVendorGuidA.
ByteVec Defaults(const char* lang) {
  StoreBuilder d(512);
  d.AddVariable(u"Lang", kVendorGuidA, Text(lang));
  return d.image();
}

// The flash content of a board whose main area holds the builder's records behind an area header.
std::vector<uint8_t> FlashWith(const BoardLayout& layout, StoreBuilder& area) {
  area.SetHeader(AreaHeader(area.image_size()));
  std::vector<uint8_t> flash(layout.flash_size, 0xFF);
  std::copy(area.image().begin(), area.image().end(), flash.begin() + static_cast<ptrdiff_t>(layout.main_offset));
  return flash;
}

TEST(StoreSetupTest, BootWriteBootRoundTripInEveryConfiguration) {
  for (bool backup : {true, false}) {
    for (uint32_t flags = 0; flags < 16; ++flags) {
      SCOPED_TRACE(testing::Message() << "backup " << backup << " flags " << flags);
      BoardLayout layout = WithBackup(backup, flags);
      StoreBuilder area(layout.area_size, 96);
      area.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
      area.AddVariable(u"MfgDefaults", kDefaultsVariableGuid, Defaults("mfg"));
      area.AddVariable(u"Kept", kVendorGuidB, Text("from the image"));
      SimulatedBoard board(layout, FlashWith(layout, area));
      ASSERT_EQ(board.Boot(), EFI_SUCCESS);
      EXPECT_EQ(gDriverState.StoreTable.Flags & TABLE_FLAG_REBUILD_FROM_DEFAULTS, 0u);
      EXPECT_EQ(gDriverState.StoreTable.VolatileStore,
                &gDriverState.StoreTable.Stores[gDriverState.StoreTable.Count - 1]);
      bool rebuilt = flags & TABLE_FLAG_REBUILD_FROM_DEFAULTS;
      EXPECT_EQ(GetVar(u"Kept", kVendorGuidB).has_value(), !rebuilt) << "a requested rebuild keeps only the defaults";
      const char* expected_lang = (flags & TABLE_FLAG_MANUFACTURING) ? "mfg" : "std";
      EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text(expected_lang));

      ASSERT_EQ(SetVar(u"Written", kVendorGuidA, kNv, Text("persisted")), EFI_SUCCESS);
      ASSERT_EQ(SetVar(u"Lang", kVendorGuidA, kNv, Text("fra")), EFI_SUCCESS);
      ASSERT_EQ(SetVar(u"Volatile", kVendorGuidA, 0x06, Text("gone")), EFI_SUCCESS);
      bool writes = !(flags & TABLE_FLAG_NO_FLASH_WRITES);
      if (writes) {
        EXPECT_TRUE(board.NvImageMatchesFlash());
      }
      // The earlier boot phase asks for a rebuild once; the next boot comes without the request.
      board.SetFlags(flags & ~TABLE_FLAG_REBUILD_FROM_DEFAULTS);
      ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
      EXPECT_FALSE(GetVar(u"Volatile", kVendorGuidA).has_value());
      if (writes) {
        EXPECT_EQ(GetVar(u"Written", kVendorGuidA), Text("persisted"));
        // With the defaults ahead of the store, a written copy stays hidden behind the default.
        const char* lang = (flags & (TABLE_FLAG_MANUFACTURING | TABLE_FLAG_DEFAULTS_FIRST)) ? expected_lang : "fra";
        EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text(lang));
      } else {
        EXPECT_FALSE(GetVar(u"Written", kVendorGuidA).has_value()) << "no flash writes: memory only";
      }
      EXPECT_EQ(board.device().Totals().programFaults, 0u);
    }
  }
}

TEST(StoreSetupTest, ErasedFlashIsFormattedEmpty) {
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup);
    SimulatedBoard board(WithBackup(backup));
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_NE(GetAreaHeaderEnd(gDriverState.StoreTable.NvStore->Image), 0u);
    EXPECT_EQ(GetAreaState(gDriverState.StoreTable.NvStore->Image), AREA_STATE_IN_USE);
    EXPECT_TRUE(board.NvImageMatchesFlash());
    ASSERT_EQ(SetVar(u"First", kVendorGuidA, kNv, Text("1")), EFI_SUCCESS);
    ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(GetVar(u"First", kVendorGuidA), Text("1"));
  }
}

// One area of 0x2000 bytes without a backup area, compacted in place; the power is cut while
// the erase of its first page has got through 39 bytes (FvLength partly erased, signature,
// header length and state byte still there). Every later boot comes up, with the area rebuilt
// from the firmware defaults; the records of the interrupted rewrite are lost by design.
TEST(StoreSetupTest, AnAreaLeftByAnInterruptedEraseIsRebuiltFromDefaults) {
  BoardLayout layout;
  layout.area_size = 0x2000;
  layout.backup_offset = std::nullopt;
  StoreBuilder file(4096);
  file.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
  auto update = [](int i) {
    return SetVar(u"Other", kVendorGuidB, kNv, std::vector<uint8_t>(200, static_cast<uint8_t>(i)));
  };
  auto start = [&](SimulatedBoard& board) {
    board.SetDefaultsFile(file.image());
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    ASSERT_EQ(SetVar(u"Keep", kVendorGuidA, kNv, Text("keep")), EFI_SUCCESS);
  };
  // Keep, then updates of Other until one compacts the area in place.
  int compacting = -1;
  {
    SimulatedBoard board(layout);
    start(board);
    for (int i = 0; i < 100 && compacting < 0; ++i) {
      uint64_t erases = board.device().Totals().eraseOps;
      ASSERT_EQ(update(i), EFI_SUCCESS);
      if (board.device().Totals().eraseOps != erases) compacting = i;
    }
    ASSERT_GE(compacting, 0);
  }
  // The cut falls into that update's erase after as many flash changes as come before it.
  for (uint64_t before = 0; before < 8; ++before) {
    SimulatedBoard board(layout);
    start(board);
    for (int i = 0; i < compacting; ++i) update(i);
    board.device().CutPowerAfterOps(before, 39);
    update(compacting);
    ASSERT_TRUE(board.device().PowerCut());
    if (board.device().CutDuring() != NorFlash::Op::Erase) continue;
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(testing::Message() << "boot " << boot + 1 << " after the cut");
      ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
      EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std")) << "rebuilt from the defaults";
      EXPECT_EQ(SetVar(u"After", kVendorGuidA, kNv, Text("works")), EFI_SUCCESS);
      EXPECT_TRUE(board.NvImageMatchesFlash());
    }
    EXPECT_EQ(GetVar(u"After", kVendorGuidA), Text("works"));
    return;
  }
  FAIL() << "the compaction's erase was not reached";
}

// Areas that do not start and end on 4 KiB erase pages share a page with other bytes, which an
// erase destroys until they are programmed back: set-up reports such a layout and uses it.
TEST(StoreSetupTest, AreasOffTheErasePagesAreReportedAndUsed) {
  struct Case {
    const char* what;
    uint64_t main;
    std::optional<uint64_t> backup;
    uint32_t size;
    bool aligned;
  };
  const Case cases[] = {
      {"on page boundaries", 0x1000, 0x3000, 0x2000, true},
      {"main area at 0x800, backup right after it", 0x800, 0x2800, 0x2000, false},
      {"backup area off a page", 0x0, 0x2800, 0x2000, false},
      {"size not a whole page count", 0x0, 0x3000, 0x2800, false},
      {"without backup, off a page", 0x800, std::nullopt, 0x2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardLayout layout;
    layout.flash_size = 0x8000;
    layout.main_offset = c.main;
    layout.backup_offset = c.backup;
    layout.area_size = c.size;
    SimulatedBoard board(layout);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS) << "the layout is used";
    EXPECT_EQ(board.codes().Count(EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_CODE_AREAS_OFF_ERASE_PAGES),
              c.aligned ? 0u : 1u);
    EXPECT_EQ(AreaLayoutIsPageAligned(0xFF000000 + c.main, c.backup ? 0xFF000000 + *c.backup : 0, c.size), c.aligned);
    ASSERT_EQ(SetVar(u"Works", kVendorGuidA, kNv, Text("yes")), EFI_SUCCESS);
    ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(GetVar(u"Works", kVendorGuidA), Text("yes"));
  }
}

TEST(StoreSetupTest, MissingDefaultsComeFromTheFirmwareFile) {
  BoardLayout layout;
  StoreBuilder area(layout.area_size, 96);
  area.AddVariable(u"Mine", kVendorGuidB, Text("no default"));
  area.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
  SimulatedBoard board(layout, FlashWith(layout, area));
  StoreBuilder file(4096);
  file.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
  file.AddVariable(u"MfgDefaults", kDefaultsVariableGuid, Defaults("mfg"));
  board.SetDefaultsFile(file.image());
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(GetVar(u"StdDefaults", kDefaultsVariableGuid).has_value());
  EXPECT_TRUE(GetVar(u"MfgDefaults", kDefaultsVariableGuid).has_value());
  EXPECT_EQ(GetVar(u"Mine", kVendorGuidB), Text("no default")) << "variables without a default stay";
  EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std")) << "a variable with a default returns to it";
  EXPECT_TRUE(board.platform().Memory().AllBootTimeFreed()) << "handle buffer and section freed";
  EXPECT_EQ(board.codes().Count(EFI_PROGRESS_CODE, 0x03108002), 1u);
  ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
  EXPECT_EQ(board.codes().Count(EFI_PROGRESS_CODE, 0x03108002), 0u) << "no second rebuild";
  EXPECT_EQ(GetVar(u"Mine", kVendorGuidB), Text("no default"));
}

// A store without defaults whose image rebuilt from the firmware file comes out exactly as long
// as the old one, with other values: it is rebuilt once, and the next boots leave it alone.
TEST(StoreSetupTest, ARebuildOfTheSameLengthChangesTheStoreOnce) {
  BoardLayout layout;
  StoreBuilder file(4096);
  file.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
  auto area_with = [&](size_t lang_size) {
    StoreBuilder area(layout.area_size, 96);
    area.AddVariable(u"Mine", kVendorGuidB, Text("no default"));
    area.AddVariable(u"Lang", kVendorGuidA, ByteVec(lang_size, 'f'));
    return area;
  };
  // The value of Lang whose record takes the place the defaults record takes in the rebuild.
  std::optional<size_t> same;
  for (size_t n = 480; n < 640 && !same; ++n) {
    StoreBuilder area = area_with(n);
    SimulatedBoard board(layout, FlashWith(layout, area));
    board.SetDefaultsFile(file.image());
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    VAR_STORE_INFO* nv = gDriverState.StoreTable.NvStore;
    if (static_cast<size_t>(nv->FreePointer - nv->Image) == area.free_offset()) same = n;
  }
  ASSERT_TRUE(same.has_value()) << "no value of Lang gives a rebuild of the same length";
  StoreBuilder area = area_with(*same);
  std::vector<uint8_t> before = FlashWith(layout, area);
  SimulatedBoard board(layout, before);
  board.SetDefaultsFile(file.image());
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(board.codes().Count(EFI_PROGRESS_CODE, 0x03108002), 1u);
  EXPECT_TRUE(GetVar(u"StdDefaults", kDefaultsVariableGuid).has_value()) << "the store changed";
  EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std"));
  EXPECT_EQ(GetVar(u"Mine", kVendorGuidB), Text("no default"));
  EXPECT_TRUE(board.NvImageMatchesFlash());
  std::vector<uint8_t> rebuilt = board.device().Frozen();
  EXPECT_NE(rebuilt, before);
  for (int boot = 2; boot <= 3; ++boot) {
    SCOPED_TRACE(testing::Message() << "boot " << boot);
    ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
    EXPECT_EQ(board.codes().Count(EFI_PROGRESS_CODE, 0x03108002), 0u) << "no further rebuild";
    EXPECT_EQ(board.device().Frozen(), rebuilt) << "the flash is left alone";
    EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std"));
    EXPECT_EQ(GetVar(u"Mine", kVendorGuidB), Text("no default"));
  }
}

// An image changed from outside, without a backup area, whose header set-up rejects while the
// byte under it still says "not adopted": the area is rebuilt from the defaults, and after one
// write every variable is there, on this boot and the next ones.
TEST(StoreSetupTest, ARejectedHeaderOverTheNotAdoptedStateIsRebuiltAndKeepsItsWrites) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"extension header offset out of range", 52, 0x10},
      {"header length not 72", 48, 0x50},
      {"FvLength partly erased", 32, 0xFF},
      {"no signature", 40, 0x00},
  };
  BoardLayout layout = WithBackup(false);
  StoreBuilder file(4096);
  file.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder area(layout.area_size, 96);
    area.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
    std::vector<uint8_t> flash = FlashWith(layout, area);
    flash[layout.main_offset + 95] = 0xF8;  // written from outside, not adopted yet
    flash[layout.main_offset + c.offset] = c.value;
    SimulatedBoard board(layout, flash);
    board.SetDefaultsFile(file.image());
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std")) << "rebuilt from the defaults";
    ASSERT_EQ(SetVar(u"After", kVendorGuidA, kNv, Text("works")), EFI_SUCCESS);
    EXPECT_TRUE(board.NvImageMatchesFlash());
    for (int boot = 2; boot <= 3; ++boot) {
      SCOPED_TRACE(testing::Message() << "boot " << boot);
      ASSERT_EQ(board.Reboot(), EFI_SUCCESS);
      EXPECT_EQ(board.codes().Count(EFI_PROGRESS_CODE, 0x03108002), 0u) << "no further rebuild";
      EXPECT_EQ(board.device().Frozen()[layout.main_offset + 95], 0xF0) << "the area is in use";
      EXPECT_TRUE(GetVar(u"StdDefaults", kDefaultsVariableGuid).has_value());
      EXPECT_EQ(GetVar(u"Lang", kVendorGuidA), Text("std"));
      EXPECT_EQ(GetVar(u"After", kVendorGuidA), Text("works"));
    }
  }
}

TEST(StoreSetupTest, WithoutTheHobTheStoreLivesInMemory) {
  SimulatedBoard board;
  board.SetWithoutHob();
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.StoreTable.Flags, TABLE_FLAG_NO_FLASH_WRITES);
  EXPECT_EQ(gDriverState.StoreTable.NvStore->ImageSize, 0x20000u);
  EXPECT_LE(gDriverState.StoreTable.Count, 3u);
  ASSERT_EQ(SetVar(u"V", kVendorGuidA, kNv, Text("memory")), EFI_SUCCESS);
  EXPECT_EQ(board.device().Totals().programOps + board.device().Totals().eraseOps, 0u);
  EXPECT_EQ(gDriverState.StoreTable.ScratchBlockSize, 3u * 0x20000);
}

struct SizeCase {
  uint32_t area_size;
  uint32_t scratch;
};

TEST(StoreSetupTest, BlocksAreRuntimeMemoryOfTheRightSizes) {
  const SizeCase cases[] = {{0x8000, 3 * 0x10000}, {0x10000, 3 * 0x10000}, {0x40000, 3 * 0x40000}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.area_size);
    BoardLayout layout;
    layout.flash_size = 2 * static_cast<size_t>(c.area_size) + 0x10000;
    layout.area_size = c.area_size;
    layout.backup_offset = c.area_size;
    SimulatedBoard board(layout);
    ASSERT_EQ(board.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gDriverState.StoreTable.ScratchBlockSize, c.scratch);
    SimMemory& memory = board.platform().Memory();
    EXPECT_TRUE(memory.IsRuntimeMemory(gDriverState.StoreTable.ScratchBlock, gDriverState.StoreTable.ScratchBlockSize));
    EXPECT_TRUE(
        memory.IsRuntimeMemory(gDriverState.StoreTable.NvStore->Image, gDriverState.StoreTable.NvStore->ImageSize));
    EXPECT_TRUE(memory.IsRuntimeMemory(gDriverState.StoreTable.VolatileStore->Image, 0x10000));
    ASSERT_NE(gDriverState.LookupCache.InUse, nullptr);
    EXPECT_TRUE(memory.IsRuntimeMemory(reinterpret_cast<UINT8*>(gDriverState.LookupCache.InUse->Buckets),
                                       gDriverState.LookupCache.InUse->BucketCount * sizeof(VAR_NAME_CACHE_BUCKET) +
                                           gDriverState.LookupCache.InUse->PoolSize));
    EXPECT_TRUE(memory.AllBootTimeFreed());
  }
}

TEST(StoreSetupTest, RequestedRebuildClearsTheBitInTheHob) {
  BoardLayout layout = WithBackup(true, TABLE_FLAG_REBUILD_FROM_DEFAULTS);
  StoreBuilder area(layout.area_size, 96);
  area.AddVariable(u"StdDefaults", kDefaultsVariableGuid, Defaults("std"));
  SimulatedBoard board(layout, FlashWith(layout, area));
  ASSERT_EQ(board.Boot(), EFI_SUCCESS);
  auto hob = board.hobs().FindGuidHob(kNvramHobGuid);
  EXPECT_EQ(HobList::ReadU32(hob, NVRAM_HOB_OFFSET_FLAGS) & TABLE_FLAG_REBUILD_FROM_DEFAULTS, 0u);
}

TEST(StoreSetupTest, FailureRows) {
  {
    BoardLayout layout;
    layout.area_size = 0;
    SimulatedBoard board(layout);
    EXPECT_EQ(board.Boot(), EFI_INVALID_PARAMETER) << "area size 0";
  }
  {
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(nth);
      // The first three page allocations are the scratch block, the store image and the
      // volatile store: each failure stops set-up.
      ResetDriverState();
      SimPlatform platform;
      NorFlash device(0x20000);
      FlashAccess flash(device);
      flash.Install(platform);
      HobList hobs;
      hobs.AddGuidHob(kNvramHobGuid, NvramHobData(flash.Base(), flash.Base() + 0x8000, 0x8000, 0));
      platform.InstallHobList(hobs);
      platform.Memory().FailNthAllocation(nth);
      EXPECT_EQ(SetUpStores(), EFI_OUT_OF_RESOURCES);
      ResetDriverState();
    }
  }
  {
    ResetDriverState();
    SimPlatform platform;
    HobList hobs;
    hobs.AddGuidHob(kNvramHobGuid, NvramHobData(0xFF000000, 0, 0x8000, 0));
    platform.InstallHobList(hobs);
    EXPECT_EQ(SetUpStores(), EFI_NOT_FOUND) << "no flash access protocol";
    ResetDriverState();
  }
}

// A HOB whose length is 0 (or below its header) would never advance the walk: the list ends
// there, so set-up returns (without the set-up HOB behind it) instead of looping.
TEST(StoreSetupTest, AHobShorterThanItsHeaderEndsTheList) {
  for (UINT16 length : {UINT16{0}, UINT16{4}}) {
    SCOPED_TRACE(testing::Message() << "HOB length " << length);
    ResetDriverState();
    SimPlatform platform;
    NorFlash device(0x20000);
    FlashAccess flash(device);
    flash.Install(platform);
    HobList hobs;
    hobs.AddHob(0x0003, std::vector<uint8_t>(16, 0));
    hobs.AddGuidHob(kNvramHobGuid, NvramHobData(flash.Base(), flash.Base() + 0x8000, 0x8000, 0));
    HobList::WriteU16(hobs.Hob(1), 2, length);
    platform.InstallHobList(hobs);
    EXPECT_EQ(SetUpStores(), EFI_SUCCESS);
    EXPECT_EQ(gStoreTable.Flags & TABLE_FLAG_NO_FLASH_WRITES, TABLE_FLAG_NO_FLASH_WRITES) << "no set-up HOB found";
    EXPECT_EQ(device.Totals().readOps, 0u) << "the flash is not touched";
    ResetDriverState();
  }
}

// A set-up HOB too short for its fields is not read and its flags are not written back into
// the HOB behind it: set-up goes on as without the HOB.
TEST(StoreSetupTest, ASetUpHobTooShortForItsFieldsIsPassedOver) {
  ResetDriverState();
  SimPlatform platform;
  NorFlash device(0x20000);
  FlashAccess flash(device);
  flash.Install(platform);
  HobList hobs;
  std::vector<uint8_t> data = NvramHobData(flash.Base(), 0, 0x8000, TABLE_FLAG_REBUILD_FROM_DEFAULTS);
  data.resize(8);  // MainArea only
  hobs.AddGuidHob(kNvramHobGuid, data);
  hobs.AddHob(0x0003, std::vector<uint8_t>(24, 0xFF));
  const std::vector<uint8_t> next(hobs.Hob(2).begin(), hobs.Hob(2).end());
  platform.InstallHobList(hobs);
  EXPECT_EQ(SetUpStores(), EFI_SUCCESS);
  EXPECT_EQ(gStoreTable.Flags & TABLE_FLAG_NO_FLASH_WRITES, TABLE_FLAG_NO_FLASH_WRITES);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), hobs.Hob(2).begin())) << "the next HOB was written";
  EXPECT_EQ(device.Totals().readOps, 0u);
  ResetDriverState();
}

TEST(StoreSetupTest, MissingCachePoolLeavesTheCacheOff) {
  ResetDriverState();
  SimPlatform platform;
  NorFlash device(0x20000);
  FlashAccess flash(device);
  flash.Install(platform);
  HobList hobs;
  hobs.AddGuidHob(kNvramHobGuid, NvramHobData(flash.Base(), flash.Base() + 0x8000, 0x8000, 0));
  platform.InstallHobList(hobs);
  platform.Memory().FailNthAllocation(4);
  EXPECT_EQ(SetUpStores(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr);
  EXPECT_EQ(SetVar(u"V", kVendorGuidA, kNv, Text("scan")), EFI_SUCCESS);
  EXPECT_EQ(GetVar(u"V", kVendorGuidA), Text("scan"));
  ResetDriverState();
}

}  // namespace
}  // namespace nvram_test
