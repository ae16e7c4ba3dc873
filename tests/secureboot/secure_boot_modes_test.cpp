// The Secure Boot mode machine driven as callers drive it: key writes and writes of AuditMode and
// DeployedMode through the published SetVariable, each edge of the transition table, the
// refusals, and start-up reconciliation of every stored mode with every state of PK across boots
// from the same flash.
#include "secureboot/secure_boot_modes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "secureboot/mode_variable_hooks.h"
#include "secureboot/secure_boot_guids.h"
#include "services/set_variable.h"
#include "support/boot_fixture.h"
#include "support/secure_boot_fixture.h"

namespace nvram_test {
namespace {

// Brings a driver booted from blank flash (Setup mode) into Mode through the published services.
void Reach(SecureBootCaller& caller, SECURE_BOOT_MODE mode) {
  // The switch starts from Setup mode, so that case has nothing to do. A failed ASSERT_EQ in this
  // helper returns from Reach alone and the calling test runs on, which is why callers usually
  // check the mode again with ExpectMode.
  switch (mode) {
    case SECURE_BOOT_MODE_SETUP:
      break;
    case SECURE_BOOT_MODE_USER:
      ASSERT_EQ(caller.EnrollPk(), EFI_SUCCESS);
      break;
    case SECURE_BOOT_MODE_AUDIT:
      ASSERT_EQ(caller.SetAuditMode(1), EFI_SUCCESS);
      break;
    // Deployed mode takes two edges from Setup: enrolling PK gives User mode, and DeployedMode 1
    // is accepted from there. The order matters, because DeployedMode 1 in Setup mode is refused
    // with EFI_WRITE_PROTECTED.
    case SECURE_BOOT_MODE_DEPLOYED:
      ASSERT_EQ(caller.EnrollPk(), EFI_SUCCESS);
      ASSERT_EQ(caller.SetDeployedMode(1), EFI_SUCCESS);
      break;
  }
  ASSERT_EQ(gDriverState.SecureBoot.Mode, mode);
}

// With nothing stored and no PK, start-up settles on Setup mode, leaves SecureBoot at 0 and
// reports the vendor keys as unmodified, with the value 1 in both the volatile and the
// non-volatile copy.
TEST(SecureBootStartUp, BlankFlashStartsInSetupMode) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  caller.ExpectMode(SECURE_BOOT_MODE_SETUP);
  EXPECT_EQ(caller.Byte(u"SecureBoot"), 0);
  EXPECT_EQ(caller.Byte(u"VendorKeys"), 1);
  EXPECT_EQ(caller.Byte(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), 1);

  // The attribute values are UEFI bit masks: 0x01 non-volatile, 0x02 boot-service access, 0x04
  // runtime access. So 0x06 is a volatile variable readable at runtime, 0x07 the same kept in
  // flash, and 0x03 is kept in flash but hidden from the runtime.
  struct Published {
    std::u16string name;
    const EFI_GUID* guid;
    UINT32 attributes;
  };
  const Published published[] = {
      {u"SetupMode", &EFI_GLOBAL_VARIABLE, 0x06},        {u"AuditMode", &EFI_GLOBAL_VARIABLE, 0x06},
      {u"DeployedMode", &EFI_GLOBAL_VARIABLE, 0x06},     {u"SecureBoot", &EFI_GLOBAL_VARIABLE, 0x06},
      {u"SignatureSupport", &EFI_GLOBAL_VARIABLE, 0x06}, {u"VendorKeys", &EFI_GLOBAL_VARIABLE, 0x06},
      {u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 0x07}, {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, 0x03},
  };
  for (const Published& p : published) {
    // Narrowing each char16_t to char is lossless here because the names are plain ASCII.
    SCOPED_TRACE(std::string(p.name.begin(), p.name.end()));
    // Reset for each variable, so a failed read cannot pass on the attributes of the one before.
    UINT32 attributes = 0;
    EXPECT_EQ(boot.Get(p.name, *p.guid, nullptr, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, p.attributes);
  }

  ByteVec support;
  ASSERT_EQ(boot.Get(u"SignatureSupport", EFI_GLOBAL_VARIABLE, &support), EFI_SUCCESS);
  const char* const expected[] = {
      "3BD2A492-96C0-4079-B420-FCF98EF103ED", "7076876E-80C2-4EE6-AAD2-28B349A6865B",
      "446DBF63-2502-4CDA-BCFA-2465D2B0FE9D", "C1C41626-504C-4092-ACA9-41F936934328",
      "A5C059A1-94E4-4AA7-87B5-AB155C2BF072", "3C5766E8-269C-4E34-AA14-ED776E85B3B6",
      "E2B36190-879B-4A3D-AD8D-F2E7BBA32784", "67F8444F-8743-48F1-A328-1EAAB8736080",
      "452E8CED-DFFF-4B8C-AE01-5118862E682C",
  };
  // Nine GUIDs of 16 bytes make 144. This has to be an ASSERT: the loop below copies up to offset
  // 16 * 8 + 16 = 144 and would read past a shorter buffer.
  ASSERT_EQ(support.size(), 144u);
  for (size_t i = 0; i < 9; ++i) {
    EFI_GUID guid;
    // The GUID is copied out rather than read in place, since a byte buffer promises no alignment
    // for EFI_GUID. The comparison is by position, so the order of the list is checked as well as
    // its content.
    std::memcpy(&guid, support.data() + 16 * i, 16);
    EXPECT_EQ(FormatGuid(guid), expected[i]) << "entry " << i;
  }
}

// One edge of the transition table, taken through the published SetVariable.
struct Edge {
  // The name serves as the trace text. The test brings a fresh driver into the mode in from, calls
  // take for the one write under test, and expects EFI_SUCCESS and the mode in to.
  const char* name;
  SECURE_BOOT_MODE from;
  std::function<EFI_STATUS(SecureBootCaller&)> take;
  SECURE_BOOT_MODE to;
};

// An edge is checked twice: right after the write, and again after a second boot from the flash it
// left. The second check fails if the new mode was published but not stored, or stored in a form
// that start-up reconciles to something else.
TEST(SecureBootTransitions, EveryEdgeThroughTheServicesAndAcrossABoot) {
  const std::vector<Edge> edges = {
      {"Setup to User: PK enrolled", SECURE_BOOT_MODE_SETUP, [](SecureBootCaller& c) { return c.EnrollPk(); },
       SECURE_BOOT_MODE_USER},
      {"User to Setup: PK deleted under the key override", SECURE_BOOT_MODE_USER,
       [](SecureBootCaller& c) {
         // The deletion carries no signature, so with PK enrolled it passes just because the key
         // override is active. The grant is checked with EXPECT so that the lambda can still
         // return the status of the deletion.
         EXPECT_EQ(c.GrantAccess(), EFI_SUCCESS);
         return c.DeletePk();
       },
       SECURE_BOOT_MODE_SETUP},
      {"User to Audit: AuditMode 1 deletes PK", SECURE_BOOT_MODE_USER,
       [](SecureBootCaller& c) { return c.SetAuditMode(1); }, SECURE_BOOT_MODE_AUDIT},
      {"User to Deployed: DeployedMode 1", SECURE_BOOT_MODE_USER,
       [](SecureBootCaller& c) { return c.SetDeployedMode(1); }, SECURE_BOOT_MODE_DEPLOYED},
      {"Setup to Audit: AuditMode 1", SECURE_BOOT_MODE_SETUP, [](SecureBootCaller& c) { return c.SetAuditMode(1); },
       SECURE_BOOT_MODE_AUDIT},
      {"Audit to Deployed: PK enrolled", SECURE_BOOT_MODE_AUDIT, [](SecureBootCaller& c) { return c.EnrollPk(); },
       SECURE_BOOT_MODE_DEPLOYED},
      {"Deployed to User: DeployedMode 0 under the key override", SECURE_BOOT_MODE_DEPLOYED,
       [](SecureBootCaller& c) {
         // Without this grant the same write is refused, as the refusal table below shows. Going
         // up to Deployed mode needs no override, coming back down does.
         EXPECT_EQ(c.GrantAccess(), EFI_SUCCESS);
         return c.SetDeployedMode(0);
       },
       SECURE_BOOT_MODE_USER},
      {"Deployed to Setup: PK deleted under the key override", SECURE_BOOT_MODE_DEPLOYED,
       [](SecureBootCaller& c) {
         EXPECT_EQ(c.GrantAccess(), EFI_SUCCESS);
         return c.DeletePk();
       },
       SECURE_BOOT_MODE_SETUP},
  };
  for (const Edge& edge : edges) {
    SCOPED_TRACE(edge.name);
    std::vector<uint8_t> flash;
    {
      // The block ends the first boot before the second begins. Both work on the global
      // gDriverState, so the two must not overlap, and the flash image is what carries over
      // between them.
      Boot boot;
      ASSERT_EQ(boot.Load(), EFI_SUCCESS);
      SecureBootCaller caller(boot);
      Reach(caller, edge.from);
      caller.ExpectMode(edge.from);
      EXPECT_EQ(edge.take(caller), EFI_SUCCESS);
      caller.ExpectMode(edge.to);
      // The image is taken while the device still exists, after the edge has been checked.
      flash = boot.device().Frozen();
    }
    // SystemAccess is not part of what is carried over, since a grant requires a volatile
    // variable. The second boot therefore has to find the mode from DeploymentModeNv and PK alone.
    Boot next(flash);
    ASSERT_EQ(next.Load(), EFI_SUCCESS);
    SecureBootCaller(next).ExpectMode(edge.to);
  }
}

// A caller write that the mode machine refuses or finds already done: the status, and neither
// the mode, the published variables nor the flash change.
struct Refusal {
  const char* name;
  SECURE_BOOT_MODE mode;
  std::function<EFI_STATUS(SecureBootCaller&)> write;
  EFI_STATUS expected;
};

TEST(SecureBootTransitions, RefusedAndRepeatedWritesChangeNothing) {
  // These build a write for a given value. The inner lambda captures v by value because it is
  // called long after the outer call has returned.
  auto audit = [](uint8_t v) { return [v](SecureBootCaller& c) { return c.SetAuditMode(v); }; };
  auto deployed = [](uint8_t v) { return [v](SecureBootCaller& c) { return c.SetDeployedMode(v); }; };
  const std::vector<Refusal> refusals = {
      {"AuditMode 1 in Audit mode", SECURE_BOOT_MODE_AUDIT, audit(1), EFI_WRITE_PROTECTED},
      {"AuditMode 0 in Audit mode", SECURE_BOOT_MODE_AUDIT, audit(0), EFI_WRITE_PROTECTED},
      {"AuditMode 1 in Deployed mode", SECURE_BOOT_MODE_DEPLOYED, audit(1), EFI_WRITE_PROTECTED},
      {"AuditMode 7 in Deployed mode", SECURE_BOOT_MODE_DEPLOYED, audit(7), EFI_WRITE_PROTECTED},
      {"DeployedMode 1 in Setup mode", SECURE_BOOT_MODE_SETUP, deployed(1), EFI_WRITE_PROTECTED},
      {"DeployedMode 1 in Audit mode", SECURE_BOOT_MODE_AUDIT, deployed(1), EFI_WRITE_PROTECTED},
      {"DeployedMode 0 in Deployed mode without the override", SECURE_BOOT_MODE_DEPLOYED, deployed(0),
       EFI_WRITE_PROTECTED},
      {"DeployedMode 0 in Deployed mode, access with runtime attributes", SECURE_BOOT_MODE_DEPLOYED,
       [](SecureBootCaller& c) {
         // 0x06 adds runtime access to SystemAccess, and a variable with that attribute does not
         // count as a grant. The write is then refused just as if SystemAccess were missing.
         EXPECT_EQ(c.GrantAccess(0x06), EFI_SUCCESS);
         return c.SetDeployedMode(0);
       },
       EFI_WRITE_PROTECTED},
      {"AuditMode 0 in User mode, already 0", SECURE_BOOT_MODE_USER, audit(0), EFI_SUCCESS},
      {"DeployedMode 0 in User mode, already 0", SECURE_BOOT_MODE_USER, deployed(0), EFI_SUCCESS},
      {"DeployedMode 1 in Deployed mode under the override, already 1", SECURE_BOOT_MODE_DEPLOYED,
       [](SecureBootCaller& c) {
         // Under the override DeployedMode 0 would be carried out, so this row shows that the
         // value already in force is accepted as a repeat and not taken as a change.
         EXPECT_EQ(c.GrantAccess(), EFI_SUCCESS);
         return c.SetDeployedMode(1);
       },
       EFI_SUCCESS},
      {"AuditMode 2", SECURE_BOOT_MODE_USER, audit(2), EFI_INVALID_PARAMETER},
      {"DeployedMode 0xFF", SECURE_BOOT_MODE_USER, deployed(0xFF), EFI_INVALID_PARAMETER},
  };
  // A fresh boot for each row keeps a grant or a mode from one row out of the next.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Boot boot;
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SecureBootCaller caller(boot);
    Reach(caller, r.mode);
    // The snapshot comes after Reach, whose own writes do change the flash. Grants made inside a
    // row's write come later, but SystemAccess is volatile there and leaves the flash as it was.
    std::vector<uint8_t> before = boot.device().Frozen();
    EXPECT_EQ(r.write(caller), r.expected);
    caller.ExpectMode(r.mode);
    // Comparing to a bool makes a mismatch print the short message instead of bytes from the two
    // flash images.
    EXPECT_TRUE(boot.device().Frozen() == before) << "the flash changed";
  }
}

TEST(SecureBootTransitions, MalformedModeRequests) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  // User mode is chosen because AuditMode 1 and DeployedMode 1 are both valid edges from it. What
  // is refused below is thus the form of the request and not the transition.
  Reach(caller, SECURE_BOOT_MODE_USER);
  // The value must be exactly one byte: {1, 0} is refused although its first byte is a valid
  // request. No data or zero attributes, which ask SetVariable for a deletion, are refused too, so
  // a caller cannot remove the mode variables.
  EXPECT_EQ(boot.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, kBsRt, {1, 0}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot.Set(u"DeployedMode", EFI_GLOBAL_VARIABLE, kBsRt, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, 0, {1}), EFI_INVALID_PARAMETER);
  caller.ExpectMode(SECURE_BOOT_MODE_USER);
  // The same names under another vendor are nobody's mode.
  EXPECT_EQ(boot.Set(u"AuditMode", kVendorGuidA, kBsRt, {1}), EFI_SUCCESS);
  // Even 5, no valid value for a mode flag, is stored here, because name and vendor GUID must both
  // match before a write concerns the mode machine.
  EXPECT_EQ(boot.Set(u"SetupMode", kVendorGuidA, kBsRt, {5}), EFI_SUCCESS);
  caller.ExpectMode(SECURE_BOOT_MODE_USER);

  // After ExitBootServices the checks already refuse a volatile write; the hook refuses on its own.
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  // EFI_INVALID_PARAMETER comes from the general checks, which run ahead of the hook. The direct
  // calls below are therefore needed to reach the hook's own refusal, EFI_WRITE_PROTECTED.
  EXPECT_EQ(caller.SetAuditMode(1), EFI_INVALID_PARAMETER);
  const UINT8 one = 1;
  EXPECT_EQ(ModeVariableHook(u"AuditMode", &EFI_GLOBAL_VARIABLE, kBsRt, 1, &one), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ModeVariableHook(u"DeployedMode", &EFI_GLOBAL_VARIABLE, kBsRt, 1, &one), EFI_WRITE_PROTECTED);
  EXPECT_EQ(gDriverState.SecureBoot.Mode, SECURE_BOOT_MODE_USER);
}

// The mode switches are closed to callers at runtime, but PK is non-volatile and can still be
// enrolled. The driver must then follow with its own updates, including the volatile SetupMode
// that a caller could not write at this point.
TEST(SecureBootTransitions, PkWritesAfterExitBootServicesStillMoveTheMode) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(caller.EnrollPk(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.SecureBoot.Mode, SECURE_BOOT_MODE_USER);
  EXPECT_EQ(caller.Byte(u"SetupMode"), 0);
  // The stored mode has to move too, or the next start-up would have to correct it from the
  // presence of PK.
  EXPECT_EQ(caller.Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), SECURE_BOOT_MODE_USER);
}

TEST(SecureBootTransitions, FailedPkDeletionOnTheWayIntoAuditRevertsToUser) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  Reach(caller, SECURE_BOOT_MODE_USER);
  // The first flash write stores DeploymentModeNv = Audit; the second, the PK deletion, fails.
  boot.flash().FailEnableWrites(2);
  EXPECT_EQ(caller.SetAuditMode(1), EFI_DEVICE_ERROR);
  // The move had already stored Audit when the deletion failed, so it has to be undone. Left as it
  // was, the flash would hold Audit with PK enrolled, which start-up turns into Deployed mode
  // instead of User.
  caller.ExpectMode(SECURE_BOOT_MODE_USER);
  EXPECT_TRUE(caller.PkPresent());
}

// ChangeSecureBootMode is called directly here, past the hooks, to see what it checks by itself:
// the range of the target and of the current mode, but not whether the pair is an edge.
TEST(SecureBootTransitions, ChangeRefusesModesOutsideTheTable) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  std::vector<uint8_t> before = boot.device().Frozen();
  // Valid modes run from 0 to 3, so 4 and -1 are the nearest values outside on either side.
  EXPECT_EQ(ChangeSecureBootMode(4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ChangeSecureBootMode(-1), EFI_INVALID_PARAMETER);
  // The current mode is forced out of range while the target is valid, so the refusal can come
  // from the current mode alone. It is put back to Setup below before the next call.
  gDriverState.SecureBoot.Mode = 9;
  EXPECT_EQ(ChangeSecureBootMode(SECURE_BOOT_MODE_USER), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(boot.device().Frozen() == before);
  gDriverState.SecureBoot.Mode = SECURE_BOOT_MODE_SETUP;
  // A pair outside the table writes DeploymentModeNv alone.
  EXPECT_EQ(ChangeSecureBootMode(SECURE_BOOT_MODE_DEPLOYED), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  EXPECT_EQ(caller.Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), SECURE_BOOT_MODE_DEPLOYED);
  // SetupMode still reads 1 although DeploymentModeNv now says Deployed. Callers do not get this
  // far: DeployedMode 1 in Setup mode is refused before the change is made, and that check has to
  // stay ahead of this function.
  EXPECT_EQ(caller.Byte(u"SetupMode"), 1);
}

// Start-up reconciliation: each stored mode (or none) with PK enrolled or absent. (A PK without an
// authentication attribute cannot be written through the store writer, whose attribute rules
// demand the time-based one.)
enum class Pk { Absent, Enrolled };

struct StartUpRow {
  // A raw byte and not the enum, so that rows can hold values such as 4 or 0xFF that name no mode.
  // nullopt means that DeploymentModeNv does not exist.
  std::optional<uint8_t> stored;
  Pk pk;
  SECURE_BOOT_MODE expected;
};

// For example {2, Absent} gives "stored 2, no PK". std::to_string promotes the byte to int, so it
// prints as a number and not as a character.
std::string RowName(const StartUpRow& row) {
  std::string name = row.stored ? "stored " + std::to_string(*row.stored) : "nothing stored";
  name += row.pk == Pk::Absent ? ", no PK" : ", PK enrolled";
  return name;
}

// The flash of a boot that left exactly this stored mode and PK, written past the hooks.
std::vector<uint8_t> FlashWith(const StartUpRow& row) {
  Boot boot;
  EXPECT_EQ(boot.Load(), EFI_SUCCESS);
  // The boot above has already stored a mode, so it is deleted first. Without this step a row with
  // nothing stored would really test the mode left by a blank-flash start.
  EXPECT_EQ(WriteVariable(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 0, 0, nullptr), EFI_SUCCESS);
  if (row.stored) {
    // A caller's SetVariable is refused for this variable, so the byte goes straight to the store
    // writer, which also takes values that name no mode.
    EXPECT_EQ(WriteVariable(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, 0x07, 1, &*row.stored), EFI_SUCCESS);
  }
  ByteVec pk = Concat({AuthDescriptor(1), PkPayload()});
  if (row.pk == Pk::Enrolled) {
    // Enrolling through SetVariable would move the mode and overwrite the byte stored above. The
    // value is an authentication descriptor followed by the key payload, under the time-based
    // attribute the store demands for PK.
    EXPECT_EQ(WriteVariable(u"PK", &EFI_GLOBAL_VARIABLE, kTimeBasedNvBsRt, pk.size(), pk.data()), EFI_SUCCESS);
  }
  return boot.device().Frozen();
}

TEST(SecureBootStartUp, EveryStoredModeWithEveryStateOfPk) {
  constexpr SECURE_BOOT_MODE U = SECURE_BOOT_MODE_USER, S = SECURE_BOOT_MODE_SETUP, A = SECURE_BOOT_MODE_AUDIT,
                             D = SECURE_BOOT_MODE_DEPLOYED;
  // With nothing usable stored, PK alone decides between Setup and User. Audit (2) with PK becomes
  // Deployed, and Deployed (3) without PK becomes Setup, the same results as enrolling or deleting
  // PK in those modes.
  const std::vector<StartUpRow> rows = {
      {std::nullopt, Pk::Absent, S}, {std::nullopt, Pk::Enrolled, U},
      {0, Pk::Absent, S},            {0, Pk::Enrolled, U},
      {1, Pk::Absent, S},            {1, Pk::Enrolled, U},
      {2, Pk::Absent, A},            {2, Pk::Enrolled, D},
      {3, Pk::Absent, S},            {3, Pk::Enrolled, D},
      // A byte that names no mode is taken as nothing stored.
      {4, Pk::Absent, S},            {4, Pk::Enrolled, U},
      {0xFF, Pk::Absent, S},         {0xFF, Pk::Enrolled, U},
  };
  for (const StartUpRow& row : rows) {
    SCOPED_TRACE(RowName(row));
    // FlashWith runs a complete boot of its own and ends it before the boot under test starts.
    std::vector<uint8_t> flash = FlashWith(row);
    Boot boot(flash);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SecureBootCaller caller(boot);
    caller.ExpectMode(row.expected);
    EXPECT_EQ(caller.PkPresent(), row.pk != Pk::Absent) << "start-up never touches PK";
    EXPECT_EQ(caller.Byte(u"SecureBoot"), 0) << "the built-in setup leaves Secure Boot disabled";
  }
}

// Three boots from one flash show that SecureBoot needs both the enabling setup byte and an
// enrolled PK, and that the value is worked out once per start.
TEST(SecureBootStartUp, SecureBootFollowsTheSetupAndPkAtStartUpOnly) {
  std::vector<uint8_t> flash;
  {
    Boot boot;
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SecureBootCaller caller(boot);
    // The grant has to come first, since SecureBootSetup can be written only while system access
    // is granted.
    ASSERT_EQ(caller.GrantAccess(), EFI_SUCCESS);
    // The first byte is 1 here and 0 in the built-in record, and that difference is what lets
    // SecureBoot become 1 at the next start. The remaining bytes equal the built-in ones.
    ASSERT_EQ(caller.WriteSecureBootSetup({1, 1, 0, 0, 4, 4, 4}), EFI_SUCCESS);
    ASSERT_EQ(caller.EnrollPk(), EFI_SUCCESS);
    EXPECT_EQ(caller.Byte(u"SecureBoot"), 0) << "set at start-up only";
    flash = boot.device().Frozen();
  }
  {
    Boot boot(flash);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SecureBootCaller caller(boot);
    EXPECT_EQ(caller.Byte(u"SecureBoot"), 1);
    EXPECT_EQ(boot.Set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kBsRt, {0}), EFI_WRITE_PROTECTED);
    // Going from User to Audit deletes PK, which removes one of the two conditions. The setup
    // record stays in flash with its first byte at 1, so the 0 after the third start is due to the
    // missing PK.
    ASSERT_EQ(caller.SetAuditMode(1), EFI_SUCCESS);
    caller.ExpectMode(SECURE_BOOT_MODE_AUDIT);
    EXPECT_EQ(caller.Byte(u"SecureBoot"), 1) << "a later mode change leaves it alone";
    flash = boot.device().Frozen();
  }
  Boot boot(flash);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EXPECT_EQ(SecureBootCaller(boot).Byte(u"SecureBoot"), 0) << "no PK any more";
}

TEST(SecureBootStartUp, AFailedFirstWriteLeavesTheRestUnpublished) {
  // The image has no DeploymentModeNv, so start-up has a mode to store and meets the flash failure
  // there.
  std::vector<uint8_t> flash = FlashWith({std::nullopt, Pk::Absent, SECURE_BOOT_MODE_SETUP});
  Boot boot(flash);
  // Set before Load, because the writes to be failed happen during start-up.
  boot.flash().FailEnableWrites(1, 1000);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS) << "the driver entry goes on";
  SecureBootCaller caller(boot);
  // These variables are volatile, so their absence shows that start-up stopped at the failed write
  // and did not go on to publish them.
  for (const char16_t* name : {u"SetupMode", u"AuditMode", u"DeployedMode", u"SecureBoot", u"VendorKeys"}) {
    EXPECT_EQ(caller.Byte(name), std::nullopt);
  }
  // Locating the signature service comes after publishing. Both pointers stay null because that
  // step was not reached, unlike a normal start without the service, which leaves an event
  // waiting.
  EXPECT_EQ(gDriverState.SecureBoot.SignatureService, nullptr);
  EXPECT_EQ(gDriverState.SecureBoot.SignatureServiceEvent, nullptr) << "not even waited for";
}

TEST(SecureBootVendorKeys, KeyWritesUnderTheOverrideInUserOrDeployedModeClearThem) {
  struct Row {
    const char* name;
    SECURE_BOOT_MODE mode;
    UINT32 access;  // attributes of SystemAccess, 0: not written
    uint8_t expected;
  };
  const Row rows[] = {
      {"User mode with access", SECURE_BOOT_MODE_USER, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0},
      {"Deployed mode with access", SECURE_BOOT_MODE_DEPLOYED, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0},
      {"Setup mode with access", SECURE_BOOT_MODE_SETUP, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1},
      {"Audit mode with access", SECURE_BOOT_MODE_AUDIT, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1},
      {"User mode, access with runtime attributes", SECURE_BOOT_MODE_USER, 0x06, 1},
      {"User mode without access", SECURE_BOOT_MODE_USER, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> flash;
    {
      Boot boot;
      ASSERT_EQ(boot.Load(), EFI_SUCCESS);
      SecureBootCaller caller(boot);
      // The mode is reached before access is granted, so the db write below is the one key write
      // made under the override.
      Reach(caller, row.mode);
      if (row.access != 0) {
        ASSERT_EQ(caller.GrantAccess(row.access), EFI_SUCCESS);
      }
      // Without the override an enrolled PK wants a real signature, which this descriptor lacks.
      bool unsigned_ok = row.expected == 0 || row.mode == SECURE_BOOT_MODE_SETUP || row.mode == SECURE_BOOT_MODE_AUDIT;
      EXPECT_EQ(caller.WriteKey(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)})),
                unsigned_ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
      EXPECT_EQ(caller.Byte(u"VendorKeys"), row.expected);
      // The volatile and the stored copy must agree, because the next start publishes VendorKeys
      // again and the stored one is what survives.
      EXPECT_EQ(caller.Byte(u"VendorKeysNv", VENDOR_KEYS_NV_GUID), row.expected);
      flash = boot.device().Frozen();
    }
    Boot next(flash);
    ASSERT_EQ(next.Load(), EFI_SUCCESS);
    EXPECT_EQ(SecureBootCaller(next).Byte(u"VendorKeys"), row.expected) << "kept across the boot";
  }
}

TEST(SecureBootReadOnly, StatusAndDefaultKeyVariables) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  for (const char16_t* name : {u"SetupMode", u"SecureBoot", u"VendorKeys", u"SignatureSupport"}) {
    // The trace carries the length of the name, for instance 9 for SetupMode, because a char16_t
    // string is not printed as text by a narrow stream.
    SCOPED_TRACE(std::u16string(name).size());
    EXPECT_EQ(boot.Set(name, EFI_GLOBAL_VARIABLE, kBsRt, {1}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(boot.Set(name, EFI_GLOBAL_VARIABLE, 0, {}), EFI_WRITE_PROTECTED) << "deletion too";
  }
  // The request uses the attributes the variable really has, so a mismatch of attributes cannot be
  // the cause of the refusal.
  EXPECT_EQ(boot.Set(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID, 0x07, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(boot.Set(u"VendorKeysNv", VENDOR_KEYS_NV_GUID, 0x03, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(boot.Set(u"DeploymentModeNv", kVendorGuidA, 0x07, {0}), EFI_SUCCESS) << "another vendor's";

  // A default key variable that is missing can be created once before ExitBootServices.
  ByteVec lists = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(3)});
  EXPECT_EQ(boot.Set(u"dbDefault", EFI_GLOBAL_VARIABLE, kBsRt, lists), EFI_SUCCESS);
  // The data is identical to what was just stored and is refused all the same: once the variable
  // exists, neither a repeat nor a deletion gets through.
  EXPECT_EQ(boot.Set(u"dbDefault", EFI_GLOBAL_VARIABLE, kBsRt, lists), EFI_WRITE_PROTECTED);
  EXPECT_EQ(boot.Set(u"dbDefault", EFI_GLOBAL_VARIABLE, 0, {}), EFI_WRITE_PROTECTED);
  // After ExitBootServices even a missing one is refused.
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  // The hook is called directly because the general checks would stop a volatile write at runtime
  // before it. KEKDefault was not created above, so the refusal comes from the boot phase and not
  // from an existing value.
  EXPECT_EQ(ReadOnlyVariableHook(u"KEKDefault", &EFI_GLOBAL_VARIABLE, kBsRt, lists.size(), lists.data()),
            EFI_WRITE_PROTECTED);
}

TEST(SecureBootRuntime, ModeVariablesThroughTheRuntimeTableAfterTheAddressChange) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  Reach(caller, SECURE_BOOT_MODE_USER);
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  // UEFI allows the address change only after ExitBootServices, hence the order. The reads below
  // then depend on the driver having converted its pointers.
  ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(caller.Byte(u"SetupMode"), 0);
  EXPECT_EQ(caller.Byte(u"AuditMode"), 0);
  EXPECT_EQ(caller.Byte(u"DeployedMode"), 0);
  EXPECT_EQ(caller.Byte(u"SecureBoot"), 0);
  EXPECT_EQ(caller.Byte(u"VendorKeys"), 1);
  ByteVec support;
  EXPECT_EQ(boot.Get(u"SignatureSupport", EFI_GLOBAL_VARIABLE, &support), EFI_SUCCESS);
  EXPECT_EQ(support.size(), 144u);
  // An unsigned PK deletion at runtime is refused (a signed one moves the mode, see the
  // authenticated-write tests).
  EXPECT_EQ(caller.DeletePk(), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(caller.Byte(u"SetupMode"), 0);
}

}  // namespace
}  // namespace nvram_test
