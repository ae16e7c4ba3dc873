// The nvram tool and Secure Boot: nvram secureboot on images in each mode, and writes of AuditMode
// and DeployedMode that move the mode for good, as firmware callers make them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/secure_boot_fixture.h"
#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

class SecureBootToolTest : public NvramToolTest {
 protected:
  JsonValue State() { return JsonReader::Parse(RunOk({"secureboot", kImage, "--json"}).out); }
  std::string Mode() { return State().At("mode").Ascii(); }
  // A PK enrolment as efitools writes it for Setup mode: a time-based descriptor without a
  // signature in front of the platform key's signature list.
  void EnrollPk() {
    WriteBytes(Path("PK.auth"), Concat({AuthDescriptor(100), PkPayload()}));
    RunOk({"set", kImage, "PK", "--guid", "global", "--attributes", "NV,BS,RT,TA", "--file", "PK.auth"});
  }
};

TEST_F(SecureBootToolTest, AFreshImageIsInSetupMode) {
  Create();
  JsonValue s = State();
  EXPECT_EQ(s.At("mode").Ascii(), "Setup");
  EXPECT_EQ(s.At("stored_mode").type, JsonValue::Type::Null);
  EXPECT_FALSE(s.At("pk_enrolled").boolean);
  EXPECT_EQ(s.At("published").At("SetupMode").number, 1);
  EXPECT_EQ(s.At("published").At("SecureBoot").number, 0);
  EXPECT_EQ(s.At("published").At("VendorKeys").number, 1);
  EXPECT_EQ(s.At("secure_boot_setup").At("record").Ascii(), "00010000040404");
  EXPECT_EQ(s.At("keys").At("PK").type, JsonValue::Type::Null);
  ToolResult text = RunOk({"secureboot", kImage});
  EXPECT_TRUE(Contains(text.out, "mode: Setup (no DeploymentModeNv stored)")) << text.out;
  EXPECT_TRUE(Contains(text.out, "SecureBootSetup: 00010000040404 (built-in values, none stored)")) << text.out;
}

TEST_F(SecureBootToolTest, PkAuditAndDeployedModeThroughSet) {
  Create();
  EnrollPk();
  JsonValue s = State();
  EXPECT_EQ(s.At("mode").Ascii(), "User");
  EXPECT_EQ(s.At("stored_mode").number, 0);
  EXPECT_TRUE(s.At("pk_enrolled").boolean);
  const JsonValue& pk = s.At("keys").At("PK");
  EXPECT_EQ(pk.At("lists").number, 1);
  EXPECT_EQ(pk.At("signatures").number, 1);
  EXPECT_EQ(pk.At("by_type").At("X509").number, 1);
  ASSERT_EQ(pk.At("subjects").array.size(), 1u);
  EXPECT_EQ(pk.At("subjects").array[0].Ascii(), "CN=Test PK");
  ToolResult text = RunOk({"secureboot", kImage});
  EXPECT_TRUE(Contains(text.out, "  subject CN=Test PK")) << text.out;

  // DeployedMode = 1 from User mode: the mode lasts in DeploymentModeNv.
  RunOk({"set", kImage, "DeployedMode", "--guid", "global", "--hex", "01"});
  EXPECT_EQ(Mode(), "Deployed");
  EXPECT_EQ(State().At("published").At("DeployedMode").number, 1);

  // Locked in Deployed mode: refused with its status, the image untouched.
  ByteVec before = Image();
  ToolResult refused = Run({"set", kImage, "AuditMode", "--guid", "global", "--hex", "01"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "EFI_WRITE_PROTECTED")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "the Secure Boot mode locks it")) << refused.err;
  EXPECT_EQ(Image(), before);
}

TEST_F(SecureBootToolTest, AuditModeFromUserDeletesPk) {
  Create();
  EnrollPk();
  RunOk({"set", kImage, "AuditMode", "--guid", "global", "--hex", "01"});
  JsonValue s = State();
  EXPECT_EQ(s.At("mode").Ascii(), "Audit");
  EXPECT_EQ(s.At("stored_mode").number, 2);
  EXPECT_FALSE(s.At("pk_enrolled").boolean);
  EXPECT_EQ(s.At("keys").At("PK").type, JsonValue::Type::Null);
  EXPECT_EQ(s.At("published").At("AuditMode").number, 1);
  EXPECT_EQ(s.At("published").At("SetupMode").number, 1);
}

TEST_F(SecureBootToolTest, ModeWritesTakeOneByteAndOtherVolatileWritesStayRefused) {
  Create();
  ByteVec before = Image();
  EXPECT_EQ(Run({"set", kImage, "AuditMode", "--guid", "global", "--hex", "0101"}).exitCode, 2);
  EXPECT_EQ(Run({"set", kImage, "AuditMode", "--guid", "global", "--hex", "02"}).exitCode, 1);
  EXPECT_EQ(Run({"set", kImage, "BootOrder", "--guid", "global", "--hex", "0100", "--attributes", "BS,RT"}).exitCode,
            2);
  EXPECT_EQ(Run({"set", kImage, "SetupMode", "--guid", "global", "--hex", "00", "--attributes", "BS,RT"}).exitCode,
            2);
  EXPECT_EQ(Image(), before);
  // AuditMode = 0 in Setup mode is already so: accepted, nothing moves.
  RunOk({"set", kImage, "AuditMode", "--guid", "global", "--hex", "00"});
  EXPECT_EQ(Mode(), "Setup");
}

}  // namespace
}  // namespace nvram_test
