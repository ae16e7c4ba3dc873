// The monotonic counter services over the published variable services: the runtime services
// table's GetVariable and SetVariable are shims over the local services and a memory store, with
// failures injected where a case needs them.
#include "driver/monotonic_counter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "sim/sim_platform.h"
#include "support/write_fixture.h"

namespace {

using nvram_test::ByteVec;
using nvram_test::Le32;
using nvram_test::Le64;

// One SetVariable request as the shim received it, copied by value so that it outlives the
// caller's buffers. It is recorded before the outcome is known, so a refused write appears here
// too.
struct SetCall {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  ByteVec data;
};

// What the shims saw and what they are told to answer.
struct PublishedServices {
  // Counts calls on entry, so a call answered with an injected failure is included.
  unsigned gets = 0;
  std::vector<UINTN> getSizes;  // DataSize as each GetVariable call received it
  std::vector<SetCall> sets;
  EFI_STATUS getFailure = EFI_SUCCESS;  // an error answered instead of reading
  EFI_STATUS setFailure = EFI_SUCCESS;  // an error answered instead of writing
  EFI_STATUS setWarning = EFI_SUCCESS;  // a warning answered after writing
};
// The shims are plain functions with no context argument, so they reach the running test's record
// through this pointer. It is set only between SetUp and TearDown.
PublishedServices *gServices = nullptr;

// Records the call, then either answers the injected error without touching the store or forwards
// to GetVariableLocal.
EFI_STATUS EFIAPI ShimGetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, VOID *data) {
  ++gServices->gets;
  // Taken before the local service runs, because the size is overwritten on the way out.
  gServices->getSizes.push_back(dataSize != nullptr ? *dataSize : 0);
  if (gServices->getFailure != EFI_SUCCESS) return gServices->getFailure;
  if (dataSize == nullptr) return GetVariableLocal(name, guid, attributes, nullptr, data);
  // The local service takes a UINT64 size while the table's signature has UINTN, so the value goes
  // through a local and is copied back whatever the status.
  UINT64 size = *dataSize;
  const EFI_STATUS status = GetVariableLocal(name, guid, attributes, &size, data);
  *dataSize = static_cast<UINTN>(size);
  return status;
}

// Logs the request first, then fails before the store changes or passes it on. An injected error
// therefore leaves the stored value as it was.
EFI_STATUS EFIAPI ShimSetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN dataSize, VOID *data) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  gServices->sets.push_back(SetCall{name, *guid, attributes, ByteVec(bytes, bytes + dataSize)});
  if (gServices->setFailure != EFI_SUCCESS) return gServices->setFailure;
  const EFI_STATUS status = DispatchSetVariable(name, guid, attributes, dataSize, data);
  // A warning replaces success only, after the data has been written; a real error from the
  // dispatch is passed through unchanged.
  return status == EFI_SUCCESS ? gServices->setWarning : status;
}

constexpr UINT32 kAttributes = 0x07;
const std::u16string kName = u"MonotonicCounter";

// Runs the counter against a real memory store, with the two table entries replaced by the shims.
// Store and Stored go round the shims, so the recorded calls are those of the counter alone.
class MonotonicCounterTest : public nvram_test::WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    Install();
    platform_.emplace();
    // The table entries are replaced only once platform_ has been constructed.
    gRT->GetVariable = ShimGetVariable;
    gRT->SetVariable = ShimSetVariable;
    gServices = &services_;
  }
  void TearDown() override {
    gServices = nullptr;
    platform_.reset();
    WriteTest::TearDown();
  }

  void Store(const ByteVec &value) {
    ASSERT_EQ(Set(kName, DRIVER_VARIABLE_GUID, kAttributes, value), EFI_SUCCESS);
  }
  ByteVec Stored(UINT32 *attributes = nullptr) { return Get(kName, DRIVER_VARIABLE_GUID, attributes); }
  // The next boot: the image is loaded afresh, the stores stay.
  void Reboot() { gDriverState.Counter = {}; }

  UINT64 NextCount() {
    UINT64 count = 0;
    EXPECT_EQ(GetNextMonotonicCount(&count), EFI_SUCCESS);
    return count;
  }
  UINT32 NextHigh() {
    UINT32 high = 0;
    EXPECT_EQ(GetNextHighMonotonicCount(&high), EFI_SUCCESS);
    return high;
  }

  std::optional<SimPlatform> platform_;
  PublishedServices services_;
};

TEST_F(MonotonicCounterTest, FirstBootStoresOneAndTheCountGrowsFromBootToBoot) {
  // An absent variable counts as 0, so the first advance yields 1 and writes it.
  EXPECT_EQ(NextHigh(), 1u) << "the driver entry's advance";
  UINT32 attributes = 0;
  EXPECT_EQ(Stored(&attributes), Le32(1));
  EXPECT_EQ(attributes, kAttributes);
  // The low half is incremented before it is returned: from 0 the first count ends in 1, not 0.
  EXPECT_EQ(NextCount(), 0x0000000100000001ull);
  EXPECT_EQ(NextCount(), 0x0000000100000002ull);
  EXPECT_EQ(services_.sets.size(), 1u) << "the low half lives in memory only";

  Reboot();
  EXPECT_EQ(NextHigh(), 2u);
  EXPECT_EQ(NextCount(), 0x0000000200000001ull);
  EXPECT_EQ(Stored(), Le32(2));
}

TEST_F(MonotonicCounterTest, TheHighCountAdvancesFromTheStoredValue) {
  struct Case {
    const char *name;
    std::optional<ByteVec> stored;
    UINT32 high;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 1},
      {"stored 41", Le32(41), 42},
      {"stored 0x7FFFFFFF", Le32(0x7FFFFFFF), 0x80000000},
      {"stored 0xFFFFFFFF", Le32(0xFFFFFFFF), 0},
      {"stored in two bytes", ByteVec{0x34, 0x12}, 0x1235},
      {"stored in one byte", ByteVec{0xFF}, 0x100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // With the counter cleared, the high half must be loaded from the store again; otherwise the
    // previous case's value would be advanced.
    Reboot();
    if (c.stored) {
      Store(*c.stored);
    } else {
      // Holds only because this case comes first: every later one leaves the variable stored.
      ASSERT_FALSE(Exists(kName, DRIVER_VARIABLE_GUID));
    }
    services_ = {};

    EXPECT_EQ(NextHigh(), c.high);
    // The read offers a four-byte buffer. A shorter value is accepted as little-endian with its
    // upper bytes zero: 34 12 reads as 0x1234 and advances to 0x1235.
    EXPECT_EQ(services_.getSizes, std::vector<UINTN>{4});
    ASSERT_EQ(services_.sets.size(), 1u);
    EXPECT_EQ(services_.sets[0].name, kName);
    EXPECT_TRUE(nvram_test::SameGuid(services_.sets[0].guid, DRIVER_VARIABLE_GUID));
    EXPECT_EQ(services_.sets[0].attributes, kAttributes);
    // The whole count is stored, whatever length the stored value had.
    EXPECT_EQ(Stored(), Le32(c.high));
  }
}

TEST_F(MonotonicCounterTest, LowHalfWrapAdvancesAndStoresTheHighHalf) {
  Store(Le32(6));
  EXPECT_EQ(NextHigh(), 7u);
  // Two steps before the wrap: the next count takes the low half to 0xFFFFFFFF, and the one after
  // takes it to 0 and the high half from 7 to 8.
  gDriverState.Counter.LowPart = 0xFFFFFFFE;
  EXPECT_EQ(NextCount(), 0x00000007FFFFFFFFull);
  EXPECT_EQ(NextCount(), 0x0000000800000000ull);
  EXPECT_EQ(Stored(), Le32(8));
  EXPECT_EQ(NextCount(), 0x0000000800000001ull);
  EXPECT_EQ(services_.sets.size(), 2u);
  EXPECT_EQ(services_.gets, 1u) << "the high half is loaded once";
}

TEST_F(MonotonicCounterTest, HighCountWrapsToZeroAndIsReadAgain) {
  Store(Le32(0xFFFFFFFF));
  EXPECT_EQ(NextHigh(), 0u);
  EXPECT_EQ(Stored(), Le32(0));
  // The second call finds 0 in memory, loads the stored 0 and advances that to 1.
  EXPECT_EQ(NextHigh(), 1u);
  EXPECT_EQ(services_.gets, 2u) << "a high half of 0 reads as not loaded";
  EXPECT_EQ(Stored(), Le32(1));
}

// Eight stored bytes do not fit the four-byte read. Nothing is loaded, so each call reads again
// and fails again, and the stored value is never overwritten.
TEST_F(MonotonicCounterTest, AStoredValueLongerThanFourBytesFailsEveryCall) {
  Store(Le64(0x0000000500000005ull));
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    UINT32 high = 0xA5A5A5A5;
    EXPECT_EQ(GetNextHighMonotonicCount(&high), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(high, 0xA5A5A5A5u);
  }
  // Makes the next count wrap, so that it too needs the high half and adds the fourth read.
  gDriverState.Counter.LowPart = 0xFFFFFFFF;
  UINT64 count = 0;
  EXPECT_EQ(GetNextMonotonicCount(&count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(services_.gets, 4u);
  EXPECT_TRUE(services_.sets.empty());
  EXPECT_EQ(Stored(), Le64(0x0000000500000005ull));
}

// An error keeps the stored 5 and leaves the caller's variable untouched, while a warning means
// the 6 was written and is reported as plain success.
TEST_F(MonotonicCounterTest, WriteStatusReachesTheCaller) {
  struct Case {
    const char *name;
    EFI_STATUS failure;
    EFI_STATUS warning;
    EFI_STATUS expected;
    bool handedOut;
    ByteVec stored;
  };
  const Case cases[] = {
      {"device error", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, false, Le32(5)},
      {"store full", EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, Le32(5)},
      {"written with a warning", EFI_SUCCESS, EFI_WARN_WRITE_FAILURE, EFI_SUCCESS, true, Le32(6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    Store(Le32(5));
    services_ = {};
    services_.setFailure = c.failure;
    services_.setWarning = c.warning;
    UINT32 high = 0xA5A5A5A5;
    EXPECT_EQ(GetNextHighMonotonicCount(&high), c.expected);
    // The fill pattern shows whether the output was written at all.
    EXPECT_EQ(high, c.handedOut ? 6u : 0xA5A5A5A5u);
    EXPECT_EQ(Stored(), c.stored);
  }
}

// A count whose high half could not be stored is not handed out: the next call tries the same
// advance again, and no count repeats within the boot or in the next one.
TEST_F(MonotonicCounterTest, AFailedWriteHandsOutNothingAndNoCountRepeatsAcrossBoots) {
  Store(Le32(5));
  services_.setFailure = EFI_DEVICE_ERROR;
  UINT32 high = 0xA5A5A5A5;
  EXPECT_EQ(GetNextHighMonotonicCount(&high), EFI_DEVICE_ERROR);
  EXPECT_EQ(high, 0xA5A5A5A5u);
  // The loaded 5 is kept, so the retry advances it without a second read.
  EXPECT_EQ(gDriverState.Counter.HighPart, 5u) << "the count in memory stays at the stored one";
  services_.setFailure = EFI_SUCCESS;
  EXPECT_EQ(NextHigh(), 6u) << "6 was never handed out";
  EXPECT_EQ(Stored(), Le32(6));

  // Through the low half's wrap: the failed advance leaves everything as it was.
  gDriverState.Counter.LowPart = 0xFFFFFFFF;
  // Stands for the last count before the wrap, since LowPart was set directly rather than reached
  // by calls.
  std::vector<UINT64> handedOut = {0x00000006FFFFFFFFull};
  services_.setFailure = EFI_DEVICE_ERROR;
  // Repeated attempts show that the low half also stays at 0xFFFFFFFF. Had it wrapped without the
  // high half, a later call would succeed with a count below one already given out.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UINT64 count = 0xAAAAAAAABBBBBBBBull;
    EXPECT_EQ(GetNextMonotonicCount(&count), EFI_DEVICE_ERROR);
    EXPECT_EQ(count, 0xAAAAAAAABBBBBBBBull) << "nothing handed out";
  }
  EXPECT_EQ(Stored(), Le32(6));
  services_.setFailure = EFI_SUCCESS;
  handedOut.push_back(NextCount());
  handedOut.push_back(NextCount());
  EXPECT_EQ(handedOut[1], 0x0000000700000000ull);
  EXPECT_EQ(handedOut[2], 0x0000000700000001ull);
  EXPECT_EQ(Stored(), Le32(7));

  // A failed write in the middle of a boot, then the next boot: its counts lie above all of this
  // boot's.
  gDriverState.Counter.LowPart = 0xFFFFFFFF;
  services_.setFailure = EFI_DEVICE_ERROR;
  UINT64 count = 0;
  EXPECT_EQ(GetNextMonotonicCount(&count), EFI_DEVICE_ERROR);
  services_.setFailure = EFI_SUCCESS;
  Reboot();
  // The store still holds 7 after the failed write, so the new boot starts at 8 and its first
  // count is 0x0000000800000001.
  EXPECT_EQ(NextHigh(), 8u) << "the driver entry's advance";
  UINT64 next = NextCount();
  for (UINT64 earlier : handedOut) EXPECT_GT(next, earlier);
  EXPECT_EQ(services_.gets, 2u) << "read once per boot";
}

// A read error is not taken for an absent variable: the count does not restart at 1 and nothing is
// written. The high half stays unloaded, so the next call reads the 5.
TEST_F(MonotonicCounterTest, AFailedReadIsReturnedAndRetriedNextTime) {
  Store(Le32(5));
  services_.getFailure = EFI_DEVICE_ERROR;
  UINT32 high = 0xA5A5A5A5;
  EXPECT_EQ(GetNextHighMonotonicCount(&high), EFI_DEVICE_ERROR);
  EXPECT_EQ(high, 0xA5A5A5A5u);
  EXPECT_TRUE(services_.sets.empty());
  services_.getFailure = EFI_SUCCESS;
  EXPECT_EQ(NextHigh(), 6u);
  EXPECT_EQ(services_.gets, 2u);
}

// The null check comes before any load. The following 6 and low half of 1 show that neither half
// moved.
TEST_F(MonotonicCounterTest, AbsentOutArgumentsAreRefusedWithoutAdvancing) {
  Store(Le32(5));
  EXPECT_EQ(GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(services_.gets, 0u);
  EXPECT_TRUE(services_.sets.empty());
  EXPECT_EQ(NextHigh(), 6u);
  EXPECT_EQ(NextCount(), 0x0000000600000001ull);
}

}  // namespace
