// The classes of authenticated writes: which names and vendor GUIDs are key data.
#include "secureboot/auth_request.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/well_known_guids.h"

namespace nvram_test {
namespace {

// Matches neither of the two GUIDs the key variables use, so a row with it shows what the name
// alone decides.
const EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ClassifyAuthRequest, NamesAndGuids) {
  struct Case {
    std::u16string name;
    const EFI_GUID* guid;
    AUTH_REQUEST_CLASS expected;
  };
  // Pairs accepted names with near misses. Under the image security database GUID the name does
  // not matter, not even PK. PK, KEK and OsRecoveryOrder need the exact name and the global GUID.
  // OsRecovery with exactly four upper-case hex digits counts under either vendor: 09AF passes,
  // while abcd, 000G, three digits or five digits are private.
  const Case cases[] = {
      {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, AUTH_REQUEST_DATABASE},
      {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, AUTH_REQUEST_DATABASE},
      {u"AnyName", &EFI_IMAGE_SECURITY_DATABASE_GUID, AUTH_REQUEST_DATABASE},
      {u"PK", &EFI_IMAGE_SECURITY_DATABASE_GUID, AUTH_REQUEST_DATABASE},
      {u"PK", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_PK},
      {u"KEK", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_KEK},
      {u"PK", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"PKx", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_PRIVATE},
      {u"P", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_PRIVATE},
      {u"KEKDefault", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_PRIVATE},
      {u"OsRecoveryOrder", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_OS_RECOVERY},
      {u"OsRecoveryOrder", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"OsRecovery0000", &kVendor, AUTH_REQUEST_OS_RECOVERY},
      {u"OsRecoveryABCF", &EFI_GLOBAL_VARIABLE, AUTH_REQUEST_OS_RECOVERY},
      {u"OsRecovery09AF", &kVendor, AUTH_REQUEST_OS_RECOVERY},
      {u"OsRecoveryabcd", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"OsRecovery000G", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"OsRecovery000", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"OsRecovery00000", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"OsRecovery", &kVendor, AUTH_REQUEST_PRIVATE},
      {u"MyVariable", &kVendor, AUTH_REQUEST_PRIVATE},
  };
  for (const Case& c : cases) {
    // Names the failing row. The names are plain ASCII, so narrowing them loses nothing.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    AUTH_REQUEST_CLASS actual = ClassifyAuthRequest(c.name.c_str(), c.guid);
    EXPECT_EQ(actual, c.expected);
    // Every class except private must count as a key class, so each row checks both functions.
    EXPECT_EQ(IsKeyClass(actual), c.expected != AUTH_REQUEST_PRIVATE);
  }
}

}  // namespace
}  // namespace nvram_test
