// Secure Boot on a booted driver, for tests that drive the mode machine the way a caller does:
// key writes with a time-based authentication descriptor in front of signature lists, writes of
// AuditMode and DeployedMode, the setup variables that grant the key override, and a view of the
// published mode variables to compare with the mode's row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "support/boot_fixture.h"
#include "support/signature_list_builder.h"

namespace nvram_test {

inline constexpr UINT32 kTimeBasedNvBsRt = 0x27;  // NV, BS, RT, time-based authenticated
inline constexpr UINT32 kBsRt = 0x06;

// EFI_VARIABLE_AUTHENTICATION_2 without signed data, stamped with 2025-01-01 00:00:00 plus
// Seconds.
inline ByteVec AuthDescriptor(uint32_t seconds) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint32_t days = seconds / 86400;
  int year = 2025;
  while (days >= (year % 4 == 0 ? 366u : 365u)) days -= (year++ % 4 == 0 ? 366u : 365u);
  int month = 0;
  for (;; ++month) {
    uint32_t length = static_cast<uint32_t>(kDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0));
    if (days < length) break;
    days -= length;
  }
  ByteVec d(40, 0);
  d[0] = static_cast<uint8_t>(year & 0xFF);
  d[1] = static_cast<uint8_t>(year >> 8);
  d[2] = static_cast<uint8_t>(month + 1);
  d[3] = static_cast<uint8_t>(days + 1);
  d[4] = static_cast<uint8_t>(seconds / 3600 % 24);
  d[5] = static_cast<uint8_t>(seconds / 60 % 60);
  d[6] = static_cast<uint8_t>(seconds % 60);
  PutU32(d, 16, 24);       // dwLength: the certificate header alone
  d[20] = 0x00;            // wRevision 0x0200
  d[21] = 0x02;
  d[22] = 0xF1;            // WIN_CERT_TYPE_EFI_GUID
  d[23] = 0x0E;
  std::memcpy(d.data() + 24, &EFI_CERT_TYPE_PKCS7_GUID, 16);
  return d;
}

// The signature lists of a platform key: one X.509 certificate.
inline ByteVec PkPayload() { return SignatureList(EFI_CERT_X509_GUID, {TestCertificate()}); }

inline ByteVec ModeByte(SECURE_BOOT_MODE mode) { return ByteVec{static_cast<uint8_t>(mode)}; }

inline const char* ModeName(SECURE_BOOT_MODE mode) {
  switch (mode) {
    case SECURE_BOOT_MODE_USER: return "User";
    case SECURE_BOOT_MODE_SETUP: return "Setup";
    case SECURE_BOOT_MODE_AUDIT: return "Audit";
    case SECURE_BOOT_MODE_DEPLOYED: return "Deployed";
  }
  return "invalid";
}

// Requests of a caller on a booted driver, through the runtime services table.
class SecureBootCaller {
 public:
  explicit SecureBootCaller(Boot& boot) : boot_(boot) {}

  // A time-based key write of Payload (empty: a deletion), stamped later than every earlier
  // write of the process, so that writes stay in time order across boots.
  EFI_STATUS WriteKey(const std::u16string& name, const EFI_GUID& guid, const ByteVec& payload,
                      UINT32 attributes = kTimeBasedNvBsRt) {
    static uint32_t clock = 0;
    return boot_.Set(name, guid, attributes, Concat({AuthDescriptor(++clock), payload}));
  }
  EFI_STATUS EnrollPk() { return WriteKey(u"PK", EFI_GLOBAL_VARIABLE, PkPayload()); }
  EFI_STATUS DeletePk() { return WriteKey(u"PK", EFI_GLOBAL_VARIABLE, {}); }
  EFI_STATUS SetAuditMode(uint8_t value, UINT32 attributes = kBsRt) {
    return boot_.Set(u"AuditMode", EFI_GLOBAL_VARIABLE, attributes, {value});
  }
  EFI_STATUS SetDeployedMode(uint8_t value, UINT32 attributes = kBsRt) {
    return boot_.Set(u"DeployedMode", EFI_GLOBAL_VARIABLE, attributes, {value});
  }
  // SystemAccess as the platform setup writes it to grant access: boot-service only, byte 0.
  EFI_STATUS GrantAccess(UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS) {
    return boot_.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, attributes, {0});
  }
  EFI_STATUS WriteSecureBootSetup(const ByteVec& record) {
    return boot_.Set(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, 0x07, record);
  }

  // The published byte of Name, or none when it cannot be read as one byte.
  std::optional<uint8_t> Byte(const std::u16string& name, const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    ByteVec value;
    if (boot_.Get(name, guid, &value) != EFI_SUCCESS || value.size() != 1) return std::nullopt;
    return value[0];
  }
  bool PkPresent() { return boot_.Get(u"PK", EFI_GLOBAL_VARIABLE, nullptr) == EFI_SUCCESS; }
  // PK is there with an authentication attribute.
  bool PkEnrolled() {
    UINT32 attributes = 0;
    return boot_.Get(u"PK", EFI_GLOBAL_VARIABLE, nullptr, &attributes) == EFI_SUCCESS && (attributes & 0x30) != 0;
  }

  // The published mode variables agree with Mode's row, DeploymentModeNv holds it, the driver
  // is in it, and PK is enrolled exactly in User and Deployed mode.
  void ExpectMode(SECURE_BOOT_MODE mode) {
    SCOPED_TRACE(std::string("expected mode ") + ModeName(mode));
    const MODE_VARIABLE_ROW& row = MODE_VARIABLE_TABLE[mode];
    EXPECT_EQ(gDriverState.SecureBoot.Mode, mode);
    EXPECT_EQ(Byte(u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID), mode);
    EXPECT_EQ(Byte(u"SetupMode"), row.SetupMode);
    EXPECT_EQ(Byte(u"AuditMode"), row.AuditMode);
    EXPECT_EQ(Byte(u"DeployedMode"), row.DeployedMode);
    EXPECT_EQ(PkEnrolled(), mode == SECURE_BOOT_MODE_USER || mode == SECURE_BOOT_MODE_DEPLOYED);
  }

 private:
  Boot& boot_;
};

}  // namespace nvram_test
