// Power cuts during the Secure Boot mode transitions. Each transition writes several variables
// (DeploymentModeNv, PK, VendorKeysNv in flash; the published mode variables in memory), so a cut
// can leave a combination that no transition ends in. After every cut point the next boot from
// the frozen flash must reconcile it to a consistent mode: the published SetupMode, AuditMode and
// DeployedMode agree with the mode's row, DeploymentModeNv holds the mode, PK is enrolled exactly
// in User and Deployed mode, VendorKeys agrees with VendorKeysNv, and the services still write.
// The test also reports which stored combinations the cuts left before that reconciliation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/store_setup.h"
#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "support/board_fixture.h"
#include "support/boot_fixture.h"
#include "support/secure_boot_fixture.h"

namespace nvram_test {
namespace {

struct Transition {
  const char* name;
  SECURE_BOOT_MODE from;
  bool grant_access;  // SystemAccess grants the key override before the transition
  std::function<EFI_STATUS(SecureBootCaller&)> take;
  SECURE_BOOT_MODE to;
};

const std::vector<Transition>& Transitions() {
  static const std::vector<Transition> transitions = {
      {"Setup to User", SECURE_BOOT_MODE_SETUP, false, [](SecureBootCaller& c) { return c.EnrollPk(); },
       SECURE_BOOT_MODE_USER},
      {"User to Setup", SECURE_BOOT_MODE_USER, true, [](SecureBootCaller& c) { return c.DeletePk(); },
       SECURE_BOOT_MODE_SETUP},
      {"User to Audit", SECURE_BOOT_MODE_USER, false, [](SecureBootCaller& c) { return c.SetAuditMode(1); },
       SECURE_BOOT_MODE_AUDIT},
      {"User to Deployed", SECURE_BOOT_MODE_USER, false, [](SecureBootCaller& c) { return c.SetDeployedMode(1); },
       SECURE_BOOT_MODE_DEPLOYED},
      {"Setup to Audit", SECURE_BOOT_MODE_SETUP, false, [](SecureBootCaller& c) { return c.SetAuditMode(1); },
       SECURE_BOOT_MODE_AUDIT},
      {"Audit to Deployed", SECURE_BOOT_MODE_AUDIT, false, [](SecureBootCaller& c) { return c.EnrollPk(); },
       SECURE_BOOT_MODE_DEPLOYED},
      {"Deployed to User", SECURE_BOOT_MODE_DEPLOYED, true, [](SecureBootCaller& c) { return c.SetDeployedMode(0); },
       SECURE_BOOT_MODE_USER},
      {"Deployed to Setup", SECURE_BOOT_MODE_DEPLOYED, true, [](SecureBootCaller& c) { return c.DeletePk(); },
       SECURE_BOOT_MODE_SETUP},
  };
  return transitions;
}

// The flash of a driver that stands in the transition's starting mode, the override granted when
// the transition needs it (SystemAccess is volatile: it is granted again in each boot).
std::vector<uint8_t> StartFlash(const Transition& t) {
  Boot boot;
  EXPECT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  if (t.from == SECURE_BOOT_MODE_USER || t.from == SECURE_BOOT_MODE_DEPLOYED) {
    EXPECT_EQ(caller.EnrollPk(), EFI_SUCCESS);
  }
  if (t.from == SECURE_BOOT_MODE_AUDIT) {
    EXPECT_EQ(caller.SetAuditMode(1), EFI_SUCCESS);
  }
  if (t.from == SECURE_BOOT_MODE_DEPLOYED) {
    EXPECT_EQ(caller.SetDeployedMode(1), EFI_SUCCESS);
  }
  EXPECT_EQ(gDriverState.SecureBoot.Mode, t.from);
  return boot.device().Frozen();
}

// What the flash holds after a cut, read by the store set-up alone (no mode reconciliation).
std::string StoredCombination(const std::vector<uint8_t>& flash) {
  const std::unique_ptr<SimulatedBoard> board = StoresOnly(flash);
  if (board == nullptr) return "stores do not set up";
  std::ostringstream os;
  auto mode = GetVar(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID);
  os << "DeploymentModeNv " << (mode && mode->size() == 1 ? ModeName((*mode)[0]) : "absent");
  os << ", PK " << (GetVar(u"PK", EFI_GLOBAL_VARIABLE) ? "present" : "absent");
  auto keys = GetVar(u"VendorKeysNv", VENDOR_KEYS_NV_GUID);
  os << ", VendorKeysNv " << (keys && keys->size() == 1 ? std::to_string((*keys)[0]) : "absent");
  return os.str();
}

struct Figures {
  uint64_t cut_points = 0;
  uint64_t broken = 0;
  std::vector<std::string> failures;
  // Stored combination after the cut -> the modes the next start-up settled on.
  std::map<std::string, std::set<std::string>> left;
};

// The next boot after a cut: every invariant of a consistent mode.
void CheckAfterCut(const Transition& t, const std::vector<uint8_t>& frozen, const std::string& where, Figures* f) {
  f->cut_points++;
  std::string stored = StoredCombination(frozen);
  Boot boot(frozen);
  std::vector<std::string> broken;
  if (boot.Load() != EFI_SUCCESS) {
    broken.push_back("the driver entry failed");
  } else {
    SecureBootCaller caller(boot);
    SECURE_BOOT_MODE mode = gDriverState.SecureBoot.Mode;
    f->left[stored].insert(ModeName(mode));
    const MODE_VARIABLE_ROW* row = ModeRow(mode);
    if (row == nullptr) {
      broken.push_back("mode outside the table");
    } else {
      if (caller.Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID) != mode) broken.push_back("DeploymentModeNv");
      if (caller.Byte(u"SetupMode") != row->SetupMode) broken.push_back("SetupMode");
      if (caller.Byte(u"AuditMode") != row->AuditMode) broken.push_back("AuditMode");
      if (caller.Byte(u"DeployedMode") != row->DeployedMode) broken.push_back("DeployedMode");
      bool pk_mode = mode == SECURE_BOOT_MODE_USER || mode == SECURE_BOOT_MODE_DEPLOYED;
      if (caller.PkEnrolled() != pk_mode) broken.push_back("PK enrolment against the mode");
    }
    if (caller.Byte(u"VendorKeys") != caller.Byte(u"VendorKeysNv", VENDOR_KEYS_NV_GUID)) broken.push_back("VendorKeys");
    if (boot.Set(u"PowerLossProbe", kVendorGuidC, 0x07, {0x50}) != EFI_SUCCESS) broken.push_back("no write after");
    // The machine still moves from where it settled: into Audit mode and out again with a PK.
    if (mode == SECURE_BOOT_MODE_SETUP || mode == SECURE_BOOT_MODE_USER) {
      if (caller.SetAuditMode(1) != EFI_SUCCESS || gDriverState.SecureBoot.Mode != SECURE_BOOT_MODE_AUDIT) {
        broken.push_back("no way into Audit mode");
      }
    }
  }
  if (broken.empty()) return;
  f->broken++;
  if (f->failures.size() < 8) {
    std::string all;
    for (const std::string& b : broken) all += " " + b;
    f->failures.push_back(std::string(t.name) + ", " + where + " (" + stored + "):" + all);
  }
}

enum class Cut { kAfterOperations, kAfterBytes, kAfterBytesTorn };

// Every cut point of the transition in one cut mode, every stride-th.
void SweepTransition(const Transition& t, Cut mode, uint64_t stride, Figures* f) {
  const std::vector<uint8_t> start = StartFlash(t);
  for (uint64_t k = 0;; k += stride) {
    std::vector<uint8_t> frozen;
    {
      Boot boot(start);
      if (boot.Load() != EFI_SUCCESS) {
        ADD_FAILURE() << "the boot from the start flash failed";
        return;
      }
      SecureBootCaller caller(boot);
      if (t.grant_access) {
        EXPECT_EQ(caller.GrantAccess(), EFI_SUCCESS);
      }
      switch (mode) {
        case Cut::kAfterOperations: boot.device().CutPowerAfterOps(k); break;
        case Cut::kAfterBytes: boot.device().CutPowerAfterBytes(k); break;
        case Cut::kAfterBytesTorn: boot.device().CutPowerAfterBytes(k, NorFlash::Tear::LowestBit); break;
      }
      EFI_STATUS status = t.take(caller);
      if (!boot.device().PowerCut()) {
        EXPECT_EQ(status, EFI_SUCCESS) << t.name << ": the uncut transition";
        EXPECT_EQ(gDriverState.SecureBoot.Mode, t.to) << t.name;
        return;
      }
      frozen = boot.device().Frozen();
    }
    std::ostringstream where;
    where << (mode == Cut::kAfterOperations ? "after operation " : mode == Cut::kAfterBytes ? "after byte " : "torn byte ")
          << k;
    CheckAfterCut(t, frozen, where.str(), f);
  }
}

TEST(ModePowerLossTest, EveryTransitionReconcilesToAConsistentMode) {
  // Every operation cut; every fifth (torn: eleventh) byte, or every byte with NVRAM_POWERLOSS_FULL.
  const bool full = std::getenv("NVRAM_POWERLOSS_FULL") != nullptr;
  Figures f;
  for (const Transition& t : Transitions()) {
    SCOPED_TRACE(t.name);
    SweepTransition(t, Cut::kAfterOperations, 1, &f);
    SweepTransition(t, Cut::kAfterBytes, full ? 1 : 5, &f);
    SweepTransition(t, Cut::kAfterBytesTorn, full ? 1 : 11, &f);
  }
  EXPECT_GT(f.cut_points, 100u);
  EXPECT_EQ(f.broken, 0u) << (f.failures.empty() ? "" : f.failures[0]);
  std::ostringstream report;
  report << f.cut_points << " cut points; stored combinations left by a cut, and the mode start-up settled on:";
  for (const auto& [stored, modes] : f.left) {
    report << "\n  " << stored << " ->";
    for (const std::string& m : modes) report << " " << m;
  }
  RecordProperty("combinations", report.str());
  if (std::getenv("NVRAM_POWERLOSS_VERBOSE")) std::printf("%s\n", report.str().c_str());
}

}  // namespace
}  // namespace nvram_test
