// The certificate reader: hand-built certificates for each acceptance rule, the certificates of
// the system's CA bundle and certificates made by openssl at test time, and damaged ones.
#include "secureboot/x509_certificate.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "secureboot/certificate_check.h"
#include "secureboot/x509_pool.h"
#include "support/pem_bundle.h"
#include "support/signing_tools.h"

namespace nvram_test {
namespace {

using Bytes = std::vector<uint8_t>;

// DER building blocks.
Bytes Tlv(uint8_t tag, const Bytes& content) {
  // Writes the shortest length form, as DER demands: 5 becomes 05, 200 becomes 81 C8, 300 becomes
  // 82 01 2C. Contents over 65535 bytes would lose their upper length bits, so keep them below
  // that.
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Empty parts add nothing, which is how a test drops an optional element: it clears the part and
// the enclosing length shrinks with it.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// Takes the raw content bytes and adds no sign byte, so tests can build serials with a leading
// zero, overlong ones and empty ones.
Bytes Int(const Bytes& value) { return Tlv(0x02, value); }
// The tag picks the string type: 0x0C is UTF8String, 0x13 PrintableString, 0x16 IA5String, 0x17
// UTCTime and 0x18 GeneralizedTime. The characters are not checked against it.
Bytes Str(uint8_t tag, const std::string& s) { return Tlv(tag, Bytes(s.begin(), s.end())); }
// Expects the OID content already in its base-128 form, so malformed encodings can be passed as
// well.
Bytes Oid(const Bytes& encoded) { return Tlv(0x06, encoded); }

const Bytes kSha256Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes kRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kCommonName = {0x55, 0x04, 0x03};
const Bytes kCountry = {0x55, 0x04, 0x06};
const Bytes kEmail = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
const Bytes kTitle = {0x55, 0x04, 0x0C};  // not kept
const Bytes kKeyUsage = {0x55, 0x1D, 0x0F};
const Bytes kBasicConstraints = {0x55, 0x1D, 0x13};
const Bytes kSubjectKeyId = {0x55, 0x1D, 0x0E};

// One name component: a SET around a SEQUENCE of OID and value. The value must be a complete
// element with its own tag and length.
Bytes Attribute(const Bytes& oid, const Bytes& value) { return Set({Seq({Oid(oid), value})}); }
Bytes CommonName(const std::string& cn) { return Seq({Attribute(kCommonName, Str(0x0C, cn))}); }
Bytes Algorithm(const Bytes& oid) { return Seq({Oid(oid), Tlv(0x05, {})}); }
Bytes UtcTime(const std::string& t) { return Str(0x17, t); }
// critical has three states: negative leaves the flag out, 0 writes an explicit FALSE and any
// positive value writes TRUE as 0xFF. The explicit FALSE is needed because DER leaves out default
// values, and the reader is expected to refuse it.
Bytes Extension(const Bytes& oid, const Bytes& value, int critical = -1) {
  Bytes flag = critical < 0 ? Bytes{} : Tlv(0x01, {static_cast<uint8_t>(critical ? 0xFF : 0x00)});
  return Seq({Oid(oid), flag, Tlv(0x04, value)});
}

// The parts of a certificate, each replaceable by a test.
struct CertParts {
  // The version sits in an explicit [0] wrapper and counts from 0, so 2 means version 3, the
  // version that allows the extensions in trailing.
  Bytes version = Tlv(0xA0, Int({0x02}));
  Bytes serial = Int({0x01, 0x23});
  Bytes issuer = CommonName("Test CA");
  Bytes validity = Seq({UtcTime("240101000000Z"), UtcTime("340101000000Z")});
  Bytes subject = CommonName("Test Signer");
  // The BIT STRING starts with its count of unused bits, here 0. The key itself is the 5 bytes
  // behind it, a small SEQUENCE in place of a real RSA key.
  Bytes key = Seq({Algorithm(kRsa), Tlv(0x03, {0x00, 0x30, 0x03, 0x02, 0x01, 0x01})});
  // Whatever follows the key inside the signed part. By default this is the [3] wrapper with a
  // single extension, an empty basicConstraints.
  Bytes trailing = Tlv(0xA3, Seq({Extension(kBasicConstraints, Seq({}))}));
  // Filler bytes, not a real signature. The reader accepts them, so a successful parse says
  // something about structure and nothing about who signed.
  Bytes signature = Tlv(0x03, {0x00, 0xAA, 0xBB});

  // The element order is fixed by the X.509 format. The algorithm appears twice, inside the signed
  // part and again in front of the signature, and both copies are the same here.
  Bytes Build() const {
    Bytes tbs = Seq({version, serial, Algorithm(kSha256Rsa), issuer, validity, subject, key, trailing});
    return Seq({tbs, Algorithm(kSha256Rsa), signature});
  }
};

// Gives each test its own pool. The reader takes its memory from global driver state, so it has to
// be set up before a parse and detached afterwards.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.assign(X509_POOL_SIZE, 0);
    InitX509Pool(pool_.data(), pool_.size());
  }
  // Runs before pool_ is destroyed, so the global state does not keep a pointer to freed memory.
  void TearDown() override { gDriverState.X509Reader = {}; }

  // Empties the pool first, so a certificate returned by an earlier call must not be used any
  // more. The result also points into der (Certificate, ToBeSigned); callers that pass a temporary
  // must leave those fields alone.
  const X509_CERTIFICATE* Parse(const Bytes& der) {
    X509PoolEmpty();
    return ParseX509Certificate(der.data(), der.size());
  }

  std::vector<uint8_t> pool_;
};

TEST_F(X509Test, ReadsTheFieldsOfAVersion3Certificate) {
  CertParts parts;
  // 0x9A has its top bit set, so DER puts a zero byte in front to keep the number positive. The
  // reader drops that byte, hence length 2 and 0x9A first.
  parts.serial = Int({0x00, 0x9A, 0x01});
  parts.subject = Seq({Attribute(kCountry, Str(0x13, "DE")), Attribute(kCommonName, Tlv(0x1E, {0, 'K', 0, 'e', 0, 'y'})),
                       Attribute(kEmail, Str(0x16, "a@b.example"))});
  // The key usage value is a BIT STRING with 5 unused bits and the data byte A0. The
  // basicConstraints value holds the CA flag and a path length of 3.
  parts.trailing = Tlv(0xA3, Seq({Extension(kKeyUsage, {0x03, 0x02, 0x05, 0xA0}, 1),
                                  Extension(kBasicConstraints, Seq({Tlv(0x01, {0xFF}), Int({0x03})}), 1),
                                  Extension(kSubjectKeyId, Tlv(0x04, {1, 2, 3}))}));
  Bytes der = parts.Build();
  der.insert(der.end(), {0xDE, 0xAD});  // trailing bytes after the certificate are ignored
  const X509_CERTIFICATE* c = Parse(der);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Version, 2u);
  ASSERT_EQ(c->SerialLength, 2u);
  EXPECT_EQ(c->SerialNumber[0], 0x9A);
  // Nine content bytes give seven arcs. The first byte packs two of them, 0x2A = 1 * 40 + 2, and
  // the bytes 86 48 give 6 * 128 + 72 = 840.
  EXPECT_EQ(c->SignatureAlgorithm.Count, 7u);
  EXPECT_EQ(c->SignatureAlgorithm.Arcs[0], 1u);
  EXPECT_EQ(c->SignatureAlgorithm.Arcs[1], 2u);
  EXPECT_EQ(c->SignatureAlgorithm.Arcs[2], 840u);
  EXPECT_EQ(c->SignatureAlgorithm.Arcs[6], 11u);
  // The subject has three attributes, but the e-mail address goes to Subject.Email and takes no
  // entry.
  ASSERT_EQ(c->Subject.Count, 2u);
  EXPECT_EQ(c->Subject.Entries[0].Type, static_cast<UINT32>(X509_ATTRIBUTE_COUNTRY));
  EXPECT_STREQ(c->Subject.Entries[0].Value, "DE");
  EXPECT_STREQ(c->Subject.Entries[1].Value, "Key");  // a BMPString keeps its low bytes
  EXPECT_STREQ(c->Subject.Email, "a@b.example");
  EXPECT_STREQ(c->Issuer.Entries[0].Value, "Test CA");
  // 2024-01-01 and, below, 2034-01-01, both at 00:00:00 UTC, in seconds since 1970.
  EXPECT_EQ(c->NotBefore, 1704067200u);
  EXPECT_EQ(c->NotAfter, 2019686400u);
  // The BIT STRING has 6 content bytes; the unused-bits byte is not part of the key. The signature
  // value loses its first byte in the same way, 3 to 2.
  EXPECT_EQ(c->PublicKeyLength, 5u);
  EXPECT_EQ(c->PublicKey[0], 0x30);
  EXPECT_EQ(c->SignatureValueLength, 2u);
  EXPECT_EQ(c->SignatureValue[0], 0xAA);
  // The subject key identifier was read too but sets no flag.
  EXPECT_EQ(c->ExtensionFlags, X509_EXTENSION_BASIC_CONSTRAINTS | X509_EXTENSION_PATH_LENGTH | X509_EXTENSION_KEY_USAGE);
  EXPECT_EQ(c->KeyUsage, 0x05u);
  // The raw BOOLEAN byte is kept, so code that uses IsCa should compare with 0 and not with 1.
  EXPECT_EQ(c->IsCa, 0xFFu);
  EXPECT_EQ(c->PathLength, 3u);
  EXPECT_EQ(c->Certificate, der.data());
  EXPECT_EQ(c->CertificateLength, der.size() - 2);
  // The offset depends on the size of the test data: the outer content is 239 bytes, which takes a
  // two-byte length. If the parts grow past 255 bytes, the offset becomes 4.
  EXPECT_EQ(c->ToBeSigned, der.data() + 3);  // after 30 81 nn
}

// One row of the rule table. change is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct RuleCase {
  const char* name;
  bool accepted;
  void (*change)(CertParts&);
};

// Makes GoogleTest print the row's name instead of its raw bytes. It is found by argument lookup,
// so it must stay in the namespace of RuleCase.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class X509RuleTest : public X509Test, public ::testing::WithParamInterface<RuleCase> {};

// Starts from parts that are accepted as they are, so a refusal can be put down to the one change
// of the row.
TEST_P(X509RuleTest, AcceptsOrRejects) {
  CertParts parts;
  GetParam().change(parts);
  EXPECT_EQ(Parse(parts.Build()) != nullptr, GetParam().accepted);
}

std::vector<Bytes> Repeat(const Bytes& b, int n) { return std::vector<Bytes>(static_cast<size_t>(n), b); }
// Does what Seq does for a number of items known only at run time, which an initializer list
// cannot hold.
Bytes SeqOf(const std::vector<Bytes>& items) {
  Bytes content;
  for (const Bytes& i : items) content.insert(content.end(), i.begin(), i.end());
  return Tlv(0x30, content);
}

// Limits come in pairs, the last accepted value and the first refused one: 20 and 21 serial bytes,
// kept attributes or OID arcs. 19 OID bytes of 0x01 make 20 arcs, since the first byte yields two.
// Attributes that are not kept do not count, so 21 titles pass. The OID 55 84 ends in a byte whose
// top bit promises another one. A signature may consist of the unused-bits byte alone, but not of
// nothing.
const RuleCase kRuleCases[] = {
    {"Version1WithTrailingElements", true,
     [](CertParts& p) {
       // A missing version element stands for version 1. The element after the key is then passed
       // over, while the same INTEGER is refused in a version 3 certificate.
       p.version.clear();
       p.trailing = Int({0x05});
     }},
    {"Version2WithExtensions", false, [](CertParts& p) { p.version = Tlv(0xA0, Int({0x01})); }},
    {"Version2WithUniqueIds", true,
     [](CertParts& p) {
       // The value 1 means version 2, which may carry the two unique identifiers, tags [1] and
       // [2], but no extensions.
       p.version = Tlv(0xA0, Int({0x01}));
       p.trailing = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x00, 0x02})});
     }},
    {"Version3WithOtherContextTagEnds", true, [](CertParts& p) { p.trailing = Tlv(0xA5, {0x01}); }},
    {"Version3WithUniversalTrailingElement", false, [](CertParts& p) { p.trailing = Int({0x05}); }},
    {"VersionValue3", false, [](CertParts& p) { p.version = Tlv(0xA0, Int({0x03})); }},
    {"VersionOfTwoBytes", false, [](CertParts& p) { p.version = Tlv(0xA0, Int({0x00, 0x02})); }},
    {"SerialOf20BytesLeadingZero", true,
     [](CertParts& p) {
       // The limit of 20 counts the content bytes including the leading zero, although the zero is
       // not stored later.
       Bytes s(20, 0x11);
       s[0] = 0;
       p.serial = Int(s);
     }},
    {"SerialOf21Bytes", false, [](CertParts& p) { p.serial = Int(Bytes(21, 0x11)); }},
    {"SerialEmpty", false, [](CertParts& p) { p.serial = Int({}); }},
    {"UtcYear49And50", true, [](CertParts& p) { p.validity = Seq({UtcTime("500101000000Z"), UtcTime("491231235959Z")}); }},
    {"UtcTimeWithoutZ", false, [](CertParts& p) { p.validity = Seq({UtcTime("2401010000000"), UtcTime("340101000000Z")}); }},
    {"UtcTimeOf15Characters", false,
     [](CertParts& p) { p.validity = Seq({UtcTime("20240101000000Z"), UtcTime("340101000000Z")}); }},
    {"GeneralizedTime", true,
     [](CertParts& p) { p.validity = Seq({Str(0x18, "19491231235959Z"), Str(0x18, "20991231235959.5Z")}); }},
    {"GeneralizedTimeTooShort", false,
     [](CertParts& p) { p.validity = Seq({Str(0x18, "202401010000Z"), UtcTime("340101000000Z")}); }},
    {"TimeMonth13", false, [](CertParts& p) { p.validity = Seq({UtcTime("241301000000Z"), UtcTime("340101000000Z")}); }},
    {"TimeOfOtherTag", false, [](CertParts& p) { p.validity = Seq({Str(0x13, "240101000000Z"), UtcTime("340101000000Z")}); }},
    {"OneTimeOnly", false, [](CertParts& p) { p.validity = Seq({UtcTime("240101000000Z")}); }},
    {"EmptyNames", true,
     [](CertParts& p) {
       // An empty SEQUENCE is a valid name without attributes, so Count may be 0 and code must not
       // assume a first entry.
       p.issuer = Seq({});
       p.subject = Seq({});
     }},
    {"Subject20KeptAttributes", true,
     [](CertParts& p) { p.subject = SeqOf(Repeat(Attribute(kCommonName, Str(0x0C, "x")), 20)); }},
    {"Subject21KeptAttributes", false,
     [](CertParts& p) { p.subject = SeqOf(Repeat(Attribute(kCommonName, Str(0x0C, "x")), 21)); }},
    {"Subject21OtherAttributes", true,
     [](CertParts& p) { p.subject = SeqOf(Repeat(Attribute(kTitle, Str(0x0C, "x")), 21)); }},
    {"SubjectEmailTwice", true,
     [](CertParts& p) {
       p.subject = Seq({Attribute(kEmail, Str(0x16, "a@x")), Attribute(kEmail, Str(0x16, "b@x"))});
     }},
    {"NameElementNotASet", false, [](CertParts& p) { p.subject = Seq({Seq({Seq({Oid(kCommonName), Str(0x0C, "x")})})}); }},
    {"NameValueNotUniversal", false,
     [](CertParts& p) { p.subject = Seq({Set({Seq({Oid(kCommonName), Tlv(0x80, {'x'})})})}); }},
    {"NameWithoutValue", false, [](CertParts& p) { p.subject = Seq({Set({Seq({Oid(kCommonName)})})}); }},
    {"ExtensionCriticalTrue", true,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kSubjectKeyId, Tlv(0x04, {1}), 1)})); }},
    {"ExtensionCriticalFalseExplicit", false,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kSubjectKeyId, Tlv(0x04, {1}), 0)})); }},
    {"ExtensionWithoutOctetString", false,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Seq({Oid(kSubjectKeyId), Int({1})})})); }},
    {"KeyUsageNotABitString", false, [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kKeyUsage, Int({1}))})); }},
    {"KeyUsageEmptyBitString", false,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kKeyUsage, Tlv(0x03, {}))})); }},
    {"BasicConstraintsPathLengthAlone", true,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kBasicConstraints, Seq({Int({0x01})}))})); }},
    {"BasicConstraintsOtherFirstElement", false,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kBasicConstraints, Seq({Tlv(0x04, {})}))})); }},
    {"BasicConstraintsNotASequence", false,
     [](CertParts& p) { p.trailing = Tlv(0xA3, Seq({Extension(kBasicConstraints, Int({1}))})); }},
    {"ExtensionsNotASequence", false, [](CertParts& p) { p.trailing = Tlv(0xA3, Int({1})); }},
    {"OidOf20Arcs", true, [](CertParts& p) { p.issuer = Seq({Attribute(Bytes(19, 0x01), Str(0x0C, "x"))}); }},
    {"OidOf21Arcs", false, [](CertParts& p) { p.issuer = Seq({Attribute(Bytes(20, 0x01), Str(0x0C, "x"))}); }},
    {"OidEndingInsideASubIdentifier", false, [](CertParts& p) { p.issuer = Seq({Attribute({0x55, 0x84}, Str(0x0C, "x"))}); }},
    {"PublicKeyEmptyBitString", false, [](CertParts& p) { p.key = Seq({Algorithm(kRsa), Tlv(0x03, {})}); }},
    {"SignatureWithUnusedBits", false, [](CertParts& p) { p.signature = Tlv(0x03, {0x01, 0xAA}); }},
    {"SignatureEmpty", false, [](CertParts& p) { p.signature = Tlv(0x03, {}); }},
    {"SignatureOnlyUnusedBitsByte", true, [](CertParts& p) { p.signature = Tlv(0x03, {0x00}); }},
};

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, X509RuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST_F(X509Test, TimesAndSerialsAsStored) {
  CertParts parts;
  Bytes s(20, 0x11);
  s[0] = 0;
  parts.serial = Int(s);
  // Two-digit years split at 50: 50 to 99 belong to the 1900s and 00 to 49 to the 2000s. The start
  // therefore lies before 1970 and is stored as 0, while the end exceeds the signed 32-bit range.
  parts.validity = Seq({UtcTime("500101000000Z"), UtcTime("491231235959Z")});
  const X509_CERTIFICATE* c = Parse(parts.Build());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->SerialLength, 19u);
  EXPECT_EQ(c->NotBefore, 0u);            // 1950 reads as the start of 1970
  EXPECT_EQ(c->NotAfter, 2524607999u);    // 2049-12-31 23:59:59

  // Each field is still two characters wide, so both strings have the 13 characters of a UTCTime.
  // " 1" reads as 1, and the day "1a" stops at the letter and also reads as 1, which makes both
  // dates 2024-01-01.
  parts.validity = Seq({UtcTime("24 1 1 0 0 0Z"), UtcTime("24011a000000Z")});
  c = Parse(parts.Build());
  ASSERT_NE(c, nullptr);  // blanks and trailing non-digits are read the tolerant way
  EXPECT_EQ(c->NotBefore, 1704067200u);
  EXPECT_EQ(c->NotAfter, 1704067200u);
}

TEST_F(X509Test, SkippedAttributesTakeNoEntry) {
  CertParts parts;
  // Four attributes lead to two entries: the title is skipped without leaving a gap, and the
  // second member of the SET is not taken.
  parts.subject = Seq({Attribute(kTitle, Str(0x0C, "t")), Attribute(kCommonName, Str(0x0C, "n")),
                       Set({Seq({Oid(kCommonName), Str(0x0C, "first")}), Seq({Oid(kCommonName), Str(0x0C, "second")})})});
  const X509_CERTIFICATE* c = Parse(parts.Build());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Subject.Count, 2u);
  EXPECT_STREQ(c->Subject.Entries[0].Value, "n");
  EXPECT_STREQ(c->Subject.Entries[1].Value, "first");  // only the first attribute of a SET
}

TEST_F(X509Test, RunsOutOfPoolWithoutWritingOutsideIt) {
  // A pool just large enough for the record and a few strings.
  std::vector<uint8_t> small(2048 + 512, 0x5A);
  // Replaces the fixture's pool and announces only the first 2048 bytes. The last 512 act as a
  // guard area that must keep its 0x5A pattern.
  InitX509Pool(small.data(), 2048);
  CertParts parts;
  // The rule table accepts this very subject with the full pool, so the refusal below comes from
  // the lack of memory and not from the attribute limit.
  parts.subject = SeqOf(Repeat(Attribute(kCommonName, Str(0x0C, "x")), 20));
  // Build runs twice, for the pointer and for the length. Both temporaries live until the call has
  // returned, and equal parts give equal sizes.
  EXPECT_EQ(ParseX509Certificate(parts.Build().data(), parts.Build().size()), nullptr);
  for (size_t i = 2048; i < small.size(); ++i) ASSERT_EQ(small[i], 0x5A) << i;
}

TEST_F(X509Test, KeyDataCheckEmptiesThePoolAroundTheRead) {
  CertParts parts;
  Bytes good = parts.Build();
  // Version 2 with extensions is refused by the reader. One byte differs from the good
  // certificate, so the size is the same and only the full parse can tell them apart.
  parts.version = Tlv(0xA0, Int({0x01}));  // a SEQUENCE of the right size, not a certificate read
  Bytes bad = parts.Build();
  X509PoolAllocate(1000);  // left over: emptied before the read
  EXPECT_EQ(CheckX509Certificate(good.data(), good.size()), EFI_SUCCESS);
  // The high-water mark is back at the start of the data area: the check leaves no allocation
  // behind, so its parsed record is gone when it returns.
  EXPECT_EQ(gDriverState.X509Reader.Pool->HighWater, gDriverState.X509Reader.Pool->DataStart);
  EXPECT_EQ(CheckX509Certificate(bad.data(), bad.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckX509Certificate(good.data(), 0), EFI_INVALID_PARAMETER);
  // Has to be the last step, as the pool stays detached until the next SetUp.
  gDriverState.X509Reader = {};  // no pool: nothing can be read
  EXPECT_EQ(CheckX509Certificate(good.data(), good.size()), EFI_INVALID_PARAMETER);
}

// Damaged input: every truncation and every single-bit flip of a real certificate is read
// without a fault; truncations are all refused.
TEST_F(X509Test, TruncatedAndBitFlippedCertificates) {
  SigningWorkspace ws;
  // Needs the openssl command on the machine. The key is generated on each run, so the certificate
  // bytes and the count printed below vary.
  ASSERT_TRUE(ws.Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj '/CN=Flip/O=Test' -days 30 "
                    "-outform DER -out c.der"));
  Bytes der = ws.Bytes("c.der");
  ASSERT_NE(Parse(der), nullptr);
  // Starts at 0 to include the empty input. The outer SEQUENCE states the full length, so each
  // shorter piece falls short of it and has to be refused.
  for (size_t n = 0; n < der.size(); ++n) {
    Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(Parse(cut), nullptr) << "cut at " << n;
  }
  size_t accepted = 0;
  // Flips one bit at a time in a fresh copy. Whether a flip is accepted is not asserted, because a
  // change inside a name, key or signature value can leave the structure intact; the point is that
  // the reader survives each input.
  for (size_t bit = 0; bit < der.size() * 8; ++bit) {
    Bytes flipped = der;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (Parse(flipped) != nullptr) ++accepted;
  }
  std::cout << "bit flips of a " << der.size() << "-byte certificate: " << accepted << " of " << der.size() * 8
            << " still read (flips inside values)\n";
}

// openssl-made certificates of the kinds a key database holds.
TEST_F(X509Test, OpensslCertificates) {
  SigningWorkspace ws;
  struct Kind {
    const char* name;
    const char* key;
    const char* extra;
  };
  // The extra column adds options to the command. In the last row the alternative name holds a
  // different address from the subject.
  const Kind kinds[] = {
      {"rsa2048-v3", "-newkey rsa:2048", ""},
      {"rsa4096-v3", "-newkey rsa:4096", ""},
      {"p256-v3", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", ""},
      {"p384-v3", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", ""},
      {"rsa2048-v3-ca", "-newkey rsa:2048", "-addext basicConstraints=critical,CA:TRUE,pathlen:2 "
                                            "-addext keyUsage=critical,keyCertSign,cRLSign"},
      {"rsa2048-v3-email", "-newkey rsa:2048", "-addext subjectAltName=email:a@b.example"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string file = std::string(k.name) + ".der";
    // The key file is overwritten in each round, since only the certificate is needed afterwards.
    ASSERT_TRUE(ws.Sh(std::string("openssl req -x509 -nodes -keyout k.pem ") + k.key + " " + k.extra +
                      " -subj '/C=DE/ST=Berlin/L=Berlin/O=Test/OU=Keys/CN=" + k.name +
                      "/emailAddress=k@example.org' -days 3650 -outform DER -out " + file));
    const X509_CERTIFICATE* c = Parse(ws.Bytes(file));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Version, 2u);
    // The subject has seven attributes; the e-mail address is kept apart, which leaves six
    // entries.
    EXPECT_EQ(c->Subject.Count, 6u);
    // The address comes from the subject, also for the row whose alternative name extension holds
    // another one.
    EXPECT_STREQ(c->Subject.Email, "k@example.org");
  }
  // Version 1 certificates: a self-signed one from x509 -req without extensions.
  for (const char* key : {"rsa:2048", "rsa:4096"}) {
    SCOPED_TRACE(key);
    // Goes through a signing request because req -x509 would add extensions and make it version 3.
    // The stored version value is then 0.
    ASSERT_TRUE(ws.Sh(std::string("openssl req -new -nodes -newkey ") + key +
                      " -keyout v1.key -subj '/CN=Version One' -out v1.csr && "
                      "openssl x509 -req -in v1.csr -signkey v1.key -days 30 -outform DER -out v1.der"));
    const X509_CERTIFICATE* c = Parse(ws.Bytes("v1.der"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Version, 0u);
  }
  // The same route with a P-384 key, so version 1 is not tried with RSA alone.
  ASSERT_TRUE(ws.Sh("openssl ecparam -name secp384r1 -genkey -noout -out ec.key && "
                    "openssl req -new -key ec.key -subj '/CN=EC v1' -out ec.csr && "
                    "openssl x509 -req -in ec.csr -signkey ec.key -days 30 -outform DER -out ecv1.der"));
  const X509_CERTIFICATE* c = Parse(ws.Bytes("ecv1.der"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Version, 0u);
}

// Every certificate of the system's CA bundle, converted to DER here.
TEST_F(X509Test, CaBundle) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::vector<DerCertificate> certs = ReadPemBundle(bundle);
  size_t total = certs.size(), accepted = 0;
  // Grouped by reason for the printout. The reader returns just null without a reason, so refused
  // certificates end up under "?".
  std::map<std::string, std::vector<std::string>> rejected;
  for (const DerCertificate& cert : certs) {
    if (Parse(cert.der) != nullptr) {
      ++accepted;
    } else {
      rejected["?"].push_back(cert.subject);
    }
  }
  std::cout << "CA bundle: " << total << " certificates, " << accepted << " accepted\n";
  for (const auto& [rule, names] : rejected) {
    for (const std::string& n : names) std::cout << "  rejected (" << rule << "): " << n << "\n";
  }
  // Guards against an empty or tiny bundle, for which 0 of 0 accepted would pass the next check.
  EXPECT_GT(total, 100u);
  // Refused subjects have been printed by now, so a failure here can be traced to its
  // certificates.
  EXPECT_EQ(accepted, total);
}

}  // namespace
}  // namespace nvram_test
