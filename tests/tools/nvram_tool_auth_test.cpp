// The nvram tool with Secure Boot keys: .auth files of efitools set as efi-updatevar -f sets them
// on a live system, and nvram enroll signing its updates on the fly. A refused update leaves the
// image byte-identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signing_tools.h"
#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// Four self-signed certificates and their signature lists are made once for the suite, and both
// tests sign with them. The first test signs outside the tool with sign-efi-sig-list and passes
// the finished .auth file to set; the second hands certificates and keys to enroll. Each builds
// the chain PK, KEK, db in a new image, then sends updates that must fail and compares the whole
// image with a copy taken before them. Accepted updates of one variable carry rising times, so the
// order of the calls and the time strings have to be changed together.
constexpr char kSecurity[] = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

class NvramToolAuthTest : public NvramToolTest {
 protected:
  // gtest runs this once, before the first test of the suite. Each name leaves three files in the
  // workspace, for PK these are PK.key, PK.crt and PK.esl, and the tests refer to them by those
  // names. A failed command ends the setup at that name, with keys_ already set so that the
  // teardown can still delete it.
  static void SetUpTestSuite() {
    keys_ = new SigningWorkspace;
    for (const char* n : {"PK", "KEK", "DB", "Stranger"}) {
      std::string s = n;
      ASSERT_TRUE(keys_->Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + s + ".key -out " + s +
                            ".crt -subj /CN=" + s + " -days 3650 && cert-to-efi-sig-list " + s + ".crt " + s +
                            ".esl"));
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string Key(const std::string& file) { return keys_->Path(file); }
  // sign-efi-sig-list's update, in the key directory; returns its path.
  static std::string Update(const std::string& var, const std::string& esl, const std::string& signer,
                            const std::string& time, bool append = false) {
    // The serial keeps two updates of one variable by one signer apart: in a first run the replay
    // is db-KEK-3.auth and the mismatched append db-KEK-6.auth. Both exist before either is sent,
    // so a shared name would replace the first with the second.
    std::string out = var + "-" + signer + "-" + std::to_string(serial_++) + ".auth";
    // EXPECT_TRUE is used because an ASSERT cannot return from a function with a result; after a
    // failed signing the path is still returned.
    EXPECT_TRUE(keys_->Sh(std::string("sign-efi-sig-list ") + (append ? "-a " : "") + "-t '" + time + "' -k " + signer +
                          ".key -c " + signer + ".crt " + var + " " + esl + " " + out));
    return keys_->Path(out);
  }
  // This append only adds the tool's option and is independent of Update's, which changes what is
  // signed. A test can therefore send a file signed as a replacement with --append.
  ToolResult SetAuth(const std::string& var, const std::string& guid, const std::string& file, bool append = false) {
    std::vector<std::string> args = {"set", kImage, var, "--guid", guid, "--file", file, "--attributes", "NV,BS,RT,TA"};
    if (append) args.push_back("--append");
    return Run(args);
  }
  // Matches by name alone, whatever the GUID. A missing variable gives an empty string, which
  // fails the comparison with 0x00000027.
  std::string Attributes(const std::string& name) {
    for (const ListedVariable& v : List()) {
      if (v.name == name) return v.attributes;
    }
    return "";
  }

  static SigningWorkspace* keys_;
  static int serial_;
};

SigningWorkspace* NvramToolAuthTest::keys_ = nullptr;
int NvramToolAuthTest::serial_ = 0;

TEST_F(NvramToolAuthTest, SetsAuthFilesAsEfiUpdatevarDoes) {
  Create();
  // The order matters: PK signs itself, and once it is enrolled KEK needs PK's signature and db
  // needs KEK's.
  ASSERT_EQ(SetAuth("PK", kGlobal, Update("PK", "PK.esl", "PK", "2026-06-01 00:00:00")).exitCode, 0);
  ASSERT_EQ(SetAuth("KEK", kGlobal, Update("KEK", "KEK.esl", "PK", "2026-06-01 00:00:01")).exitCode, 0);
  ASSERT_EQ(SetAuth("db", kSecurity, Update("db", "DB.esl", "KEK", "2026-06-01 00:00:02")).exitCode, 0);
  // The stored value is the bare signature list, without the signed header that precedes it in the
  // .auth file.
  EXPECT_EQ(Get(Var("db", kSecurity)), keys_->Bytes("DB.esl"));
  // NV 1, BS 2, RT 4 and TA 0x20 add up to 0x27.
  EXPECT_EQ(Attributes("PK"), "0x00000027");
  ByteVec mode = Get(Var("DeploymentModeNv", "97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6"));
  EXPECT_EQ(mode, ByteVec{0}) << "User mode once PK is enrolled";

  ByteVec before = Image();
  struct Case {
    const char* name;
    std::string file;
    bool append;
  };
  // Each case breaks one condition. The replay repeats the time already stored, and a new time
  // must be later. Stranger is enrolled nowhere, and DB is enrolled only in db, which gives no
  // right to update db. The last has the right signer and a later time, but its signature covers
  // attributes without the append bit.
  const Case refused[] = {
      {"a replay", Update("db", "DB.esl", "KEK", "2026-06-01 00:00:02"), false},
      {"an unenrolled signer", Update("db", "Stranger.esl", "Stranger", "2026-06-02 00:00:00"), false},
      {"a db certificate as signer", Update("db", "Stranger.esl", "DB", "2026-06-02 00:00:00"), false},
      {"a replacement sent as an append", Update("db", "Stranger.esl", "KEK", "2026-06-02 00:00:00"), true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ToolResult r = SetAuth("db", kSecurity, c.file, c.append);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
    EXPECT_EQ(Image(), before) << "the image is byte-identical";
  }
  // Same list, signer and time as the last refused case, now signed with -a too, so it passes and
  // the new list follows the old one.
  ASSERT_EQ(SetAuth("db", kSecurity, Update("db", "Stranger.esl", "KEK", "2026-06-02 00:00:00", true), true).exitCode, 0);
  ByteVec both = keys_->Bytes("DB.esl");
  ByteVec stranger = keys_->Bytes("Stranger.esl");
  both.insert(both.end(), stranger.begin(), stranger.end());
  EXPECT_EQ(Get(Var("db", kSecurity)), both);
}

TEST_F(NvramToolAuthTest, EnrollsAKeySetAndSignsLaterUpdates) {
  Create();
  const std::string hash(64, 'a');
  // No signing key is passed, which works only while the image has no PK.
  ToolResult r = Run({"enroll", kImage, "--pk", Key("PK.crt"), "--kek", Key("KEK.crt"), "--db",
                      Key("DB.crt") + "," + hash, "--dbx", Key("Stranger.crt"), "--time", "2026-06-01 00:00:00"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Get(Var("PK", kGlobal)), keys_->Bytes("PK.esl")) << "as cert-to-efi-sig-list writes it";
  EXPECT_EQ(Get(Var("KEK", kGlobal)), keys_->Bytes("KEK.esl"));
  EXPECT_EQ(Get(Var("dbx", kSecurity)), keys_->Bytes("Stranger.esl"));
  ByteVec db = Get(Var("db", kSecurity));
  ByteVec dbEsl = keys_->Bytes("DB.esl");
  // The hash becomes a second list after the certificate's: 28 bytes of list header, 16 of owner
  // and 32 of hash, 76 in all. Its 64 digits 'a' make the last byte 0xAA.
  ASSERT_EQ(db.size(), dbEsl.size() + 28 + 16 + 32);
  EXPECT_TRUE(std::equal(dbEsl.begin(), dbEsl.end(), db.begin()));
  EXPECT_EQ(db.back(), 0xAA);
  for (const char* name : {"PK", "KEK", "db", "dbx"}) EXPECT_EQ(Attributes(name), "0x00000027") << name;

  // PK is enrolled now: updates need their keys.
  ByteVec before = Image();
  r = Run({"enroll", kImage, "--db", Key("Stranger.crt")});
  EXPECT_EQ(r.exitCode, 2) << "a usage error: no key given";
  EXPECT_TRUE(Contains(r.err, "--kek-key")) << r.err;
  // Key and certificate belong together here, so the tool can sign and the driver is the one to
  // refuse: exit 1, where a command line that cannot be signed gives 2.
  r = Run({"enroll", kImage, "--db", Key("Stranger.crt"), "--kek-key", Key("Stranger.key"), "--kek-cert",
           Key("Stranger.crt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.err, "EFI_SECURITY_VIOLATION")) << r.err;
  r = Run({"enroll", kImage, "--kek", Key("Stranger.crt"), "--pk-key", Key("KEK.key"), "--pk-cert", Key("KEK.crt")});
  EXPECT_EQ(r.exitCode, 1) << "KEK updates are PK's";
  r = Run({"enroll", kImage, "--db", Key("Stranger.crt"), "--kek-key", Key("Stranger.key"), "--kek-cert",
           Key("KEK.crt")});
  EXPECT_EQ(r.exitCode, 2) << "a key that is not the certificate's";
  EXPECT_EQ(Image(), before) << "refusals leave the image byte-identical";

  r = Run({"enroll", kImage, "--db", Key("Stranger.crt"), "--kek-key", Key("KEK.key"), "--kek-cert", Key("KEK.crt"),
           "--time", "2026-06-02 00:00:00"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The size is the sum of both, so enrolling into an existing db adds to it and keeps the earlier
  // entries.
  EXPECT_EQ(Get(Var("db", kSecurity)).size(), db.size() + keys_->Bytes("Stranger.esl").size());
  // PK replaced with PK's own signature, then nothing signed by the old one passes.
  r = Run({"enroll", kImage, "--pk", Key("Stranger.crt"), "--pk-key", Key("PK.key"), "--pk-cert", Key("PK.crt"), "--time",
           "2026-06-03 00:00:00"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The time is later than every earlier one, so only the replaced PK can be the reason for the
  // refusal.
  r = Run({"enroll", kImage, "--kek", Key("DB.crt"), "--pk-key", Key("PK.key"), "--pk-cert", Key("PK.crt"), "--time",
           "2026-06-04 00:00:00"});
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace nvram_test
