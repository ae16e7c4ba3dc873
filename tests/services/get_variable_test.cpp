// GetVariable over the table of stores: size rules, attributes, the first store wins, the
// runtime filter, and the in-store reader.
#include "services/get_variable.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "platform/driver_flags.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// Reads variables back from a non-volatile and a volatile store, which SetUp fills and enters in
// the table in that order. Get leads to GetVariableLocal, the search across the table, while
// ReadVariableInStore is given one store directly. The reported attributes have two sources:
// runtime access belongs to the record, the non-volatile bit to the flags of the store that holds
// it. Tests that need another order or a further store change the table after SetUp.
class GetVariableTest : public StoreTableTest {
 protected:
  void SetUp() override {
    StoreTableTest::SetUp();
    VariableOptions rt;
    rt.runtime = true;
    // BootOrder gets three values of 2, 4 and 6 bytes in turn; the different lengths show which
    // one a read has picked.
    size_t order = nv_.AddVariable(u"BootOrder", kGlobalVariableGuid, Bytes("0100"), rt);
    nv_.AddDataOnly(order, Bytes("01000200"));
    nv_.AddDataOnly(order, Bytes("010002000300"));
    // The offset of this record is kept so that the in-store reader's record pointer can be
    // checked against it.
    setup_ = nv_.AddVariable(u"Setup", kVendorGuidA, Text("boot-time only"));
    nv_.AddVariable(u"Empty", kVendorGuidA, {}, rt);
    vol_.AddVariable(u"ConIn", kGlobalVariableGuid, Text("serial"), rt);
    nv_store_ = AddStore(nv_, STORE_NON_VOLATILE);
    vol_store_ = AddStore(vol_, 0);
  }

  // Takes the GUID by reference, so a null GUID can only be passed by calling GetVariableLocal
  // itself, as ArgumentErrors does.
  EFI_STATUS Get(const char16_t* name, const EFI_GUID& guid, UINT32* attributes, UINT64* size, void* data) {
    return GetVariableLocal(name, &guid, attributes, size, data);
  }

  StoreBuilder nv_{4096};
  StoreBuilder vol_{4096};
  VAR_STORE_INFO* nv_store_ = nullptr;
  VAR_STORE_INFO* vol_store_ = nullptr;
  size_t setup_ = 0;
};

TEST_F(GetVariableTest, ReadsTheNewestValueWithItsAttributes) {
  // The same reads without and then with the cache: both ways must give the same bytes and
  // attributes.
  for (bool cache : {false, true}) {
    SCOPED_TRACE(cache);
    if (cache) EnableCache();
    UINT8 data[16] = {};
    UINT64 size = sizeof(data);
    UINT32 attributes = 0;
    ASSERT_EQ(Get(u"BootOrder", kGlobalVariableGuid, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(ByteVec(data, data + size), Bytes("010002000300"));
    // 0x07 is non-volatile, boot-service and runtime access; ConIn below lacks the first of these
    // and gives 0x06.
    EXPECT_EQ(attributes, 0x07u);
    size = sizeof(data);
    ASSERT_EQ(Get(u"ConIn", kGlobalVariableGuid, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(attributes, 0x06u) << "volatile";
  }
}

TEST_F(GetVariableTest, SmallBufferReportsTheSizeAndAttributes) {
  UINT64 size = 0;
  UINT32 attributes = 0;
  // A null buffer with size 0 is a plain question for the length, so the size and the attributes
  // are filled in despite the error.
  EXPECT_EQ(Get(u"BootOrder", kGlobalVariableGuid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(attributes, 0x07u);
  UINT8 data[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  size = sizeof(data);
  // 5 bytes are one short of the value. The null attributes pointer is accepted, as that output is
  // optional.
  EXPECT_EQ(Get(u"BootOrder", kGlobalVariableGuid, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(data[0], 0xEE) << "nothing copied";
  size = 0;
  EXPECT_EQ(Get(u"Empty", kVendorGuidA, &attributes, &size, nullptr), EFI_SUCCESS) << "a value of 0 bytes";
  EXPECT_EQ(size, 0u);
}

TEST_F(GetVariableTest, ArgumentErrors) {
  UINT8 data[4];
  UINT64 size = sizeof(data);
  EXPECT_EQ(GetVariableLocal(nullptr, &kVendorGuidA, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableLocal(u"Setup", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableLocal(u"Setup", &kVendorGuidA, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  // The size is 4 here, so the caller claims a buffer it does not give; unlike the question with
  // size 0 this is an argument error.
  EXPECT_EQ(GetVariableLocal(u"Setup", &kVendorGuidA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Missing", kVendorGuidA, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Setup", kVendorGuidB, nullptr, &size, data), EFI_NOT_FOUND) << "same name, other GUID";
}

TEST_F(GetVariableTest, AfterBootServicesOnlyRuntimeVariablesExist) {
  gDriverState.Flags.BootServicesEnded = 1;
  UINT8 data[32];
  UINT64 size = sizeof(data);
  // A variable without runtime access is reported as absent, not as forbidden.
  EXPECT_EQ(Get(u"Setup", kVendorGuidA, nullptr, &size, data), EFI_NOT_FOUND);
  size = sizeof(data);
  EXPECT_EQ(Get(u"BootOrder", kGlobalVariableGuid, nullptr, &size, data), EFI_SUCCESS);
}

TEST_F(GetVariableTest, FirstStoreInTableOrderIsRead) {
  // A volatile and a non-volatile variable of one name: the earlier store's is read.
  StoreBuilder first(4096);
  first.AddVariable(u"Twin", kVendorGuidB, Text("first"));
  StoreBuilder second(4096);
  second.AddVariable(u"Twin", kVendorGuidB, Text("second"));
  // Drops the two stores of SetUp, so that the volatile one added next is first in the table.
  gDriverState.StoreTable.Count = 0;
  AddStore(first, 0);
  AddStore(second, STORE_NON_VOLATILE);
  char data[16] = {};
  UINT64 size = sizeof(data);
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Twin", kVendorGuidB, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "first");
  // 0x02 is boot-service access alone: the attributes come from the same store as the value, not
  // from the non-volatile twin.
  EXPECT_EQ(attributes, 0x02u);
}

TEST_F(GetVariableTest, DefaultsStoreValueReportsNonVolatile) {
  StoreBuilder defaults(1024);
  VariableOptions rt;
  rt.runtime = true;
  defaults.AddVariable(u"Lang", kGlobalVariableGuid, Text("eng"), rt);
  AddStore(defaults, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS);
  char data[8] = {};
  UINT64 size = sizeof(data);
  UINT32 attributes = 0;
  // Neither store of SetUp holds Lang, so the search has to go on to the third.
  ASSERT_EQ(Get(u"Lang", kGlobalVariableGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "eng");
  EXPECT_EQ(attributes, 0x07u);
}

TEST_F(GetVariableTest, InStoreReaderIgnoresOtherStoresAndTheRuntimeFilter) {
  gDriverState.Flags.BootServicesEnded = 1;
  char data[32] = {};
  UINT64 size = sizeof(data);
  UINT32 attributes = 0;
  UINT8* record = nullptr;
  // Get would not find Setup at this point, as it has no runtime access; the in-store reader does,
  // and also tells where its record starts.
  ASSERT_EQ(ReadVariableInStore(u"Setup", &kVendorGuidA, &attributes, &size, data, nv_store_, &record), EFI_SUCCESS);
  EXPECT_EQ(std::string(data, size), "boot-time only");
  EXPECT_EQ(attributes, 0x03u);
  EXPECT_EQ(record, nv_store_->Image + setup_);
  size = sizeof(data);
  // ConIn exists in the volatile store only. The attributes and record pointers may both be null.
  EXPECT_EQ(ReadVariableInStore(u"ConIn", &kGlobalVariableGuid, nullptr, &size, data, nv_store_, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(GetVariableTest, UnreadableChainIsAborted) {
  StoreBuilder b(4096);
  VariableOptions ext;
  ext.ext_body = Bytes("00");
  size_t r = b.AddVariable(u"Bad", kVendorGuidC, Text("v"), ext);
  const RecordInfo& info = b.record(r);
  // The extension's size stands in the last two bytes of the record; 0x7000 is 28672, more than
  // the whole 4096-byte store.
  b.Write(r + info.size - 2, Le16(0x7000));  // an extension larger than the record
  AddStore(b, STORE_NON_VOLATILE);
  char data[8];
  UINT64 size = sizeof(data);
  // The name is found, so EFI_NOT_FOUND would wrongly claim that the variable is absent.
  EXPECT_EQ(Get(u"Bad", kVendorGuidC, nullptr, &size, data), EFI_ABORTED);
}

}  // namespace
}  // namespace nvram_test
