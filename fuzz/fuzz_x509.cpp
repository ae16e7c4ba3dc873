// The X.509 certificate reader on arbitrary input: the element reader over the whole input, the
// certificate reader with the pool emptied around it, as the signature-list check uses it. The
// pool must stay within its block and hand nothing out past its descriptors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/driver_state.h"
#include "secureboot/certificate_check.h"
#include "secureboot/der_element.h"
#include "secureboot/x509_certificate.h"
#include "secureboot/x509_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetDriverState();
  // The input in a block of exactly its size, so that a read past it is caught.
  std::vector<uint8_t> input(data, data + size);
  static std::vector<uint8_t> pool(X509_POOL_SIZE);
  InitX509Pool(pool.data(), pool.size());
  DER_ELEMENT e;
  for (size_t at = 0; at < input.size();) {
    if (ReadDerElement(input.data() + at, input.size() - at, &e) != 0) break;
    if (e.Value < input.data() + at || e.Value + e.Length > input.data() + input.size()) std::abort();
    OBJECT_IDENTIFIER oid;
    if (e.Tag == DER_TAG_OBJECT_IDENTIFIER) ReadObjectIdentifier(&e, &oid);
    at = static_cast<size_t>(e.Value - input.data()) + (e.Constructed ? 0 : e.Length);
  }
  X509PoolEmpty();
  const X509_CERTIFICATE* c = ParseX509Certificate(input.data(), input.size());
  if (c != nullptr) {
    if (c->CertificateLength > input.size() || c->ToBeSigned < input.data() ||
        c->ToBeSigned + c->ToBeSignedLength > input.data() + input.size() || c->SerialLength > X509_SERIAL_MAX ||
        c->Subject.Count > X509_NAME_MAX_ENTRIES || c->Issuer.Count > X509_NAME_MAX_ENTRIES) {
      std::abort();
    }
  }
  if (gX509Reader.Pool->HighWater > reinterpret_cast<UINT8*>(gX509Reader.Pool->Lowest)) std::abort();
  CheckX509Certificate(input.data(), input.size());
  return 0;
}
