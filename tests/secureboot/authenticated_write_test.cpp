// Authenticated writes through the published SetVariable of a booted driver, with keys and
// updates made by the real tools (openssl, efitools, sbsigntool) and the signature service
// stand-in: the key hierarchy from Setup mode on, replays, tampering, appends, PK replacement and
// deletion, Audit and Deployed mode, the key override, private variables bound to their signer,
// and count-based variables signed with RSA-2048.
#include "secureboot/authenticated_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "support/auth_files.h"
#include "support/boot_fixture.h"
#include "support/key_set.h"

namespace nvram_test {
namespace {

using Bytes = std::vector<uint8_t>;

class AuthenticatedWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new KeySet({"PK", "PK2", "KEK", "KEK2", "DB", "DB2", "Stranger"}); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  const KeySet& keys() const { return *keys_; }

  EFI_STATUS Set(Boot& boot, const std::u16string& name, const Bytes& auth, UINT32 attributes = kAuthNvBsRt) {
    return boot.Set(name, KeyGuid(name), attributes, auth);
  }
  Bytes Value(Boot& boot, const std::u16string& name, EFI_STATUS* status = nullptr) {
    Bytes value;
    EFI_STATUS st = boot.Get(name, KeyGuid(name), &value);
    if (status != nullptr) *status = st;
    return value;
  }
  uint8_t Byte(Boot& boot, const std::u16string& name) {
    Bytes value;
    return boot.Get(name, EFI_GLOBAL_VARIABLE, &value) == EFI_SUCCESS && value.size() == 1 ? value[0] : 0xEE;
  }
  static Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Boots, enrols PK (Setup mode: no signature needed, but a well-formed descriptor), KEK signed
  // by PK and db signed by KEK, at times on 2026-06-01.
  void EnrollHierarchy(Boot& boot) {
    ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK", "PK", "2026-06-01 10:00:00")), EFI_SUCCESS);
    ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:01")), EFI_SUCCESS);
    ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:02")), EFI_SUCCESS);
  }

  static KeySet* keys_;
};

KeySet* AuthenticatedWriteTest::keys_ = nullptr;

TEST_F(AuthenticatedWriteTest, KeyHierarchyFromSetupModeOn) {
  Bytes flash;
  {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EXPECT_EQ(Byte(boot, u"SetupMode"), 1);

  // PK in Setup mode: the mode becomes User.
  ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK", "PK", "2026-06-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"PK"), keys().Esl("PK"));
  EXPECT_EQ(Byte(boot, u"SetupMode"), 0);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);

  // KEK: signed by PK passes, signed by itself or a stranger does not.
  EXPECT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "KEK", "2026-06-01 10:00:01")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "Stranger", "2026-06-01 10:00:01")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Value(boot, u"KEK"), Bytes{});
  ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:01")), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"KEK"), keys().Esl("KEK"));

  // db and dbx: signed by KEK; PK may sign them too; an unenrolled signer may not.
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:02")), EFI_SUCCESS);
  ASSERT_EQ(Set(boot, u"dbx", keys().Enroll("dbx", "Stranger", "KEK", "2026-06-01 10:00:02")), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"dbx"), keys().Esl("Stranger"));
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "Stranger", "2026-06-01 10:00:03")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "DB", "2026-06-01 10:00:03")), EFI_SECURITY_VIOLATION)
      << "a db certificate does not sign db updates";
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB"));
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "PK", "2026-06-01 10:00:04")), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB2"));

  flash = boot.device().Frozen();
  }
  // What was written survives a boot; the stored time still refuses older updates.
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);
  EXPECT_EQ(Set(next, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:03")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(next, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:05")), EFI_SUCCESS);
}

TEST_F(AuthenticatedWriteTest, ReplaysAndTamperingAreRefused) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EnrollHierarchy(boot);
  Bytes update = keys().Enroll("db", "DB2", "KEK", "2026-06-02 00:00:00");
  Bytes flash = boot.device().Frozen();

  AuthFile parts = AuthFile::Split(update);
  Bytes tamperedPayload = update;
  tamperedPayload[update.size() - 10] ^= 0x01;  // inside the certificate of the list
  Bytes tamperedTime = update;
  tamperedTime[6] ^= 0x01;  // the second of the timestamp
  Bytes tamperedSignature = update;
  tamperedSignature[16 + (update[16] | update[17] << 8) - 20] ^= 0x01;  // the RSA signature's end
  Bytes otherAttributes = update;
  struct Case {
    const char* name;
    Bytes data;
    UINT32 attributes;
  };
  const Case cases[] = {
      {"payload changed", tamperedPayload, kAuthNvBsRt},
      {"timestamp changed", tamperedTime, kAuthNvBsRt},
      {"signature changed", tamperedSignature, kAuthNvBsRt},
      {"signed for a replacement, sent as an append", update, kAuthAppend},
      {"payload cut off", AuthFile::Compose(parts.timestamp, parts.signedData, {}), kAuthNvBsRt},
      {"signature of another update", AuthFile::Compose(parts.timestamp,
                                                        AuthFile::Split(keys().Enroll("db", "DB", "KEK",
                                                                                      "2026-06-02 00:00:00"))
                                                            .signedData,
                                                        parts.payload),
       kAuthNvBsRt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(boot, u"db", c.data, c.attributes), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(boot.device().Frozen(), flash) << "nothing written";
  }
  ASSERT_EQ(Set(boot, u"db", update), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB2"));
  flash = boot.device().Frozen();
  // The same update again, and another one with the same time.
  EXPECT_EQ(Set(boot, u"db", update), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-02 00:00:00")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 23:59:59")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(boot.device().Frozen(), flash);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB2"));
}

TEST_F(AuthenticatedWriteTest, AppendsAddNewSignaturesAndMoveTheTimeOnly) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EnrollHierarchy(boot);
  // A newer append adds the list.
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "KEK", "2026-06-03 00:00:00", true), kAuthAppend), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), Cat(keys().Esl("DB"), keys().Esl("DB2")));
  // An older append is accepted and keeps the stored time: a replacement between the two is
  // still refused.
  ASSERT_TRUE(keys().ws().Sh("cat Stranger.esl > more.esl"));
  ASSERT_EQ(Set(boot, u"db", keys().Update("db", "more.esl", "KEK", "2026-06-01 12:00:00", true), kAuthAppend),
            EFI_SUCCESS);
  Bytes three = Cat(Cat(keys().Esl("DB"), keys().Esl("DB2")), keys().Esl("Stranger"));
  EXPECT_EQ(Value(boot, u"db"), three);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-02 00:00:00")), EFI_SECURITY_VIOLATION);

  // An append that only repeats stored signatures (owner GUIDs not compared) and is newer stores
  // the new time and nothing else.
  ASSERT_TRUE(keys().ws().Sh("cat DB.esl DB2.esl > repeat.esl"));
  Bytes before = boot.device().Frozen();
  ASSERT_EQ(Set(boot, u"db", keys().Update("db", "repeat.esl", "KEK", "2026-06-04 00:00:00", true), kAuthAppend),
            EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), three);
  EXPECT_NE(boot.device().Frozen(), before) << "the newer time is stored";
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-03 12:00:00")), EFI_SECURITY_VIOLATION);
  // The same with a time that does not move: success, nothing written.
  before = boot.device().Frozen();
  ASSERT_EQ(Set(boot, u"db", keys().Update("db", "repeat.esl", "KEK", "2026-06-04 00:00:00", true), kAuthAppend),
            EFI_SUCCESS);
  EXPECT_EQ(boot.device().Frozen(), before);
  // An append by a stranger is refused like any other write.
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "PK2", "Stranger", "2026-06-05 00:00:00", true), kAuthAppend),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Value(boot, u"db"), three);
}

TEST_F(AuthenticatedWriteTest, PkReplacedThenDeletedReturnsToSetupMode) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EnrollHierarchy(boot);
  // PK2 replaces PK, signed by PK; from then on PK no longer signs KEK updates.
  EXPECT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK2", "PK2", "2026-06-02 00:00:00")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK2", "PK", "2026-06-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"PK"), keys().Esl("PK2"));
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);
  EXPECT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK2", "PK", "2026-06-02 00:00:01")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK2", "PK2", "2026-06-02 00:00:01")), EFI_SUCCESS);
  // The old KEK no longer signs db updates, the new one does.
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "KEK", "2026-06-02 00:00:02")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "KEK2", "2026-06-02 00:00:02")), EFI_SUCCESS);

  // Deleting PK needs PK2's signature; then the mode is Setup and key writes need none.
  EXPECT_EQ(Set(boot, u"PK", keys().Deletion("PK", "PK", "2026-06-03 00:00:00")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);
  ASSERT_EQ(Set(boot, u"PK", keys().Deletion("PK", "PK2", "2026-06-03 00:00:00")), EFI_SUCCESS);
  EFI_STATUS st;
  Value(boot, u"PK", &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_SETUP);
  EXPECT_EQ(Byte(boot, u"SetupMode"), 1);
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "Stranger", "2026-06-03 00:00:01")), EFI_SUCCESS);
  // Still a time-ordered variable: an older update is refused in Setup mode too.
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB2", "Stranger", "2026-06-03 00:00:00")), EFI_SECURITY_VIOLATION);
  // Key data must still be signature lists.
  ASSERT_TRUE(keys().ws().Sh("head -c 100 /dev/zero > junk.esl"));
  EXPECT_NE(Set(boot, u"db", keys().Update("db", "junk.esl", "PK", "2026-06-03 00:00:02")), EFI_SUCCESS);
}

TEST_F(AuthenticatedWriteTest, AuditAndDeployedModesWithSignedPk) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  // Setup to Audit, then PK enrolled in Audit: Deployed.
  ASSERT_EQ(boot.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x06, {1}), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_AUDIT);
  ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK", "PK", "2026-06-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_DEPLOYED);
  EXPECT_EQ(Byte(boot, u"DeployedMode"), 1);
  EXPECT_EQ(Byte(boot, u"AuditMode"), 0);
  // In Deployed mode the keys are still governed by PK.
  EXPECT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "Stranger", "2026-06-01 10:00:01")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:01")), EFI_SUCCESS);
  // Deleting PK in Deployed mode, signed: Setup.
  ASSERT_EQ(Set(boot, u"PK", keys().Deletion("PK", "PK", "2026-06-01 10:00:02")), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_SETUP);
  EXPECT_EQ(Byte(boot, u"DeployedMode"), 0);
  // User to Deployed and back needs the override; User to Audit deletes PK without a signature.
  ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK", "PK", "2026-06-01 10:00:03")), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);
  ASSERT_EQ(boot.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, 0x06, {1}), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_AUDIT);
  EFI_STATUS st;
  Value(boot, u"PK", &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
}

TEST_F(AuthenticatedWriteTest, KeyOverrideWithSystemAccess) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EnrollHierarchy(boot);
  EXPECT_EQ(Byte(boot, u"VendorKeys"), 1);
  Bytes strangerDb = keys().Enroll("db", "DB2", "Stranger", "2026-06-02 00:00:00");
  // SystemAccess as an OS would write it (runtime access) grants nothing.
  ASSERT_EQ(boot.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0x06, {0}), EFI_SUCCESS);
  EXPECT_EQ(Set(boot, u"db", strangerDb), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(boot.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0, {}), EFI_SUCCESS);
  // Granted by the setup: no signature is checked, the timestamp and the lists still are.
  ASSERT_EQ(boot.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}), EFI_SUCCESS);
  ASSERT_EQ(Set(boot, u"db", strangerDb), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB2"));
  EXPECT_EQ(Byte(boot, u"VendorKeys"), 0);
  EXPECT_EQ(Set(boot, u"db", strangerDb), EFI_SECURITY_VIOLATION) << "a replay even under the override";
  // An unsigned, empty update deletes a key variable under the override whatever its time.
  ASSERT_EQ(Set(boot, u"KEK", keys().Deletion("KEK", "Stranger", "2020-01-01 00:00:00")), EFI_SUCCESS);
  EFI_STATUS st;
  Value(boot, u"KEK", &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  // After ExitBootServices the override never holds.
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "Stranger", "2026-06-03 00:00:00")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "PK", "2026-06-03 00:00:00")), EFI_SUCCESS);
}

TEST_F(AuthenticatedWriteTest, SbvarsignUpdatesVerify) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  // Times early in the year, as sbvarsign stamps the current time with its month counted from 0
  // (December as 11): its updates carry a time about a month in the past.
  ASSERT_EQ(Set(boot, u"PK", keys().Enroll("PK", "PK", "PK", "2026-01-01 00:00:00")), EFI_SUCCESS);
  ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "PK", "2026-01-01 00:00:01")), EFI_SUCCESS);
  const SigningWorkspace& ws = keys().ws();
  ASSERT_TRUE(ws.Sh("sbvarsign --key KEK.key --cert KEK.crt --attr "
                    "NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS "
                    "--output db.sbvarsign db DB.esl && "
                    "sbvarsign --key Stranger.key --cert Stranger.crt --attr "
                    "NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS "
                    "--output db.stranger db DB2.esl"));
  Bytes signedByKek = ws.Bytes("db.sbvarsign");
  EXPECT_EQ(Set(boot, u"db", ws.Bytes("db.stranger")), EFI_SECURITY_VIOLATION);
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  if (utc.tm_mon == 0) {
    // In January the month field is 0: no calendar date, and not the all-zero time either.
    EXPECT_EQ(Set(boot, u"db", signedByKek), EFI_SECURITY_VIOLATION);
    GTEST_SKIP() << "sbvarsign's updates are refused in January (month 0)";
  }
  EXPECT_EQ(signedByKek[2], utc.tm_mon) << "the month sbvarsign writes";
  ASSERT_EQ(Set(boot, u"db", signedByKek), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB"));
  // Without --attr it signs for every attribute, APPEND_WRITE included: the write must say so.
  ASSERT_TRUE(ws.Sh("sleep 1 && sbvarsign --key KEK.key --cert KEK.crt --output db.all db DB2.esl"));
  Bytes all = ws.Bytes("db.all");
  EXPECT_EQ(Set(boot, u"db", all), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"db", all, kAuthAppend), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), Cat(keys().Esl("DB"), keys().Esl("DB2")));
}

// A private time-based variable, signed with sbvarsign and with openssl over the same stream:
// the first signer binds it.
TEST_F(AuthenticatedWriteTest, PrivateVariableIsBoundToItsFirstSigner) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  const EFI_GUID vendor = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
  const std::string guidText = "12345678-1234-5678-9abc-def012345678";
  const SigningWorkspace& ws = keys().ws();
  ASSERT_TRUE(ws.Sh("printf 'first value' > first.bin && sbvarsign --key DB.key --cert DB.crt --guid " + guidText +
                    " --attr NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS "
                    "--output private.auth MyPrivate first.bin"));
  Bytes first = ws.Bytes("private.auth");
  ASSERT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, first), EFI_SUCCESS);
  Bytes value;
  ASSERT_EQ(boot.Get(u"MyPrivate", vendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({'f', 'i', 'r', 's', 't', ' ', 'v', 'a', 'l', 'u', 'e'}));

  // Later updates, a day after sbvarsign's stamp, signed by openssl smime over the signed stream.
  AuthFile parts = AuthFile::Split(first);
  auto update = [&](const std::string& signer, const Bytes& payload, int days) {
    Bytes stamp = parts.timestamp;
    stamp[3] = static_cast<uint8_t>(stamp[3] < 27 ? stamp[3] + days : stamp[3]);
    if (parts.timestamp[3] >= 27) stamp[2] = static_cast<uint8_t>(stamp[2] + 1), stamp[3] = static_cast<uint8_t>(days);
    ws.Write("content.bin", SignedContent(u"MyPrivate", vendor, kAuthNvBsRt, stamp, payload));
    EXPECT_TRUE(ws.Sh("openssl smime -sign -binary -noattr -md sha256 -in content.bin -signer " + signer +
                      ".crt -inkey " + signer + ".key -outform DER -out content.p7"));
    return AuthFile::Compose(stamp, ws.Bytes("content.p7"), payload);
  };
  EXPECT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("Stranger", {'x'}, 1)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(boot.Get(u"MyPrivate", vendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value.size(), 11u);
  ASSERT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("DB", {'y'}, 1)), EFI_SUCCESS);
  ASSERT_EQ(boot.Get(u"MyPrivate", vendor, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes({'y'}));
  // A second certificate of DB's key is the same signer.
  ASSERT_TRUE(ws.Sh("openssl req -x509 -new -key DB.key -subj /CN=DB-renewed -days 99 -out DBr.crt && cp DB.key DBr.key"));
  ASSERT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("DBr", {'z'}, 2)), EFI_SUCCESS);
  // A signed deletion by another signer is refused; by the bound one it deletes.
  EXPECT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("Stranger", {}, 3)), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("DB", {}, 3)), EFI_SUCCESS);
  EXPECT_EQ(boot.Get(u"MyPrivate", vendor, &value), EFI_NOT_FOUND);
  // Written as a plain variable over an authenticated one: refused.
  ASSERT_EQ(boot.Set(u"MyPrivate", vendor, kAuthNvBsRt, update("Stranger", {'n'}, 4)), EFI_SUCCESS)
      << "a new variable takes its first signer";
  EXPECT_EQ(boot.Set(u"MyPrivate", vendor, 0x07, {'p'}), EFI_SECURITY_VIOLATION);
}

TEST_F(AuthenticatedWriteTest, ServiceAbsentLocatedLaterAndConvertedAtTheAddressChange) {
  BootOptions options;
  options.signature_service = false;
  Boot boot(std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF), options);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  Bytes pk = keys().Enroll("PK", "PK", "PK", "2026-06-01 10:00:00");
  EXPECT_EQ(Set(boot, u"PK", pk), EFI_UNSUPPORTED);
  EXPECT_EQ(boot.Set(u"Plain", kVendorGuidA, 0x07, {1}), EFI_SUCCESS) << "other writes go on";
  boot.InstallSignatureService();
  ASSERT_EQ(Set(boot, u"PK", pk), EFI_SUCCESS);
  ASSERT_EQ(Set(boot, u"KEK", keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:01")), EFI_SUCCESS);
  SIGNATURE_SERVICE_PROTOCOL* physical = gSecureBootState.SignatureService;
  ASSERT_EQ(physical, boot.signatures().Protocol());
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.SignatureService, VirtualOf(physical));
  // At runtime, through the moved table: a signed append of db, a stranger's refused.
  EXPECT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "Stranger", "2026-06-01 10:00:02", true), kAuthAppend),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:02", true), kAuthAppend), EFI_SUCCESS);
  EXPECT_EQ(Value(boot, u"db"), keys().Esl("DB"));
  // A signed PK deletion at runtime still moves the mode, through the converted stores.
  EXPECT_EQ(Set(boot, u"PK", keys().Deletion("PK", "Stranger", "2026-06-01 10:00:03")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(boot, u"PK", keys().Deletion("PK", "PK", "2026-06-01 10:00:03")), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_SETUP);
  EXPECT_EQ(Byte(boot, u"SetupMode"), 1);
}

}  // namespace
}  // namespace nvram_test

namespace nvram_test {
namespace {

// A descriptor without signed data at Year-Month-Day 00:00:Second, with the fields after the
// date as given.
Bytes UnsignedDescriptor(uint16_t year, uint8_t month, uint8_t day, uint8_t second, const Bytes& tail = Bytes(9, 0)) {
  Bytes d = {static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), month, day, 0, 0, second};
  d.insert(d.end(), tail.begin(), tail.end());
  Bytes out = AuthFile::Compose(d, {}, {});
  return out;
}

class DescriptorRuleTest : public AuthenticatedWriteTest {
 protected:
  void SetUp() override {
    boot_ = std::make_unique<Boot>();
    ASSERT_EQ(boot_->Load(), EFI_SUCCESS);  // Setup mode: no signature checked
  }
  EFI_STATUS Write(const Bytes& descriptor, const Bytes& payload, UINT32 attributes = kAuthNvBsRt,
                   const std::u16string& name = u"db") {
    return Set(*boot_, name, Cat(descriptor, payload), attributes);
  }
  std::unique_ptr<Boot> boot_;
};

TEST_F(DescriptorRuleTest, DescriptorAndTimestampRules) {
  Bytes lists = keys().Esl("DB");
  Bytes good = UnsignedDescriptor(2026, 6, 1, 0);
  auto with = [&](size_t offset, uint8_t value) {
    Bytes d = good;
    d[offset] = value;
    return d;
  };
  struct Case {
    const char* name;
    Bytes descriptor;
    UINT32 attributes;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"request shorter than a descriptor", Bytes(good.begin(), good.begin() + 39), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"dwLength below its header", with(16, 23), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"dwLength past the data", with(17, 0x40), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"certificate type 0x0EF0", with(22, 0xF0), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"certificate GUID not PKCS#7", with(24, 0x00), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"Pad1 set", with(7, 1), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"Nanosecond set", with(8, 1), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"TimeZone set", with(12, 1), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"Daylight set", with(14, 1), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"Pad2 set", with(15, 1), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      // sbvarsign's output in January: the month counted from 0.
      {"month 0, as sbvarsign writes January", with(2, 0), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"hour 24", with(4, 24), kAuthNvBsRt, EFI_SECURITY_VIOLATION},
      {"key variable without NON_VOLATILE", good, 0x26, EFI_INVALID_PARAMETER},
      {"AUTHENTICATED_WRITE_ACCESS, refused by the attribute checks", good, 0x17, EFI_INVALID_PARAMETER},
      {"well formed", good, kAuthNvBsRt, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.descriptor, lists, c.attributes), c.expected);
  }
  Bytes value = Value(*boot_, u"db");
  EXPECT_EQ(value, lists) << "the well-formed one only";
}

TEST_F(DescriptorRuleTest, ZeroTimeCreatesOnlyAndAppendsKeepTheStoredTime) {
  Bytes lists = keys().Esl("DB"), more = keys().Esl("DB2");
  Bytes zero = UnsignedDescriptor(0, 0, 0, 0);
  ASSERT_EQ(Write(zero, lists), EFI_SUCCESS) << "an all-zero time creates with time 0";
  EXPECT_EQ(Write(zero, more), EFI_SECURITY_VIOLATION) << "and is not later than the stored 0";
  ASSERT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 5), more), EFI_SUCCESS);
  // An append with an unreadable time, even with its other fields set, counts as 0 and keeps
  // the stored time.
  ASSERT_EQ(Write(UnsignedDescriptor(2026, 0, 1, 0, Bytes(9, 0x11)), keys().Esl("PK"), kAuthAppend), EFI_SUCCESS);
  EXPECT_EQ(Value(*boot_, u"db"), Cat(more, keys().Esl("PK")));
  EXPECT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 5), lists), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 6), lists), EFI_SUCCESS);
  // Stray bytes after the last whole list are kept; a first list that does not fit is refused.
  Bytes stray = Cat(lists, Bytes(10, 0xAB));
  ASSERT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 7), stray), EFI_SUCCESS);
  EXPECT_EQ(Value(*boot_, u"db"), stray);
  EXPECT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 8), Bytes(lists.begin(), lists.end() - 1)), EFI_SECURITY_VIOLATION);
  // A private variable takes any payload; a plain write of it or an unsigned deletion is refused.
  const EFI_GUID vendor = kVendorGuidA;
  ASSERT_EQ(boot_->Set(u"Own", vendor, kAuthNvBsRt, Cat(UnsignedDescriptor(0, 0, 0, 0), {1, 2, 3})),
            EFI_SECURITY_VIOLATION)
      << "a private variable always needs a signature";
  ASSERT_EQ(boot_->Set(u"PK", EFI_GLOBAL_VARIABLE, 0, {}), EFI_NOT_FOUND);
  ASSERT_EQ(boot_->Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0, {}), EFI_SECURITY_VIOLATION)
      << "no descriptor, no deletion";
  EXPECT_NE(boot_->Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x07, more), EFI_SUCCESS)
      << "an authenticated variable written plainly";
  EXPECT_EQ(Value(*boot_, u"db"), stray);
  // The store writer's own call, as the attribute checks would not refuse it.
  AUTH_VARIABLE_INFO info = {};
  const VOID* data = lists.data();
  UINT64 size = lists.size();
  UINT32 attributes = 0x17;
  EXPECT_EQ(ProcessAuthenticatedWrite(u"Own", &vendor, &attributes, &data, &size, nullptr, 0, &info), EFI_UNSUPPORTED);
  attributes = 0x07;
  info.Flags = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  EXPECT_EQ(ProcessAuthenticatedWrite(u"Own", &vendor, &attributes, &data, &size, lists.data(), lists.size(), &info),
            EFI_SECURITY_VIOLATION);
  attributes = 0x07;
  info.Flags = 0;
  EXPECT_EQ(ProcessAuthenticatedWrite(u"Own", &vendor, &attributes, &data, &size, nullptr, 0, &info), EFI_SUCCESS);
  EXPECT_EQ(data, lists.data()) << "a plain write passes unchanged";
}

// PK holding an RSA-2048 key instead of a certificate: KEK updates are verified by the signer's
// key (request 11); a KEK holding an RSA-2048 key is not tried for db updates.
TEST_F(DescriptorRuleTest, Rsa2048KeysInPkAndKek) {
  const SigningWorkspace& ws = keys().ws();
  ASSERT_TRUE(ws.Sh("openssl x509 -in PK.crt -noout -modulus | cut -d= -f2 | xxd -r -p > pk.modulus"));
  Bytes modulus = ws.Bytes("pk.modulus");
  ASSERT_EQ(modulus.size(), 256u);
  Bytes rsaList = {0xE8, 0x66, 0x57, 0x3C, 0x9C, 0x26, 0x34, 0x4E, 0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6};
  uint32_t listSize = 28 + 16 + 256;
  for (uint32_t v : {listSize, 0u, 16u + 256u}) {
    for (int i = 0; i < 4; ++i) rsaList.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  rsaList.insert(rsaList.end(), 16, 0x55);
  rsaList.insert(rsaList.end(), modulus.begin(), modulus.end());
  ASSERT_EQ(Write(UnsignedDescriptor(2026, 6, 1, 0), rsaList, kAuthNvBsRt, u"PK"), EFI_SUCCESS);
  EXPECT_EQ(gSecureBootState.Mode, SECURE_BOOT_MODE_USER);
  EXPECT_EQ(Set(*boot_, u"KEK", keys().Enroll("KEK", "KEK", "Stranger", "2026-06-01 10:00:01")), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Set(*boot_, u"KEK", keys().Update("KEK", "PK.esl", "PK", "2026-06-01 10:00:01")), EFI_SUCCESS);
  ASSERT_EQ(Set(*boot_, u"KEK", Cat(AuthFile::Split(keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:02")).timestamp,
                                    Bytes{})),
            EFI_SECURITY_VIOLATION)
      << "a bare timestamp is no descriptor";
  // KEK now holds PK's certificate; replace it with the RSA-2048 list: db updates signed by PK's
  // key pass through PK (an RSA key), not through that KEK entry.
  ASSERT_EQ(Set(*boot_, u"KEK", Cat(AuthFile::Split(keys().Enroll("KEK", "KEK", "PK", "2026-06-01 10:00:03")).whole,
                                    Bytes{})),
            EFI_SUCCESS);
  EXPECT_EQ(Set(*boot_, u"db", keys().Enroll("db", "DB", "KEK", "2026-06-01 10:00:04")), EFI_SUCCESS);
  EXPECT_EQ(Set(*boot_, u"db", keys().Enroll("db", "DB2", "PK", "2026-06-01 10:00:05")), EFI_SUCCESS);
  EXPECT_EQ(Set(*boot_, u"db", keys().Enroll("db", "DB2", "Stranger", "2026-06-01 10:00:06")), EFI_SECURITY_VIOLATION);
}

}  // namespace
}  // namespace nvram_test
