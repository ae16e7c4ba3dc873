// Keys, certificates and signed updates made at test time with the real tools: openssl for
// keys and certificates, efitools' cert-to-efi-sig-list and sign-efi-sig-list for signature lists
// and time-based updates, sbsigntool's sbvarsign for updates of any variable.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/well_known_guids.h"
#include "support/auth_files.h"
#include "support/signing_tools.h"

namespace nvram_test {

inline constexpr UINT32 kAuthNvBsRt = 0x27;
inline constexpr UINT32 kAuthAppend = 0x67;

class KeySet {
 public:
  // Makes a self-signed RSA-2048 certificate and key for each name, and its signature list
  // <name>.esl (owner GUID from the name's position).
  explicit KeySet(const std::vector<std::string>& names) {
    int owner = 1;
    for (const std::string& n : names) {
      char guid[64];
      std::snprintf(guid, sizeof(guid), "%08d-1111-2222-3333-444455556666", owner++);
      EXPECT_TRUE(ws_.Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n +
                         ".crt -subj /CN=" + n + " -days 3650 && openssl x509 -in " + n + ".crt -outform DER -out " +
                         n + ".der && cert-to-efi-sig-list -g " + guid + " " + n + ".crt " + n + ".esl"));
    }
  }

  const SigningWorkspace& ws() const { return ws_; }
  std::vector<uint8_t> Esl(const std::string& name) const { return ws_.Bytes(name + ".esl"); }
  std::vector<uint8_t> Der(const std::string& name) const { return ws_.Bytes(name + ".der"); }

  // sign-efi-sig-list's update of Variable (PK, KEK, db, dbx) to the lists in EslFile, signed by
  // Signer at Time ("YYYY-MM-DD HH:MM:SS"); Append prepares an APPEND_WRITE.
  std::vector<uint8_t> Update(const std::string& variable, const std::string& eslFile, const std::string& signer,
                              const std::string& time, bool append = false) const {
    std::string out = "update-" + std::to_string(serial_++) + ".auth";
    EXPECT_TRUE(ws_.Sh(std::string("sign-efi-sig-list ") + (append ? "-a " : "") + "-t '" + time + "' -k " + signer +
                       ".key -c " + signer + ".crt " + variable + " " + eslFile + " " + out));
    return ws_.Bytes(out);
  }
  // The same for the lists of Name's own certificate.
  std::vector<uint8_t> Enroll(const std::string& variable, const std::string& name, const std::string& signer,
                              const std::string& time, bool append = false) const {
    return Update(variable, name + ".esl", signer, time, append);
  }
  // An update of Variable with no lists: the signed deletion.
  std::vector<uint8_t> Deletion(const std::string& variable, const std::string& signer, const std::string& time) const {
    ws_.Write("empty.esl", {});
    return Update(variable, "empty.esl", signer, time);
  }

 private:
  SigningWorkspace ws_;
  mutable int serial_ = 0;
};

// The vendor GUID sign-efi-sig-list uses for a key variable.
inline const EFI_GUID& KeyGuid(const std::u16string& name) {
  return name == u"PK" || name == u"KEK" ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
}

}  // namespace nvram_test
