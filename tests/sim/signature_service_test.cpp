// The signature service stand-in, on signatures made by the real tools: efitools'
// sign-efi-sig-list (bare SignedData, no signed attributes), sbsigntool's sbvarsign (bare
// SignedData with signed attributes) and openssl smime (ContentInfo with or without them).
#include "sim/signature_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secureboot/secure_boot_guids.h"
#include "platform/well_known_guids.h"
#include "sim/sim_platform.h"
#include "support/auth_files.h"
#include "support/signing_tools.h"

namespace nvram_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The keys, certificates and db.esl live in one workspace that the whole suite shares, while each
// test gets a fresh service_. The signing helpers overwrite the same file names there, so they
// read their result back before they return.
class SignatureServiceTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Later commands read files that earlier ones wrote, so their
  // order matters: PK.crt has to exist before db.esl is made from it.
  static void SetUpTestSuite() {
    ws_ = new SigningWorkspace;
    const SigningWorkspace& w = *ws_;
    // Leaves NAME.key and NAME.crt for the signing tools and NAME.der, the form the service takes.
    // The key text goes straight after -newkey, so it can carry further options, as Ec does with
    // its curve.
    auto self_signed = [&](const std::string& name, const std::string& key) {
      return w.Sh("openssl req -x509 -newkey " + key + " -nodes -keyout " + name + ".key -out " + name +
                  ".crt -subj /CN=" + name + " -days 3650 && openssl x509 -in " + name + ".crt -outform DER -out " +
                  name + ".der");
    };
    ASSERT_TRUE(self_signed("PK", "rsa:2048"));
    ASSERT_TRUE(self_signed("Other", "rsa:2048"));
    ASSERT_TRUE(self_signed("Ec", "ec -pkeyopt ec_paramgen_curve:P-256"));
    // Same name as PK, other key: a name match alone must not pass.
    ASSERT_TRUE(w.Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout Fake.key -out Fake.crt -subj /CN=PK -days 30 "
                     "&& openssl x509 -in Fake.crt -outform DER -out Fake.der"));
    // A chain: Root issues Mid, Mid issues Leaf.
    ASSERT_TRUE(w.Sh(
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,digitalSignature\\n' > ca.ext && "
        "printf 'basicConstraints=CA:FALSE\\n' > leaf.ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout Root.key -out Root.crt -subj /CN=Root -days 30 && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout Mid.key -out Mid.csr -subj /CN=Mid && "
        "openssl x509 -req -in Mid.csr -CA Root.crt -CAkey Root.key -set_serial 2 -extfile ca.ext -days 30 -out Mid.crt && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout Leaf.key -out Leaf.csr -subj /CN=Leaf && "
        "openssl x509 -req -in Leaf.csr -CA Mid.crt -CAkey Mid.key -set_serial 3 -extfile leaf.ext -days 30 -out Leaf.crt && "
        "for c in Root Mid Leaf; do openssl x509 -in $c.crt -outform DER -out $c.der; done"));
    ASSERT_TRUE(w.Sh("cert-to-efi-sig-list PK.crt db.esl"));
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  const SigningWorkspace& ws() const { return *ws_; }

  // The digest of what an update of db with Attributes signed.
  Bytes Digest(const AuthFile& f, uint32_t attributes = 0x27, const std::u16string& name = u"db") {
    // The name, the vendor GUID, the attributes and the timestamp are hashed with the payload, so
    // a changed attribute value alone gives another digest.
    Bytes content = SignedContent(name, EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, f.timestamp, f.payload);
    const UINT8* buffers[] = {content.data()};
    UINT64 sizes[] = {content.size()};
    Bytes d(32);
    EXPECT_EQ(service_.Protocol()->HashBuffers(service_.Protocol(), &EFI_HASH_ALGORITHM_SHA256_GUID, 1, buffers,
                                               sizes, d.data()),
              EFI_SUCCESS);
    return d;
  }

  // A request with D; Answer receives the designated bytes.
  EFI_STATUS Request(UINT8 code, const Bytes& signedData, const Bytes& digest, const Bytes* certificate = nullptr,
                     Bytes* answer = nullptr) {
    // inout works both ways: it points at the digest going in, and after a success that yields an
    // answer it and size describe that answer. The copy keeps the caller's digest untouched.
    Bytes d = digest;
    UINT8* inout = d.data();
    UINT64 size = d.size();
    Bytes cert = certificate != nullptr ? *certificate : Bytes{};
    // The tests use code 1 to verify against a certificate, 8 to get the trusted certificate back,
    // 9 for the digest of the signer's key and 11 for its RSA modulus. Without a certificate the
    // service gets a null pointer and size 0.
    EFI_STATUS st = service_.Protocol()->Pkcs7Request(
        service_.Protocol(), const_cast<UINT8*>(signedData.data()), signedData.size(),
        cert.empty() ? nullptr : cert.data(), cert.size(), &inout, &size, code, 2);
    if (st == EFI_SUCCESS && answer != nullptr) answer->assign(inout, inout + size);
    return st;
  }
  // The result has two parts: the status says whether the bytes parse, and the byte written
  // through inout says whether they are a form the service verifies. A SHA-1 signature, for
  // instance, gives success with 0.
  EFI_STATUS IsSignedData(const Bytes& signedData, UINT8* answer) {
    *answer = 0;
    UINT8* inout = answer;
    UINT64 size = 0;
    return service_.Protocol()->Pkcs7Request(service_.Protocol(), const_cast<UINT8*>(signedData.data()),
                                             signedData.size(), nullptr, 0, &inout, &size, 6, 1);
  }

  // sign-efi-sig-list's update of db, signed by Signer.
  AuthFile Efitools(const std::string& signer, const std::string& extra = "") {
    // The fixed time makes separate runs sign the same content, which Smime relies on.
    EXPECT_TRUE(ws().Sh("sign-efi-sig-list " + extra + " -t '2026-12-24 10:00:00' -k " + signer + ".key -c " + signer +
                        ".crt db db.esl out.auth"));
    return AuthFile::Split(ws().Bytes("out.auth"));
  }
  // The same content signed by openssl smime into a ContentInfo.
  AuthFile Smime(const std::string& signer, const std::string& extra) {
    // With -o the tool writes out only the bytes to be signed. The extra options come last so that
    // a second -md overrides the first: with "-md sha1" the digest is SHA-1, not SHA-256.
    EXPECT_TRUE(ws().Sh("sign-efi-sig-list -o -t '2026-12-24 10:00:00' db db.esl bundle.bin && "
                        "openssl smime -sign -binary -md sha256 -in bundle.bin -signer " + signer + ".crt -inkey " +
                        signer + ".key -outform DER -out sig.p7 " + extra));
    // Supplies just the timestamp and the payload; its signature is replaced. This fits because
    // both commands use the same time and the same db.esl.
    AuthFile f = Efitools("PK");
    f.signedData = ws().Bytes("sig.p7");
    return f;
  }

  static SigningWorkspace* ws_;
  // The fixture does not install it in a platform; the protocol calls work all the same.
  SignatureService service_;
};

SigningWorkspace* SignatureServiceTest::ws_ = nullptr;

TEST_F(SignatureServiceTest, EfitoolsSignatureVerifiesUnderItsSignerOnly) {
  AuthFile f = Efitools("PK");
  ASSERT_EQ(f.payload, ws().Bytes("db.esl"));
  Bytes d = Digest(f), pk = ws().Bytes("PK.der"), other = ws().Bytes("Other.der"), fake = ws().Bytes("Fake.der");
  UINT8 answer = 0;
  EXPECT_EQ(IsSignedData(f.signedData, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(Request(1, f.signedData, d, &pk), EFI_SUCCESS);
  EXPECT_EQ(Request(1, f.signedData, d, &other), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Request(1, f.signedData, d, &fake), EFI_SECURITY_VIOLATION);
  Bytes tampered = d;
  tampered[5] ^= 1;
  EXPECT_EQ(Request(1, f.signedData, tampered, &pk), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Request(1, f.signedData, Digest(f, 0x67), &pk), EFI_SECURITY_VIOLATION);  // other attributes signed
  Bytes answerBytes;
  EXPECT_EQ(Request(8, f.signedData, d, &pk, &answerBytes), EFI_SUCCESS);
  EXPECT_EQ(answerBytes, pk);
  EXPECT_EQ(Request(8, f.signedData, d, &other), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, SbvarsignSignatureWithSignedAttributes) {
  // Without --attr sbvarsign signs for every attribute, APPEND_WRITE included.
  ASSERT_TRUE(ws().Sh("sbvarsign --key PK.key --cert PK.crt --output db.sb db db.esl"));
  AuthFile f = AuthFile::Split(ws().Bytes("db.sb"));
  // 0x67 is the default 0x27 plus 0x40, the append bit that sbvarsign signs for here.
  Bytes d = Digest(f, 0x67), pk = ws().Bytes("PK.der"), other = ws().Bytes("Other.der");
  EXPECT_EQ(Request(1, f.signedData, Digest(f, 0x27), &pk), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Request(1, f.signedData, d, &pk), EFI_SUCCESS);
  EXPECT_EQ(Request(1, f.signedData, d, &other), EFI_SECURITY_VIOLATION);
  Bytes tampered = d;
  tampered[31] ^= 0x80;
  EXPECT_EQ(Request(1, f.signedData, tampered, &pk), EFI_SECURITY_VIOLATION);
  // A signed attribute changed after signing: the digest still matches, the signature not.
  Bytes forged = f.signedData;
  size_t at = forged.size() - 300;  // inside the attributes or the signature
  forged[at] ^= 0x01;
  // Any failure will do, since the flipped bit can spoil the DER structure or just the signature.
  EXPECT_NE(Request(1, forged, d, &pk), EFI_SUCCESS);
}

TEST_F(SignatureServiceTest, ContentInfoFormsFromOpensslSmime) {
  Bytes pk = ws().Bytes("PK.der");
  for (const char* extra : {"", "-noattr"}) {
    SCOPED_TRACE(extra[0] ? extra : "with attributes");
    AuthFile f = Smime("PK", extra);
    // The outer SEQUENCE header takes four bytes, the tag 0x30, then 0x82 and a two-byte length,
    // so index 4 is the first inner tag. 0x06 is an object identifier; a bare SignedData would
    // have 0x02 there, for its version number.
    ASSERT_EQ(f.signedData[4], 0x06);  // a ContentInfo: the content type first
    UINT8 answer = 0;
    EXPECT_EQ(IsSignedData(f.signedData, &answer), EFI_SUCCESS);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(Request(1, f.signedData, Digest(f), &pk), EFI_SUCCESS);
    Bytes bad = Digest(f);
    bad[0] ^= 1;
    EXPECT_EQ(Request(1, f.signedData, bad, &pk), EFI_SECURITY_VIOLATION);
  }
  // SHA-1 as the digest algorithm: PKCS#7, but not a form this service verifies.
  AuthFile sha1 = Smime("PK", "-md sha1");
  UINT8 answer = 9;
  EXPECT_EQ(IsSignedData(sha1.signedData, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(Request(1, sha1.signedData, Digest(sha1), &pk), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, SignerChainsUpToTheTrustedCertificate) {
  Bytes root = ws().Bytes("Root.der"), mid = ws().Bytes("Mid.der"), leaf = ws().Bytes("Leaf.der");
  // efitools carries the signer's certificate only: trusted as itself or its issuer.
  AuthFile f = Efitools("Leaf");
  Bytes d = Digest(f);
  EXPECT_EQ(Request(1, f.signedData, d, &leaf), EFI_SUCCESS);
  // Mid's key made the signature on Leaf, so Mid is accepted one step up although the file does
  // not carry it.
  EXPECT_EQ(Request(1, f.signedData, d, &mid), EFI_SUCCESS);
  EXPECT_EQ(Request(1, f.signedData, d, &root), EFI_SECURITY_VIOLATION);  // Mid is not carried
  // With Mid carried, the chain reaches Root.
  AuthFile chained = Smime("Leaf", "-certfile Mid.crt");
  EXPECT_EQ(Request(1, chained.signedData, Digest(chained), &root), EFI_SUCCESS);
  Bytes answer;
  EXPECT_EQ(Request(8, chained.signedData, Digest(chained), &root, &answer), EFI_SUCCESS);
  // The answer is the certificate the chain ended at, Root, and not the signer Leaf.
  EXPECT_EQ(answer, root);
  EXPECT_EQ(Request(1, chained.signedData, Digest(chained)), EFI_INVALID_PARAMETER);  // code 1 needs a certificate
}

TEST_F(SignatureServiceTest, SignerDigestAndRsaKey) {
  AuthFile f = Efitools("PK");
  Bytes d = Digest(f);
  Bytes digest, modulus;
  // No certificate is passed, so the answer says who signed, not whether that signer is accepted.
  ASSERT_EQ(Request(9, f.signedData, d, nullptr, &digest), EFI_SUCCESS);
  ASSERT_TRUE(ws().Sh("openssl x509 -in PK.crt -pubkey -noout | openssl pkey -pubin -outform DER | "
                      "openssl dgst -sha256 -binary > spki.sha && openssl x509 -in PK.crt -noout -modulus | "
                      "cut -d= -f2 | xxd -r -p > modulus.bin"));
  // SHA-256 over the DER public key structure, algorithm included, rather than over the
  // certificate.
  EXPECT_EQ(digest, ws().Bytes("spki.sha"));
  ASSERT_EQ(Request(11, f.signedData, d, nullptr, &modulus), EFI_SUCCESS);
  // Big-endian, and without the leading zero byte that a DER INTEGER puts before such a modulus.
  EXPECT_EQ(modulus, ws().Bytes("modulus.bin"));
  Bytes bad = d;
  bad[1] ^= 1;
  EXPECT_EQ(Request(9, f.signedData, bad), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Request(11, f.signedData, bad), EFI_SECURITY_VIOLATION);
  // A second certificate of the same key is the same signer; another key is another.
  ASSERT_TRUE(ws().Sh("openssl req -x509 -new -key PK.key -out PK2.crt -subj /CN=Renewed -days 99 && "
                      "cp PK.key PK2.key"));
  // PK2.crt has another subject and lifetime but PK's key. The key file was copied because
  // Efitools derives both file names from the signer's name.
  AuthFile renewed = Efitools("PK2");
  Bytes sameKey;
  ASSERT_EQ(Request(9, renewed.signedData, Digest(renewed), nullptr, &sameKey), EFI_SUCCESS);
  EXPECT_EQ(sameKey, digest);
  AuthFile other = Efitools("Other");
  Bytes otherDigest;
  ASSERT_EQ(Request(9, other.signedData, Digest(other), nullptr, &otherDigest), EFI_SUCCESS);
  EXPECT_NE(otherDigest, digest);
  // An EC signer verifies, but has no RSA key to show.
  AuthFile ec = Efitools("Ec");
  EXPECT_EQ(Request(9, ec.signedData, Digest(ec)), EFI_SUCCESS);
  EXPECT_EQ(Request(11, ec.signedData, Digest(ec)), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, MalformedRequests) {
  AuthFile f = Efitools("PK");
  Bytes d = Digest(f), pk = ws().Bytes("PK.der");
  UINT8 answer = 7;
  // 0x30 is the SEQUENCE tag, so this starts like DER: a sequence of 0x30, that is 48, bytes. It
  // would end after 50 of the 200 bytes and holds no valid SignedData.
  Bytes garbage(200, 0x30);
  EXPECT_EQ(IsSignedData(garbage, &answer), EFI_SECURITY_VIOLATION);
  // One byte short here and one byte too many below: the outer length has to match the buffer
  // exactly, for the signature as for the certificate.
  Bytes cut(f.signedData.begin(), f.signedData.end() - 1);
  EXPECT_EQ(IsSignedData(cut, &answer), EFI_SECURITY_VIOLATION);
  Bytes longer = f.signedData;
  longer.push_back(0);
  EXPECT_EQ(Request(1, longer, d, &pk), EFI_SECURITY_VIOLATION);
  Bytes pkLonger = pk;
  pkLonger.push_back(0);
  EXPECT_EQ(Request(1, f.signedData, d, &pkLonger), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Request(12, f.signedData, d, &pk), EFI_UNSUPPORTED);
  Bytes shortDigest(31, 0);
  EXPECT_EQ(Request(9, f.signedData, shortDigest), EFI_INVALID_PARAMETER);
  UINT8* inout = d.data();
  UINT64 size = 32;
  // Called directly, because Request fixes the last argument at 2. Code 9 with the 1 that goes
  // with code 6 is turned down.
  EXPECT_EQ(service_.Protocol()->Pkcs7Request(service_.Protocol(), f.signedData.data(), f.signedData.size(), nullptr, 0,
                                              &inout, &size, 9, 1),
            EFI_UNSUPPORTED);  // wrong flags
}

TEST_F(SignatureServiceTest, RsaSignatureOverADigest) {
  // pkeyutl takes the finished hash and wraps it with the SHA-256 identifier before signing, so
  // the service is given the 32 bytes of m.sha and must not hash them again.
  ASSERT_TRUE(ws().Sh("printf 'payload' > m.bin && openssl dgst -sha256 -binary m.bin > m.sha && "
                      "openssl pkeyutl -sign -inkey PK.key -pkeyopt digest:sha256 -in m.sha -out m.sig && "
                      "openssl rsa -in PK.key -noout -modulus | cut -d= -f2 | xxd -r -p > n.bin"));
  Bytes n = ws().Bytes("n.bin"), digest = ws().Bytes("m.sha"), sig = ws().Bytes("m.sig");
  ASSERT_EQ(n.size(), 256u);
  // The vectors come in by value, so the items and s.data() point at storage that lasts for the
  // whole call, and a case can pass an altered temporary.
  auto verify = [&](Bytes key, Bytes dig, Bytes s, UINT32 flags = 1, EFI_GUID keyType = EFI_CERT_RSA2048_GUID) {
    SIGNATURE_ITEM k{keyType, static_cast<UINT32>(key.size()), key.data()};
    SIGNATURE_ITEM g{EFI_HASH_ALGORITHM_SHA256_GUID, static_cast<UINT32>(dig.size()), dig.data()};
    return service_.Protocol()->VerifyRsaSignature(service_.Protocol(), &k, &g, s.data(), s.size(), flags);
  };
  EXPECT_EQ(verify(n, digest, sig), EFI_SUCCESS);
  Bytes flipped = sig;
  flipped[100] ^= 4;
  EXPECT_EQ(verify(n, digest, flipped), EFI_SECURITY_VIOLATION);
  Bytes otherDigest = digest;
  otherDigest[0] ^= 1;
  EXPECT_EQ(verify(n, otherDigest, sig), EFI_SECURITY_VIOLATION);
  // The remaining cases keep bad arguments apart from a bad signature: a key of the wrong size or
  // type is an invalid parameter, and a flags value of 0 is unsupported.
  EXPECT_EQ(verify(Bytes(n.begin(), n.end() - 1), digest, sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(verify(n, digest, sig, 1, EFI_CERT_X509_GUID), EFI_INVALID_PARAMETER);
  EXPECT_EQ(verify(n, digest, sig, 0), EFI_UNSUPPORTED);
}

TEST_F(SignatureServiceTest, HashBuffersIsOneStream) {
  // b has size 0 and goes in as a null pointer, which must add nothing: the result is the digest
  // of "abc".
  Bytes a = {'a', 'b'}, b = {}, c = {'c'};
  const UINT8* buffers[] = {a.data(), nullptr, c.data()};
  UINT64 sizes[] = {a.size(), b.size(), c.size()};
  Bytes digest(32);
  ASSERT_EQ(service_.Protocol()->HashBuffers(service_.Protocol(), &EFI_HASH_ALGORITHM_SHA256_GUID, 3, buffers, sizes,
                                             digest.data()),
            EFI_SUCCESS);
  ASSERT_TRUE(ws().Sh("printf abc | openssl dgst -sha256 -binary > abc.sha"));
  EXPECT_EQ(digest, ws().Bytes("abc.sha"));
  // This GUID names a type of signature list entry, not a hash algorithm, even though both speak
  // of SHA-256.
  EXPECT_EQ(service_.Protocol()->HashBuffers(service_.Protocol(), &EFI_CERT_SHA256_GUID, 3, buffers, sizes,
                                             digest.data()),
            EFI_UNSUPPORTED);
}

TEST_F(SignatureServiceTest, InstalledInRuntimeMemory) {
  SimPlatform platform;
  SignatureService service;
  ASSERT_NE(service.Install(platform), nullptr);
  VOID* found = nullptr;
  EFI_GUID guid = SignatureService::kProtocolGuid;
  ASSERT_EQ(platform.BootServices()->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, service.Protocol());
  // A non-null virtual address is the test's sign that the interface lies in runtime memory.
  EXPECT_NE(VirtualOf(found), nullptr);
}

}  // namespace
}  // namespace nvram_test
