// The certificates of a PEM bundle as DER, read with OpenSSL (kept in its own file: OpenSSL's
// names for X.509 structures are also the certificate reader's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvram_test {

struct DerCertificate {
  std::string subject;  // one line, OpenSSL's form
  std::vector<uint8_t> der;
};

// Every certificate of the bundle, in order; empty when the file cannot be read.
std::vector<DerCertificate> ReadPemBundle(const std::string& path);

}  // namespace nvram_test
