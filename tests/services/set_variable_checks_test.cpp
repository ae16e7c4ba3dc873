// The checks of a SetVariable request: arguments, the runtime restrictions, the attribute rules
// of the global variables and the image security databases, the hardware error record names, the
// lock list, and the check of a new defaults image against the current one.
#include "services/set_variable_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// Runs the checks that a SetVariable request has to pass, largely as tables of cases whose labels
// become test names. CheckSetVariableParameters and the attribute rules come first, then
// CheckVariableLock over a lock list laid out by hand, and last ValidateDefaultsUpdate, which
// holds a new image of default values against the one in the non-volatile store. These checks take
// their circumstances from gDriverState: the end of boot services, whether locking is enabled, the
// lock list, the stores and the scratch pool. A test sets what it needs there before it calls the
// check.
const EFI_GUID kHwError = ParseGuid("414E6BDD-E47B-47CC-B244-BB61020CF516");
// Names under this GUID have attribute rules of their own, separate from those of the global
// variables.
const EFI_GUID kImageSecurity = ParseGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");

// ---- Argument, runtime and attribute rules ----

struct ParameterCase {
  // Becomes part of the test name through CaseName, so it must be unique within its table and
  // consist of letters and digits.
  const char* label;
  const char16_t* name;
  // A pointer, so that a case can pass none at all.
  const EFI_GUID* guid;
  // Bits used in the tables: 0x01 non-volatile, 0x02 boot-service access, 0x04 runtime access,
  // 0x08 hardware error record, 0x10 and 0x20 the two authenticated forms, 0x40 append.
  UINT32 attributes;
  // Stated apart from with_data, so that a case can claim 5 bytes without a pointer, which is an
  // error, or 0 bytes without one, which is a deletion.
  UINT64 size;
  bool with_data;
  bool after_exit_boot_services;
  EFI_STATUS expected;
};

// Parameterised tests print a case by its label.
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.label; }

class SetVariableParameters : public StoreTableTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(SetVariableParameters, Checks) {
  const ParameterCase& c = GetParam();
  gDriverState.Flags.BootServicesEnded = c.after_exit_boot_services ? 1 : 0;
  // The sizes that the tables claim together with data are at most 4, so the array covers each of
  // them.
  const UINT8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(CheckSetVariableParameters(c.name, c.guid, c.attributes, c.size, c.with_data ? data : nullptr), c.expected);
}

constexpr EFI_STATUS kOk = EFI_SUCCESS;
constexpr EFI_STATUS kBad = EFI_INVALID_PARAMETER;
const EFI_GUID* const kGlobal = &kGlobalVariableGuid;
const EFI_GUID* const kVendor = &kVendorGuidA;

// clang-format off
const ParameterCase kArgumentCases[] = {
    {"NameAbsent",                    nullptr,   kVendor, 0x07, 2, true,  false, kBad},
    {"NameEmpty",                     u"",       kVendor, 0x07, 2, true,  false, kBad},
    {"GuidAbsent",                    u"Var",    nullptr, 0x07, 2, true,  false, kBad},
    {"RuntimeWithoutBootService",     u"Var",    kVendor, 0x04, 2, true,  false, kBad},
    {"RuntimeWithoutBootServiceNv",   u"Var",    kVendor, 0x05, 2, true,  false, kBad},
    {"UnknownBit80",                  u"Var",    kVendor, 0x80, 2, true,  false, kBad},
    {"UnknownHighBit",                u"Var",    kVendor, 0x80000007, 2, true, false, kBad},
    {"UnknownBitEvenForDeletion",     u"Var",    kVendor, 0x87, 0, false, false, kBad},
    {"SizeWithoutData",               u"Var",    kVendor, 0x07, 5, false, false, kBad},
    {"SizeWithoutDataEvenAttrsZero",  u"Var",    kVendor, 0x00, 5, false, false, kBad},
    {"DeletionWithoutData",           u"Var",    kVendor, 0x07, 0, false, false, kOk},
    {"PlainVendorVariable",           u"Var",    kVendor, 0x03, 2, true,  false, kOk},
    {"VendorAuthenticatedAttributes", u"Var",    kVendor, 0x37, 2, true,  false, kOk},
    {"WithoutBootServiceIsDeletion",  u"Var",    kVendor, 0x01, 2, true,  false, kOk},
    {"WithoutBootServiceGlobalName",  u"Nonsense", kGlobal, 0x01, 2, true, false, kOk},
};

// After boot services a request needs both non-volatile and runtime access, so 0x06 and 0x03 fail.
// Size 0 alone does not lift the rule: a deletion with 0x06 is still refused, while one with
// attributes 0 passes. VolatileBeforeExit repeats the refused 0x06 with the flag off, to show that
// the flag makes the difference.
const ParameterCase kRuntimeCases[] = {
    {"NvRuntimeAllowed",              u"Var",    kVendor, 0x07, 2, true,  true,  kOk},
    {"VolatileRefused",               u"Var",    kVendor, 0x06, 2, true,  true,  kBad},
    {"BootServiceOnlyRefused",        u"Var",    kVendor, 0x03, 2, true,  true,  kBad},
    {"DeletionWithAttributesZero",    u"Var",    kVendor, 0x00, 0, false, true,  kOk},
    {"DeletionOfVolatileAttrs",       u"Var",    kVendor, 0x06, 0, false, true,  kBad},
    {"VolatileBeforeExit",            u"Var",    kVendor, 0x06, 2, true,  false, kOk},
    {"HwErrorRecordAtRuntime",        u"HwErrRec0001", &kHwError, 0x0F, 2, true, true, kOk},
};

// The append bit is left out of the comparison, so 0x47 counts as 0x07. An append of 0 bytes is no
// deletion and keeps to the rule: 0x43 counts as 0x03 and fails, whereas 0x03 with size 0 deletes
// and passes. Numbered names need the exact prefix and four hex digits in either case. BootNext
// has the length of such a name, but "Next" is not hexadecimal, so its own table row decides.
const ParameterCase kGlobalRuleCases[] = {
    {"BootOrderExact",                u"BootOrder", kGlobal, 0x07, 2, true, false, kOk},
    {"BootOrderBootServiceOnly",      u"BootOrder", kGlobal, 0x03, 2, true, false, kBad},
    {"BootOrderAppend",               u"BootOrder", kGlobal, 0x47, 2, true, false, kOk},
    {"BootOrderAppendOfNothing",      u"BootOrder", kGlobal, 0x43, 0, false, false, kBad},
    {"BootOrderDeletion",             u"BootOrder", kGlobal, 0x03, 0, false, false, kOk},
    {"PlatformLangCodesVolatile",     u"PlatformLangCodes", kGlobal, 0x06, 4, true, false, kOk},
    {"PlatformLangCodesNv",           u"PlatformLangCodes", kGlobal, 0x07, 4, true, false, kBad},
    {"PkTimeBased",                   u"PK", kGlobal, 0x27, 4, true, false, kOk},
    {"PkPlain",                       u"PK", kGlobal, 0x07, 4, true, false, kBad},
    {"KekTimeBasedAppend",            u"KEK", kGlobal, 0x67, 4, true, false, kOk},
    {"OsRecoveryOrder",               u"OsRecoveryOrder", kGlobal, 0x27, 4, true, false, kOk},
    {"UnknownGlobalName",             u"MyVariable", kGlobal, 0x07, 2, true, false, kBad},
    {"TableNameWrongCase",            u"bootorder", kGlobal, 0x07, 2, true, false, kBad},
    {"TableNamePrefixOnly",           u"BootOrd", kGlobal, 0x07, 2, true, false, kBad},
    {"BootLowerCaseHex",              u"Boot00a1", kGlobal, 0x07, 2, true, false, kOk},
    {"BootUpperCaseHex",              u"BootFACE", kGlobal, 0x07, 2, true, false, kOk},
    {"BootNonHexDigit",               u"Boot000G", kGlobal, 0x07, 2, true, false, kBad},
    {"BootThreeDigits",               u"Boot001", kGlobal, 0x07, 2, true, false, kBad},
    {"BootFiveDigits",                u"Boot00001", kGlobal, 0x07, 2, true, false, kBad},
    {"BootPrefixCase",                u"boot0001", kGlobal, 0x07, 2, true, false, kBad},
    {"BootWrongAttributes",           u"Boot0001", kGlobal, 0x06, 2, true, false, kBad},
    {"BootNextIsTableRow",            u"BootNext", kGlobal, 0x07, 2, true, false, kOk},
    {"BootNextVolatileNotHexPattern", u"BootNext", kGlobal, 0x06, 2, true, false, kBad},
    {"DriverPattern",                 u"Driver12aB", kGlobal, 0x07, 2, true, false, kOk},
    {"KeyPattern",                    u"Key0001", kGlobal, 0x07, 2, true, false, kOk},
    {"SysPrepPattern",                u"SysPrep00FF", kGlobal, 0x07, 2, true, false, kOk},
    {"PlatformRecoveryVolatile",      u"PlatformRecovery0001", kGlobal, 0x06, 2, true, false, kOk},
    {"PlatformRecoveryNv",            u"PlatformRecovery0001", kGlobal, 0x07, 2, true, false, kBad},
    {"OsRecoveryHasNoPattern",        u"OsRecovery0001", kGlobal, 0x27, 2, true, false, kBad},
    {"FourHexDigitsAlone",            u"0001", kGlobal, 0x07, 2, true, false, kBad},
    {"ShortUnknownName",              u"Key", kGlobal, 0x07, 2, true, false, kBad},
};

// The four names need exactly 0x27, again with append left aside, and other names under this GUID
// are refused. The rule hangs on the GUID: db under a vendor GUID passes with 0x07. A deletion is
// not held to the attributes.
const ParameterCase kImageSecurityCases[] = {
    {"DbTimeBased",                   u"db", &kImageSecurity, 0x27, 4, true, false, kOk},
    {"DbxAppend",                     u"dbx", &kImageSecurity, 0x67, 4, true, false, kOk},
    {"DbtTimeBased",                  u"dbt", &kImageSecurity, 0x27, 4, true, false, kOk},
    {"DbrTimeBased",                  u"dbr", &kImageSecurity, 0x27, 4, true, false, kOk},
    {"DbPlain",                       u"db", &kImageSecurity, 0x07, 4, true, false, kBad},
    {"DbUpperCase",                   u"DB", &kImageSecurity, 0x27, 4, true, false, kBad},
    {"OtherName",                     u"dbDefault", &kImageSecurity, 0x27, 4, true, false, kBad},
    {"DbDeletion",                    u"db", &kImageSecurity, 0x07, 0, false, false, kOk},
    {"DbUnderVendorGuid",             u"db", kVendor, 0x07, 4, true, false, kOk},
};

// The bit 0x08 is what calls for this check: with it the name must be HwErrRec and four hex digits
// and the GUID must be this one. Without the bit a name such as Anything passes under the same
// GUID.
const ParameterCase kHwErrorCases[] = {
    {"UpperDigits",                   u"HwErrRec0001", &kHwError, 0x0F, 2, true, false, kOk},
    {"LowerDigits",                   u"HwErrRec00ab", &kHwError, 0x0F, 2, true, false, kOk},
    {"Append",                        u"HwErrRec00AB", &kHwError, 0x4F, 2, true, false, kOk},
    {"ThreeDigits",                   u"HwErrRec001", &kHwError, 0x0F, 2, true, false, kBad},
    {"FiveDigits",                    u"HwErrRec00001", &kHwError, 0x0F, 2, true, false, kBad},
    {"NonHexDigit",                   u"HwErrRec00G1", &kHwError, 0x0F, 2, true, false, kBad},
    {"PrefixCase",                    u"hwerrrec0001", &kHwError, 0x0F, 2, true, false, kBad},
    {"OtherPrefix",                   u"HwErrRek0001", &kHwError, 0x0F, 2, true, false, kBad},
    {"UnderOtherGuid",                u"HwErrRec0001", kVendor, 0x0F, 2, true, false, kBad},
    {"UnderGlobalGuid",               u"HwErrRec0001", kGlobal, 0x0F, 2, true, false, kBad},
    {"WithoutHwBitAnyName",           u"Anything", &kHwError, 0x07, 2, true, false, kOk},
};
// clang-format on

std::string CaseName(const ::testing::TestParamInfo<ParameterCase>& info) { return info.param.label; }

// The one test body runs once for each row, under names such as
// Arguments/SetVariableParameters.Checks/NameAbsent.
INSTANTIATE_TEST_SUITE_P(Arguments, SetVariableParameters, ::testing::ValuesIn(kArgumentCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Runtime, SetVariableParameters, ::testing::ValuesIn(kRuntimeCases), CaseName);
INSTANTIATE_TEST_SUITE_P(GlobalRules, SetVariableParameters, ::testing::ValuesIn(kGlobalRuleCases), CaseName);
INSTANTIATE_TEST_SUITE_P(ImageSecurity, SetVariableParameters, ::testing::ValuesIn(kImageSecurityCases), CaseName);
INSTANTIATE_TEST_SUITE_P(HwErrorRecords, SetVariableParameters, ::testing::ValuesIn(kHwErrorCases), CaseName);

// ---- The rule table of the global variables, through the check that uses it ----
// (The pattern and image security rows are shown by the parameter cases above.)

struct Rule {
  std::u16string name;
  UINT32 attributes;
};

// Written out here apart from the driver's own table, so that a changed or lost row there fails
// the test. A row the driver has in addition would not be noticed.
const std::vector<Rule> kGlobalRules = {
    {u"LangCodes", 0x06},         {u"Lang", 0x07},
    {u"Timeout", 0x07},           {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},      {u"ConIn", 0x07},
    {u"ConOut", 0x07},            {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},          {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},         {u"BootOrder", 0x07},
    {u"BootNext", 0x07},          {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06}, {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},      {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06}, {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},         {u"KEK", 0x27},
    {u"PK", 0x27},                {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},        {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},         {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},        {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},        {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},   {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
};

TEST(AttributeRuleTables, EveryGlobalRowAcceptsOnlyItsAttributes) {
  for (const Rule& rule : kGlobalRules) {
    SCOPED_TRACE(std::string(rule.name.begin(), rule.name.end()));
    // False means accepted and true means refused, which is the reverse of what the name of the
    // check suggests.
    EXPECT_FALSE(CheckGlobalVariableRules(rule.name.c_str(), rule.attributes));
    // Flipping the non-volatile bit turns 0x07 into 0x06, 0x06 into 0x07 and 0x27 into 0x26; each
    // of these is wrong for its row.
    EXPECT_TRUE(CheckGlobalVariableRules(rule.name.c_str(), rule.attributes ^ EFI_VARIABLE_NON_VOLATILE));
    // No row contains 0x08, so a surplus bit must lead to refusal too: the attributes have to be
    // equal, not merely included.
    EXPECT_TRUE(CheckGlobalVariableRules(rule.name.c_str(), rule.attributes | EFI_VARIABLE_HARDWARE_ERROR_RECORD));
  }
}

TEST(AttributeRuleTables, FindAttributeRuleNeedsNameAndAttributes) {
  // The row with a null name ends the table, as no length is passed. The result is false only if a
  // single row matches in both name and attributes.
  const ATTRIBUTE_RULE table[] = {{u"Alpha", 0x07}, {u"Beta", 0x06}, {nullptr, 0}};
  EXPECT_FALSE(FindAttributeRule(table, u"Beta", 0x06));
  EXPECT_TRUE(FindAttributeRule(table, u"Beta", 0x07)) << "name of one row, attributes of another";
  // A shorter, a longer and a differently cased name must all miss: the comparison covers the
  // whole name up to its NUL and respects case.
  EXPECT_TRUE(FindAttributeRule(table, u"Alph", 0x07));
  EXPECT_TRUE(FindAttributeRule(table, u"AlphaX", 0x07));
  EXPECT_TRUE(FindAttributeRule(table, u"alpha", 0x07));
  // With nothing but the end row no name can match, so an empty table refuses everything.
  const ATTRIBUTE_RULE empty[] = {{nullptr, 0}};
  EXPECT_TRUE(FindAttributeRule(empty, u"Alpha", 0x07));
}

// ---- The lock list ----

// Lays out a lock list byte by byte: the 24-byte header, then entries at whatever offsets their
// lengths give. Installed as an allocation of exactly the list's size, so that any read past it
// is caught by the address sanitizer.
class LockListBuilder {
 public:
  // The header starts as 24 zero bytes; Install later writes the count into bytes 16 to 23.
  LockListBuilder() : bytes_(24, 0) {}

  // An entry with its name and terminator; pad adds bytes after it; length replaces EntryLength.
  LockListBuilder& Add(std::u16string_view name, const EFI_GUID& guid, size_t pad = 0,
                       std::optional<uint64_t> length = std::nullopt, bool terminate = true) {
    // An entry is an 8-byte length, a 16-byte GUID and the UTF-16 name, so the name starts 24
    // bytes in. The length is 0 for now, because it is known only when the entry is complete.
    ByteVec entry = Concat({Le64(0), GuidBytes(guid), Utf16Bytes(name)});
    if (terminate) entry.insert(entry.end(), {0, 0});
    entry.insert(entry.end(), pad, 0xA5);
    // The true length takes in terminator and padding: "First" gives 24 + 10 + 2 = 36, or 39 with
    // a pad of 3. A given length changes only this field, not the bytes that follow.
    const ByteVec field = Le64(length.value_or(entry.size()));
    std::copy(field.begin(), field.end(), entry.begin());
    bytes_.insert(bytes_.end(), entry.begin(), entry.end());
    // Counts the entries added here; bytes added by Raw do not count, so a list that ends in such
    // bytes has to pass its count to Install.
    ++count_;
    return *this;
  }
  // Appends bytes as they are, for an entry that breaks off before its fixed fields are complete.
  LockListBuilder& Raw(const ByteVec& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  // Installs the list as the driver's; Count as given or the number of entries added.
  void Install(std::optional<uint64_t> count = std::nullopt) {
    const ByteVec field = Le64(count.value_or(count_));
    std::copy(field.begin(), field.end(), bytes_.begin() + 16);
    // A block of its own is needed because a vector may have spare capacity behind its last byte,
    // where a read too far could go unnoticed.
    storage_ = std::make_unique<uint8_t[]>(bytes_.size());
    std::copy(bytes_.begin(), bytes_.end(), storage_.get());
    // The driver gets a bare pointer into storage_, so the builder has to stay alive for as long
    // as the list is used.
    gDriverState.LockList.List = reinterpret_cast<VARIABLE_LOCK_LIST*>(storage_.get());
    gDriverState.LockList.Size = bytes_.size();
  }

  size_t size() const { return bytes_.size(); }

 private:
  ByteVec bytes_;
  uint64_t count_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
};

class VariableLockTest : public StoreTableTest {
 protected:
  EFI_STATUS Check(const char16_t* name, const EFI_GUID& guid) { return CheckVariableLock(name, &guid); }
  // A member and not a local, so that the list outlives the checks of the test.
  LockListBuilder list_;
};

TEST_F(VariableLockTest, RefusesListedVariablesOnlyOnceLockingIsEnabled) {
  list_.Add(u"BootOrder", kGlobalVariableGuid).Add(u"Setup", kVendorGuidA).Install();
  // The list is already in place, so the missing flag alone lets the write through.
  EXPECT_EQ(Check(u"Setup", kVendorGuidA), EFI_SUCCESS) << "locking not enabled yet";
  gDriverState.Flags.LockingEnabled = 1;
  EXPECT_EQ(Check(u"Setup", kVendorGuidA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"BootOrder", kGlobalVariableGuid), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"Setup", kVendorGuidB), EFI_SUCCESS) << "other GUID";
  EXPECT_EQ(Check(u"Setu", kVendorGuidA), EFI_SUCCESS) << "whole name only";
  EXPECT_EQ(Check(u"SetupX", kVendorGuidA), EFI_SUCCESS) << "whole name only";
  EXPECT_EQ(Check(u"setup", kVendorGuidA), EFI_SUCCESS) << "case-sensitive";
}

TEST_F(VariableLockTest, NoListOrNoEntries) {
  gDriverState.Flags.LockingEnabled = 1;
  // With locking on but no list installed, nothing is locked and the null pointer must not be
  // followed.
  EXPECT_EQ(Check(u"Setup", kVendorGuidA), EFI_SUCCESS);
  // The entry is there, but the count of 0 says that it is not part of the list.
  list_.Add(u"Setup", kVendorGuidA).Install(0);
  EXPECT_EQ(Check(u"Setup", kVendorGuidA), EFI_SUCCESS) << "Count 0";
  ResetDriverState();
  EXPECT_EQ(gDriverState.LockList.List, nullptr) << "the list is driver-wide state";
}

TEST_F(VariableLockTest, WalksEntriesByTheirLengthAtAnyAlignment) {
  // Padding of odd lengths puts later GUIDs and names at odd addresses.
  list_.Add(u"A", kVendorGuidA, 3).Add(u"LongerName", kVendorGuidB, 1);
  // The entry with an empty name matches nothing here but must be walked over to reach Last. The
  // first entry is 24 + 2 + 2 + 3 = 31 bytes, so the second starts at offset 55, with its GUID at
  // 63 and its name at 79.
  list_.Add(u"", kVendorGuidC).Add(u"Last", kVendorGuidC, 7).Install();
  gDriverState.Flags.LockingEnabled = 1;
  EXPECT_EQ(Check(u"A", kVendorGuidA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"LongerName", kVendorGuidB), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"Last", kVendorGuidC), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Check(u"Last", kVendorGuidA), EFI_SUCCESS);
}

struct MalformedListCase {
  const char* label;
  // Builds and installs the list; it gets the fixture's builder, whose storage lasts until the
  // test ends.
  std::function<void(LockListBuilder&)> build;
  EFI_STATUS first;   // CheckVariableLock("First", A)
  EFI_STATUS second;  // CheckVariableLock("Second", B)
};

// Parameterised tests print a case by its label.
void PrintTo(const MalformedListCase& c, std::ostream* os) { *os << c.label; }

class MalformedLockList : public VariableLockTest, public ::testing::WithParamInterface<MalformedListCase> {};

// A damaged list locks only what can still be read from it: the results are refusal or success,
// with no error code for the damage. Third is in none of the lists and always passes.
TEST_P(MalformedLockList, NeverReadsOutsideTheList) {
  GetParam().build(list_);
  gDriverState.Flags.LockingEnabled = 1;
  EXPECT_EQ(Check(u"First", kVendorGuidA), GetParam().first);
  EXPECT_EQ(Check(u"Second", kVendorGuidB), GetParam().second);
  EXPECT_EQ(Check(u"Third", kVendorGuidC), EFI_SUCCESS);
}

// Two results show how far each walk gets: an entry counts only if it lies within the list and its
// name ends inside it. A length of 25 leaves one byte behind the 24 fixed ones, too few for a NUL.
// In EntryLengthWraps, offset 24 plus 2^64 - 8 would come round to 16. In EntryLengthCutsTheName
// the next length is read at offset 58 as 0x260000, far beyond the 98-byte list, and the walk
// ends.
const MalformedListCase kMalformedLists[] = {
    {"CountBeyondTheEntries",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA).Add(u"Second", kVendorGuidB).Install(5); },
     EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
    {"HugeCount",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA).Install(~0ull); },
     EFI_WRITE_PROTECTED, EFI_SUCCESS},
    {"EntryLengthZeroEndsTheWalk",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA, 0, 0).Add(u"Second", kVendorGuidB).Install(); },
     EFI_SUCCESS, EFI_SUCCESS},
    {"EntryLengthBelowTheFixedFields",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA).Add(u"Second", kVendorGuidB, 0, 25).Install(); },
     EFI_WRITE_PROTECTED, EFI_SUCCESS},
    {"EntryLengthPastTheList",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA).Add(u"Second", kVendorGuidB, 0, 1000).Install(); },
     EFI_WRITE_PROTECTED, EFI_SUCCESS},
    {"EntryLengthWraps",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA, 0, ~0ull - 7).Add(u"Second", kVendorGuidB).Install(); },
     EFI_SUCCESS, EFI_SUCCESS},
    {"EntryLengthCutsTheName",
     // "First" takes 10 bytes and its terminator 2: a length of 24 + 10 leaves the name without
     // its terminator, and the next length is then read from the bytes where it should be.
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA, 0, 24 + 10).Add(u"Second", kVendorGuidB).Install(); },
     EFI_SUCCESS, EFI_SUCCESS},
    {"LastNameUnterminated",
     [](LockListBuilder& l) {
       // Second stands ahead of the damaged entry and stays locked. First ends with the list
       // itself, so a search for its NUL would run off the allocation.
       l.Add(u"Second", kVendorGuidB).Add(u"First", kVendorGuidA, 0, std::nullopt, false).Install();
     },
     EFI_SUCCESS, EFI_WRITE_PROTECTED},
    {"TruncatedEntryHeader",
     [](LockListBuilder& l) { l.Add(u"First", kVendorGuidA).Raw(Bytes("1A00000000000000 0123")).Install(2); },
     EFI_WRITE_PROTECTED, EFI_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Cases, MalformedLockList, ::testing::ValuesIn(kMalformedLists),
                         [](const ::testing::TestParamInfo<MalformedListCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(VariableLockTest, ListSmallerThanItsHeader) {
  list_.Add(u"First", kVendorGuidA).Install();
  gDriverState.Flags.LockingEnabled = 1;
  // One byte less than the header, so not even the count may be read.
  gDriverState.LockList.Size = 23;
  EXPECT_EQ(Check(u"First", kVendorGuidA), EFI_SUCCESS);
  // The list is 24 + 36 = 60 bytes. With a bound of 59 the entry ends at 60 and is no longer
  // accepted, although its name could be read up to half of the NUL.
  gDriverState.LockList.Size = list_.size() - 1;
  EXPECT_EQ(Check(u"First", kVendorGuidA), EFI_SUCCESS) << "the entry's last byte lies past the bound";
}

// ---- A new defaults image against the current one ----

struct DefaultVariable {
  std::u16string name;
  EFI_GUID guid;
  ByteVec data;
  // Stands for the runtime attribute in the record; a case can flip it to change the attributes
  // and nothing else.
  bool runtime;
};

// Leaves free space behind the variables, so that a case can lengthen a value or add a variable
// and keep the image size.
constexpr size_t kDefaultsImageSize = 512;

// PlatformLang appears twice, under the global GUID first and under a vendor GUID last, because
// only the global one may change its size. Lengths are given to std::string so that the closing
// NUL becomes part of the value: "en-US" and NUL make 6 bytes.
std::vector<DefaultVariable> CurrentDefaults() {
  return {
      {u"PlatformLang", kGlobalVariableGuid, Text(std::string("en-US\0", 6)), true},
      {u"Timeout", kGlobalVariableGuid, Bytes("0500"), true},
      {u"Setup", SETUP_VARIABLE_GUID, Bytes("00112233445566778899AABBCCDDEEFF"), false},
      {u"Vendor", kVendorGuidA, Text("vendor value"), false},
      {u"PlatformLang", kVendorGuidA, Text("vendor-lang"), false},
  };
}

// The size is that of the whole image, free space included, not of its contents.
ByteVec DefaultsImage(const std::vector<DefaultVariable>& variables, size_t size) {
  StoreBuilder image(size);
  for (const DefaultVariable& v : variables) image.AddVariable(v.name, v.guid, v.data, {.runtime = v.runtime});
  return image.image();
}

// The first default of that name, or of that name and GUID.
DefaultVariable& Find(std::vector<DefaultVariable>& variables, std::u16string_view name,
                      std::optional<EFI_GUID> guid = std::nullopt) {
  // Returns a reference so that a case changes the list in place. With no GUID given, PlatformLang
  // means the global one, as it comes first.
  for (DefaultVariable& v : variables) {
    if (v.name == name && (!guid || SameGuid(v.guid, *guid))) return v;
  }
  // A mistyped name stops the test here; otherwise an unchanged image would be checked and could
  // pass for the wrong reason.
  throw std::invalid_argument("no such default");
}

class ValidateDefaultsTest : public StoreTableTest {
 protected:
  // The non-volatile store holds StdDefaults with the current image and a variable of its own.
  void InstallCurrent(const ByteVec& image) {
    StoreBuilder nv(8192);
    nv.AddVariable(u"BootOrder", kGlobalVariableGuid, Bytes("0000"), {.runtime = true});
    // The current image is itself the value of a variable, a store within the store.
    nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, image);
    AddStore(nv, STORE_NON_VOLATILE);
  }
  // The new image as an allocation of exactly its size.
  EFI_STATUS Validate(const ByteVec& image, const char16_t* name = u"StdDefaults") {
    std::unique_ptr<uint8_t[]> copy = std::make_unique<uint8_t[]>(image.size() + 1);
    std::copy(image.begin(), image.end(), copy.get());
    // An empty image goes in as a null pointer with size 0.
    return ValidateDefaultsUpdate(name, image.size(), image.empty() ? nullptr : copy.get());
  }
};

struct DefaultsCase {
  const char* label;
  // Edits the variables and the image size separately, so that a case can let the two agree or
  // disagree.
  std::function<void(std::vector<DefaultVariable>&, size_t&)> change;
  EFI_STATUS expected;
};

// Parameterised tests print a case by its label.
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.label; }

class DefaultsUpdate : public ValidateDefaultsTest, public ::testing::WithParamInterface<DefaultsCase> {};

TEST_P(DefaultsUpdate, ComparedWithTheCurrentImage) {
  // Both images start from the same list, so what the case changes is the only difference.
  InstallCurrent(DefaultsImage(CurrentDefaults(), kDefaultsImageSize));
  std::vector<DefaultVariable> next = CurrentDefaults();
  size_t size = kDefaultsImageSize;
  GetParam().change(next, size);
  EXPECT_EQ(Validate(DefaultsImage(next, size)), GetParam().expected);
  // Slots must be given back on refusal as well as on success.
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

// Values may change, but variables, attributes and sizes must stay. The one exception is the
// global PlatformLang, whose size may change if the image size changes by the same amount.
// GlobalVariableBreaksItsRule takes runtime access from Timeout, which then has 0x03 where the
// rule wants 0x07.
const DefaultsCase kDefaultsCases[] = {
    {"Identical", [](auto&, size_t&) {}, EFI_SUCCESS},
    {"OneByteOfAValueChanged", [](auto& v, size_t&) { Find(v, u"Setup").data[3] ^= 0xFF; }, EFI_SUCCESS},
    {"VariableAdded",
     [](auto& v, size_t&) { v.push_back({u"Extra", kVendorGuidB, Bytes("01"), false}); }, EFI_ACCESS_DENIED},
    {"VariableAddedInALargerImage",
     [](auto& v, size_t& size) {
       v.push_back({u"Extra", kVendorGuidB, Bytes("01"), false});
       // Room for the new variable does not make it acceptable.
       size += 32;
     },
     EFI_ACCESS_DENIED},
    {"TimeoutSizeChanged", [](auto& v, size_t&) { Find(v, u"Timeout").data.push_back(0); }, EFI_ACCESS_DENIED},
    {"TimeoutSizeChangedWithTheImage",
     [](auto& v, size_t& size) {
       Find(v, u"Timeout").data.push_back(0);
       // Value and image both grow by one byte, so the amounts agree; it is refused because
       // Timeout does not have the exception.
       size += 1;
     },
     EFI_ACCESS_DENIED},
    {"AttributesChanged", [](auto& v, size_t&) { Find(v, u"Setup").runtime = true; }, EFI_ACCESS_DENIED},
    {"PlatformLangSixBytesLongerWithTheImage",
     [](auto& v, size_t& size) {
       Find(v, u"PlatformLang").data = Text(std::string("en-US;fr-FR\0", 12));
       // The value goes from 6 to 12 bytes, which are the 6 added to the image.
       size += 6;
     },
     EFI_SUCCESS},
    {"PlatformLangShorterWithTheImage",
     [](auto& v, size_t& size) {
       Find(v, u"PlatformLang").data = Text(std::string("en\0", 3));
       // It works downwards too: 6 to 3 bytes, and an image 3 bytes smaller.
       size -= 3;
     },
     EFI_SUCCESS},
    {"PlatformLangLongerImageUnchanged",
     [](auto& v, size_t&) { Find(v, u"PlatformLang").data = Text(std::string("en-US;fr-FR\0", 12)); },
     EFI_ACCESS_DENIED},
    {"PlatformLangLongerByOtherThanTheImage",
     [](auto& v, size_t& size) {
       Find(v, u"PlatformLang").data = Text(std::string("en-US;fr-FR\0", 12));
       // The value grows by 6 but the image by 8, so 2 bytes remain unexplained.
       size += 8;
     },
     EFI_ACCESS_DENIED},
    {"PlatformLangUnderAnotherGuid",
     [](auto& v, size_t& size) {
       Find(v, u"PlatformLang", kVendorGuidA).data = Text("vendor-lang-v2");
       // 11 to 14 bytes, matched by the image: only the GUID stands in the way.
       size += 3;
     },
     EFI_ACCESS_DENIED},
    {"ImageLargerNothingElse", [](auto&, size_t& size) { size += 16; }, EFI_ACCESS_DENIED},
    {"GlobalVariableBreaksItsRule",
     [](auto& v, size_t&) { Find(v, u"Timeout").runtime = false; }, EFI_ACCESS_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Cases, DefaultsUpdate, ::testing::ValuesIn(kDefaultsCases),
                         [](const ::testing::TestParamInfo<DefaultsCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ValidateDefaultsTest, RefusesAnImageThatBreaksTheRuntimeRules) {
  const ByteVec image = DefaultsImage(CurrentDefaults(), kDefaultsImageSize);
  InstallCurrent(image);
  EXPECT_EQ(Validate(image), EFI_SUCCESS);
  // The same image was accepted one line earlier. The variables in it are now held to the runtime
  // rules as if each were set on its own.
  gDriverState.Flags.BootServicesEnded = 1;
  EXPECT_EQ(Validate(image), EFI_ACCESS_DENIED) << "Setup has no runtime access";
}

TEST_F(ValidateDefaultsTest, LockedVariablesMustKeepTheirValue) {
  InstallCurrent(DefaultsImage(CurrentDefaults(), kDefaultsImageSize));
  LockListBuilder list;
  // The list is installed while locking is still off, so that the first check below shows the flag
  // and not the list at work.
  list.Add(u"Setup", SETUP_VARIABLE_GUID).Add(u"PlatformLang", kGlobalVariableGuid).Install();

  std::vector<DefaultVariable> changed = CurrentDefaults();
  // One flipped bit keeps size and attributes as they were, so nothing but the lock can object.
  Find(changed, u"Setup").data[0] ^= 0x01;
  EXPECT_EQ(Validate(DefaultsImage(changed, kDefaultsImageSize)), EFI_SUCCESS) << "locking not enabled";
  gDriverState.Flags.LockingEnabled = 1;
  EXPECT_EQ(Validate(DefaultsImage(changed, kDefaultsImageSize)), EFI_ACCESS_DENIED);
  // A locked variable may be in the new image as long as its value is the same.
  EXPECT_EQ(Validate(DefaultsImage(CurrentDefaults(), kDefaultsImageSize)), EFI_SUCCESS) << "unchanged";

  std::vector<DefaultVariable> vendor = CurrentDefaults();
  Find(vendor, u"Vendor").data[0] ^= 0x01;
  EXPECT_EQ(Validate(DefaultsImage(vendor, kDefaultsImageSize)), EFI_SUCCESS) << "not locked";

  // A longer locked PlatformLang is compared over its current size.
  std::vector<DefaultVariable> longer = CurrentDefaults();
  // The first 6 of the 12 bytes are the current "en-US" and NUL, so the comparison finds no
  // change. With ';' in place of the inner NUL the sixth byte would differ.
  Find(longer, u"PlatformLang").data = Text(std::string("en-US\0fr-FR", 12));
  EXPECT_EQ(Validate(DefaultsImage(longer, kDefaultsImageSize + 6)), EFI_SUCCESS);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(ValidateDefaultsTest, ShorterLockedValueHasChangedWhateverTheScratchHolds) {
  InstallCurrent(DefaultsImage(CurrentDefaults(), kDefaultsImageSize));
  LockListBuilder list;
  list.Add(u"PlatformLang", kGlobalVariableGuid).Install();
  gDriverState.Flags.LockingEnabled = 1;
  // Every byte of the scratch slots repeats the current value, so that bytes past a shorter new
  // value would look unchanged.
  const std::string current("en-US\0", 6);
  // The pattern starts anew at each slot, so bytes 4 and 5 already hold the 'S' and the NUL that
  // the new value lacks. A comparison over 6 bytes that ignored the new length would then find
  // them equal.
  for (size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = static_cast<uint8_t>(current[(i % kScratchSlot) % 6]);
  std::vector<DefaultVariable> shorter = CurrentDefaults();
  // 4 bytes instead of 6, with the image 2 smaller: the size rule is met, which leaves the lock as
  // the only reason to refuse.
  Find(shorter, u"PlatformLang").data = Text(std::string("en-U", 4));
  EXPECT_EQ(Validate(DefaultsImage(shorter, kDefaultsImageSize - 2)), EFI_ACCESS_DENIED);
}

TEST_F(ValidateDefaultsTest, NoCurrentDefaults) {
  const ByteVec image = DefaultsImage(CurrentDefaults(), kDefaultsImageSize);
  // Has to run before InstallCurrent, while the table is still empty.
  EXPECT_EQ(Validate(image), EFI_NOT_FOUND) << "no non-volatile store";
  InstallCurrent(image);
  // The store now exists but has no variable of that name, and StdDefaults is not used in its
  // place.
  EXPECT_EQ(Validate(image, u"MfgDefaults"), EFI_NOT_FOUND);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(ValidateDefaultsTest, ScratchSpaceMissing) {
  const ByteVec image = DefaultsImage(CurrentDefaults(), kDefaultsImageSize);
  InstallCurrent(image);
  // Takes one of the three slots; the check needs more than the two left.
  void* taken = TakeScratch(16);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(Validate(image), EFI_OUT_OF_RESOURCES) << "only two slots left";
  EXPECT_EQ(ScratchSlotsInUse(), 1u) << "the two it took are back";
  ReleaseScratch(taken);
  // All slots are free again, so this failure comes from the size, one byte above what a slot
  // holds.
  EXPECT_EQ(Validate(ByteVec(kScratchSlot + 1, 0xFF)), EFI_OUT_OF_RESOURCES) << "larger than a slot";
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
  // Without a block there are no slots, which is reported like a full pool and not followed as a
  // null pointer.
  gDriverState.StoreTable.ScratchBlock = nullptr;
  EXPECT_EQ(Validate(image), EFI_OUT_OF_RESOURCES) << "no pool";
}

TEST_F(ValidateDefaultsTest, ImagesWithoutVariables) {
  InstallCurrent(DefaultsImage(CurrentDefaults(), kDefaultsImageSize));
  EXPECT_EQ(Validate(ByteVec()), EFI_ACCESS_DENIED) << "empty";
  // Too short for a complete record header, so the reader must stop without going past the fifth
  // byte.
  EXPECT_EQ(Validate(Bytes("4E56415213")), EFI_ACCESS_DENIED) << "five bytes, half a header";
  // The zeros contain no variable, and the size is 4 more than the current image, with no
  // PlatformLang to account for it.
  ByteVec garbage(kDefaultsImageSize + 4, 0x00);
  EXPECT_EQ(Validate(garbage), EFI_ACCESS_DENIED);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

}  // namespace
}  // namespace nvram_test
