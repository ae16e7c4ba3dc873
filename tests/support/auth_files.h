// Test support for the files efitools and sbsigntool write: the parts of an
// EFI_VARIABLE_AUTHENTICATION_2 descriptor and the digest of the content they sign.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/signature_service_protocol.h"
#include "secureboot/secure_boot_guids.h"

namespace nvram_test {

struct AuthFile {
  std::vector<uint8_t> whole;
  std::vector<uint8_t> timestamp;   // 16 bytes
  std::vector<uint8_t> signedData;  // CertData
  std::vector<uint8_t> payload;

  static AuthFile Split(const std::vector<uint8_t>& bytes) {
    AuthFile f;
    f.whole = bytes;
    if (bytes.size() < 40) return f;
    uint32_t length = bytes[16] | (bytes[17] << 8) | (bytes[18] << 16) | (static_cast<uint32_t>(bytes[19]) << 24);
    if (length < 24 || 16 + static_cast<size_t>(length) > bytes.size()) return f;
    f.timestamp.assign(bytes.begin(), bytes.begin() + 16);
    f.signedData.assign(bytes.begin() + 40, bytes.begin() + 16 + length);
    f.payload.assign(bytes.begin() + 16 + length, bytes.end());
    return f;
  }
  // An EFI_VARIABLE_AUTHENTICATION_2 of Timestamp and SignedData in front of Payload.
  static std::vector<uint8_t> Compose(const std::vector<uint8_t>& timestamp, const std::vector<uint8_t>& signedData,
                                      const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out = timestamp;
    uint32_t length = static_cast<uint32_t>(24 + signedData.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), {0x00, 0x02, 0xF1, 0x0E});
    const uint8_t* type = reinterpret_cast<const uint8_t*>(&EFI_CERT_TYPE_PKCS7_GUID);
    out.insert(out.end(), type, type + 16);
    out.insert(out.end(), signedData.begin(), signedData.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
};

// The stream a time-based update signs: the name without its NUL, the vendor GUID, the
// attributes, the timestamp and the payload.
inline std::vector<uint8_t> SignedContent(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                          const std::vector<uint8_t>& timestamp, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), g, g + 16);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  out.insert(out.end(), timestamp.begin(), timestamp.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace nvram_test
