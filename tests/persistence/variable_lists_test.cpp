// The keep lists of the purge, the reset to defaults and the outside flash change: each row
// through the lookup, the GUID values, and the matching of names with the "*" row.
#include "persistence/variable_lists.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/well_known_guids.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

// Pins the driver's GUID constants and the answers of its variable list lookups. One test turns
// the binary constants into text and compares them with literals. The membership table goes the
// other way: its GUID texts are parsed and passed, with a name, to the two named predicates and to
// the general lookup over PRESERVED_VARIABLES. A last test covers null arguments and a list
// without rows. The tests share no changing state, so their order does not matter.
constexpr const char* kGlobal = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr const char* kImageSecurity = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char* kSetup = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
constexpr const char* kQuorin = "C811FA38-42C8-4579-A9BB-60E94EDDFB34";
constexpr const char* kDriver = "01368881-C4AD-4B1D-B631-D57A8EC8DB6B";

TEST(WellKnownGuids, Values) {
  struct Case {
    const EFI_GUID* guid;
    const char* text;
  };
  const Case cases[] = {
      {&EFI_GLOBAL_VARIABLE, kGlobal},
      {&EFI_IMAGE_SECURITY_DATABASE_GUID, kImageSecurity},
      {&EFI_HARDWARE_ERROR_VARIABLE, "414E6BDD-E47B-47CC-B244-BB61020CF516"},
      {&SECURE_BOOT_SETUP_GUID, "7B59104A-C00D-4158-87FF-F04D6396A915"},
      {&DEPLOYMENT_MODE_NV_GUID, "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6"},
      {&VENDOR_KEYS_NV_GUID, "550E42E1-B6FA-4E99-BBD9-1A901F001D7A"},
      {&DMI_ARRAY_GUID, "4B3082A3-80C6-4D7E-9CD0-583917265DF1"},
      {&SETUP_VARIABLE_GUID, kSetup},
      {&DRIVER_VARIABLE_GUID, kDriver},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatGuid(*c.guid), c.text);
  // Both constants must hold the same GUID, because a variable is found by GUID as well as by
  // name.
  EXPECT_TRUE(SameGuid(EFI_GLOBAL_VARIABLE, kGlobalVariableGuid));
}

// One question to the lookups with both expected answers, which are independent: KEK under kGlobal
// is in both groups, dbx is just preserved, kek is just essential and Setup is in neither.
struct MembershipCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and made of
  // characters GoogleTest accepts there.
  const char* label;
  const char16_t* name;
  const char* guid;
  bool preserved;
  // In the rows below this follows the GUID alone: it is true under kGlobal and kDriver whatever
  // the name, so "Con" is essential without being preserved.
  bool essential;
};

// Parameterised tests print a case by its label.
void PrintTo(const MembershipCase& c, std::ostream* os) { *os << c.label; }

class VariableListMembership : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(VariableListMembership, MatchesNameAndGuid) {
  const MembershipCase& c = GetParam();
  const EFI_GUID guid = ParseGuid(c.guid);
  EXPECT_EQ(IsPreservedVariable(c.name, &guid), c.preserved);
  EXPECT_EQ(IsEssentialVariable(c.name, &guid), c.essential);
  // Asking the table directly as well keeps IsPreservedVariable and PRESERVED_VARIABLES from
  // drifting apart.
  EXPECT_EQ(IsVariableInList(PRESERVED_VARIABLES, c.name, &guid), c.preserved);
}

// Under a "*" row the GUID alone decides, so dbx and NotADatabase both match. A named row needs
// the whole name in the same case: KEKDefault, kek and Con all miss under kGlobal. The star is a
// wildcard in the list, not in the question, so asking for "*" under an unlisted GUID finds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariableListMembership,
    ::testing::Values(
        MembershipCase{"StarRowTakesEveryName", u"dbx", kImageSecurity, true, false},
        MembershipCase{"StarRowTakesAnyOtherName", u"NotADatabase", kImageSecurity, true, false},
        MembershipCase{"NamedRow", u"KEK", kGlobal, true, true},
        MembershipCase{"NameIsCaseSensitive", u"kek", kGlobal, false, true},
        MembershipCase{"WholeNameOnlyLonger", u"KEKDefault", kGlobal, false, true},
        MembershipCase{"WholeNameOnlyShorter", u"Con", kGlobal, false, true},
        MembershipCase{"NamedRowUnderOtherGuid", u"KEK", kSetup, false, false},
        MembershipCase{"LiteralStarUnderUnlistedGuid", u"*", "01234567-89AB-CDEF-0123-456789ABCDEF", false, false},
        MembershipCase{"SetupRows", u"VelkSetupIoInterface", kSetup, true, false},
        MembershipCase{"OtherSetupVariable", u"Setup", kSetup, false, false},
        MembershipCase{"LastRowReached", u"QUORINSetup", kQuorin, true, false},
        MembershipCase{"DriverVariables", u"MonotonicCounter", kDriver, false, true},
        MembershipCase{"DmiArrayStarRow", u"DmiArray", "4B3082A3-80C6-4D7E-9CD0-583917265DF1", true, false},
        // The other rows of the preserved list, each through the lookup.
        MembershipCase{"PlatformKey", u"PK", kGlobal, true, true},
        MembershipCase{"SecureBootSetup", u"SecureBootSetup", "7B59104A-C00D-4158-87FF-F04D6396A915", true, false},
        MembershipCase{"StarRow77FA9ABD", u"Any", "77FA9ABD-0359-4D32-BD60-28F4E78F784B", true, false},
        MembershipCase{"ConIn", u"ConIn", kGlobal, true, true},
        MembershipCase{"ConOut", u"ConOut", kGlobal, true, true},
        MembershipCase{"MemoryOverwriteRequestControl", u"MemoryOverwriteRequestControl",
                       "E20939BE-32D4-41BE-A150-897F85D49829", true, false},
        MembershipCase{"TlsCaCertificate", u"TlsCaCertificate", "FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE", true, false},
        MembershipCase{"NetworkStackVar", u"NetworkStackVar", "D1405D16-7AFC-4695-BB12-41459D3695A2", true, false},
        MembershipCase{"DeploymentModeNv", u"DeploymentModeNv", "97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6", true, false},
        MembershipCase{"VendorKeysNv", u"VendorKeysNv", "550E42E1-B6FA-4E99-BBD9-1A901F001D7A", true, false},
        MembershipCase{"StarRow40549AB1", u"Any", "40549AB1-95A3-49C0-BF45-2EC910AF47D1", true, false},
        MembershipCase{"StarRowAF267761", u"Any", "AF267761-3F9F-4BF1-8624-6B574A78549F", true, false},
        MembershipCase{"StarRow6AAE2279", u"Any", "6AAE2279-B4D8-4CF9-AA2A-3607FDB4CCEE", true, false},
        MembershipCase{"UsbSupport", u"UsbSupport", kSetup, true, false},
        MembershipCase{"NamedRowOnlyUnderItsGuid", u"TlsCaCertificate", kSetup, false, false}),
    [](const ::testing::TestParamInfo<MembershipCase>& info) { return std::string(info.param.label); });

TEST(VariableListMembership, AbsentArgumentsMatchNothing) {
  // The list is passed without a count, so a row of two nulls marks its end; here the search has
  // to stop at the first row.
  const VARIABLE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
  // KEK under the global GUID is a preserved row, so in the next three calls the single null
  // argument is what turns the answer to false.
  EXPECT_FALSE(IsVariableInList(nullptr, u"KEK", &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(IsVariableInList(PRESERVED_VARIABLES, nullptr, &EFI_GLOBAL_VARIABLE));
  EXPECT_FALSE(IsVariableInList(PRESERVED_VARIABLES, u"KEK", nullptr));
  EXPECT_FALSE(IsVariableInList(empty, u"KEK", &EFI_GLOBAL_VARIABLE));
}

}  // namespace
}  // namespace nvram_test
