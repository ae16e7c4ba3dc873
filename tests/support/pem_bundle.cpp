/*
 * Reads a PEM file one certificate at a time, re-encoding each as DER beside its subject.
 */
#include "support/pem_bundle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace nvram_test {

std::vector<DerCertificate> ReadPemBundle(const std::string& path) {
  std::vector<DerCertificate> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  // Null comes at end of file or on a parse error; entries already read are kept.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // Because der starts null, OpenSSL allocates the buffer, which OPENSSL_free must release.
    int n = i2d_X509(x, &der);
    if (n > 0) {
      DerCertificate c;
      char name[512];
      X509_NAME_oneline(X509_get_subject_name(x), name, sizeof(name));
      c.subject = name;
      c.der.assign(der, der + n);
      out.push_back(std::move(c));
    }
    OPENSSL_free(der);
    X509_free(x);
  }
  std::fclose(f);
  return out;
}

}  // namespace nvram_test
