// Count-based authenticated variables (EFI_VARIABLE_AUTHENTICATION, RSA-2048 with SHA-256):
// none can be created any more, but one that a store already holds is deleted only by a request
// with a larger count, signed by the key that is bound to it. Keys and signatures by openssl.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/well_known_guids.h"
#include "secureboot/auth_descriptor_format.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "sim/signature_service.h"
#include "support/signing_tools.h"
#include "support/write_fixture.h"

namespace nvram_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs signed delete and write requests against a store that already holds a count-based variable,
// and checks both the status and what remains stored. Each test first builds and installs a store
// image, then hands the fixture's signature service to the driver state. Request makes the
// descriptor with keys generated once for the suite, and Delete or Set submits it. The tests share
// the key workspace, where each Request call overwrites the same msg.* files and reads its
// signature back before returning.
class CountBasedWriteTest : public WriteTest {
 protected:
  // The modulus is stored as raw bytes in .n, because Request copies it straight into the
  // descriptor's public key field. An RSA-2048 modulus has its top bit set, so it fills 256 bytes
  // without padding. The binding digest in .n.sha covers those bytes alone, not an encoded public
  // key.
  static void SetUpTestSuite() {
    ws_ = new SigningWorkspace;
    ASSERT_TRUE(ws_->Sh("for k in Bound Other; do openssl genrsa -out $k.key 2048 && "
                        "openssl rsa -in $k.key -noout -modulus | cut -d= -f2 | xxd -r -p > $k.n && "
                        "openssl dgst -sha256 -binary $k.n > $k.n.sha; done"));
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  // A store holding Counted (NV, BS, RT, count-based) with Count and bound to Key.
  void InstallCounted(uint64_t count, const std::string& key = "Bound") {
    StoreBuilder nv(16384);
    VariableOptions options;
    options.runtime = true;
    AuthFields auth;
    auth.attributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
    auth.count = count;
    Bytes digest = ws_->Bytes(key + ".n.sha");
    std::copy(digest.begin(), digest.end(), auth.digest.begin());
    options.auth = auth;
    nv.AddVariable(u"Counted", kVendorGuidA, {1, 2, 3}, options);
    Install(nv);
    gSecureBootState.SignatureService = service_.Protocol();
  }

  // EFI_VARIABLE_AUTHENTICATION with Count over Payload, signed by Signer, carrying Key's
  // modulus as its public key.
  Bytes Request(uint64_t count, const std::string& signer, const std::string& key, const Bytes& payload = {}) {
    // The signature covers the payload followed by the count as eight little-endian bytes, so
    // count 6 appends 06 and seven zeros. Name, GUID and attributes are not part of it.
    Bytes signedBytes = payload;
    for (int i = 0; i < 8; ++i) signedBytes.push_back(static_cast<uint8_t>(count >> (8 * i)));
    ws_->Write("msg.bin", signedBytes);
    // dgst hashes first and pkeyutl signs the finished digest; digest:sha256 makes it wrap that
    // digest as a SHA-256 one instead of signing bare bytes.
    EXPECT_TRUE(ws_->Sh("openssl dgst -sha256 -binary msg.bin > msg.sha && openssl pkeyutl -sign -inkey " + signer +
                        ".key -pkeyopt digest:sha256 -in msg.sha -out msg.sig"));
    Bytes d(AUTH1_SIZE, 0);
    for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(count >> (8 * i));
    // The certificate length leaves out the eight count bytes before it. Its two upper bytes stay
    // zero from the initial fill, as do all others not set here.
    d[8] = static_cast<uint8_t>(AUTH1_SIZE - 8);
    d[9] = static_cast<uint8_t>((AUTH1_SIZE - 8) >> 8);
    // Revision 0x0200 and certificate type 0x0EF1 (a GUID-typed certificate), both little-endian.
    d[12] = 0x00;
    d[13] = 0x02;
    d[14] = 0xF1;
    d[15] = 0x0E;
    std::memcpy(d.data() + AUTH1_OFFSET_CERT_TYPE_GUID, &EFI_CERT_TYPE_RSA2048_SHA256_GUID, 16);
    std::memcpy(d.data() + AUTH1_OFFSET_HASH_TYPE, &EFI_HASH_ALGORITHM_SHA256_GUID, 16);
    // Key may differ from signer, which lets a test name one key while signing with another.
    Bytes n = ws_->Bytes(key + ".n"), sig = ws_->Bytes("msg.sig");
    std::copy(n.begin(), n.end(), d.begin() + AUTH1_OFFSET_PUBLIC_KEY);
    std::copy(sig.begin(), sig.end(), d.begin() + AUTH1_OFFSET_SIGNATURE);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
  // Attributes of 0 ask for deletion; the descriptor still travels as the data.
  EFI_STATUS Delete(const Bytes& request) { return Set(u"Counted", kVendorGuidA, 0, request); }

  static SigningWorkspace* ws_;
  SignatureService service_;
};

SigningWorkspace* CountBasedWriteTest::ws_ = nullptr;

TEST_F(CountBasedWriteTest, DeletedOnlyWithALargerCountByTheBoundKey) {
  InstallCounted(5);
  ASSERT_TRUE(Exists(u"Counted", kVendorGuidA));
  // The altered requests start from one that would succeed, count 6 against the stored 5 with the
  // bound key, so the single change is what gets them refused.
  Bytes wrongType = Request(6, "Bound", "Bound");
  wrongType[AUTH1_OFFSET_CERT_TYPE_GUID] ^= 1;
  Bytes badSignature = Request(6, "Bound", "Bound");
  badSignature[AUTH1_OFFSET_SIGNATURE + 7] ^= 1;
  Bytes shortRequest = Request(6, "Bound", "Bound");
  // The payload is empty, so the request was exactly AUTH1_SIZE long and is now one byte short of
  // a full descriptor.
  shortRequest.resize(AUTH1_SIZE - 1);
  struct Case {
    const char* name;
    Bytes request;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"no descriptor", {}, EFI_SECURITY_VIOLATION},
      {"shorter than its descriptor", shortRequest, EFI_SECURITY_VIOLATION},
      {"certificate type not RSA-2048/SHA-256", wrongType, EFI_SECURITY_VIOLATION},
      {"count not larger", Request(5, "Bound", "Bound"), EFI_SECURITY_VIOLATION},
      {"count smaller", Request(4, "Bound", "Bound"), EFI_SECURITY_VIOLATION},
      {"signature changed", badSignature, EFI_SECURITY_VIOLATION},
      {"signed by another key than it names", Request(6, "Other", "Bound"), EFI_SECURITY_VIOLATION},
      {"valid signature of another key", Request(6, "Other", "Other"), EFI_SECURITY_VIOLATION},
  };
  // All cases run against the same installed variable, so a refusal must leave it in place for the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Delete(c.request), c.expected);
    EXPECT_TRUE(Exists(u"Counted", kVendorGuidA));
  }
  // The changed signature and the wrong signer both carry the bound key and a larger count, so
  // only the RSA operation can tell them from a good request. Fewer than two calls would mean they
  // were refused for some other reason.
  EXPECT_GE(service_.RsaCalls(), 2u);
  // The unaltered request succeeds after all the refusals, which also shows that none of them
  // raised the stored count to 6 or above.
  ASSERT_EQ(Delete(Request(6, "Bound", "Bound")), EFI_SUCCESS);
  EXPECT_FALSE(Exists(u"Counted", kVendorGuidA));
}

TEST_F(CountBasedWriteTest, NoneCanBeWrittenOrCreated) {
  InstallCounted(5);
  // Written with its attribute: refused before or by the authenticated-write processing.
  EXPECT_NE(Set(u"Counted", kVendorGuidA, 0x17, Request(6, "Bound", "Bound", {9})), EFI_SUCCESS);
  // 0x17 is NV, BS and RT (0x07) plus the count-based bit 0x10; 0x27 below has the time-based bit
  // 0x20 in its place. Here no variable exists yet, so there is no stored count or key to compare
  // with.
  EXPECT_NE(Set(u"New", kVendorGuidA, 0x17, Request(1, "Bound", "Bound", {9})), EFI_SUCCESS);
  EXPECT_FALSE(Exists(u"New", kVendorGuidA));
  // Written time-based: the attributes share no authentication bit with the stored ones.
  EXPECT_EQ(Set(u"Counted", kVendorGuidA, 0x27, Request(6, "Bound", "Bound", {9})), EFI_SECURITY_VIOLATION);
  // The refused writes carried {9}; the original bytes show that none of them replaced or appended
  // data.
  EXPECT_EQ(Get(u"Counted", kVendorGuidA), Bytes({1, 2, 3}));
}

TEST_F(CountBasedWriteTest, KeyVariablesAreNeverCountBased) {
  StoreBuilder nv(16384);
  VariableOptions options;
  options.runtime = true;
  AuthFields auth;
  auth.attributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  options.auth = auth;
  nv.AddVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, {1}, options);
  Install(nv);
  gSecureBootState.SignatureService = service_.Protocol();
  // The request is well formed and correctly signed, yet the status differs from the
  // EFI_SECURITY_VIOLATION an ordinary count-based variable gives: db is turned down for its kind
  // of authentication, not for its signature.
  EXPECT_EQ(Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0, Request(1, "Bound", "Bound")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Exists(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID));
}

}  // namespace
}  // namespace nvram_test
