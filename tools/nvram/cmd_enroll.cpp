// nvram enroll: a whole Secure Boot key set on an image from PEM certificates, in the order
// firmware setup would take it (dbx, db, KEK, then PK), each as a time-based authenticated update
// signed on the fly with OpenSSL by the key that governs it once PK is enrolled. One refusal and
// nothing is saved.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_guids.h"
#include "tools/nvram/command_support.h"
#include "tools/nvram/files.h"

namespace nvram_tool {

namespace {

// Turns PEM certificates and hashes into signature lists, wraps each list in a time-stamped
// authenticated update, and passes the updates to the driver one by one. Enroll first builds the
// payloads and loads the signing keys, then opens the image and asks before each update whether PK
// is enrolled, which decides whether AuthenticatedUpdate gets a signer. The small helpers write
// the binary layouts byte by byte, and Sign leaves the cryptography to OpenSSL. The order of the
// updates and their rising time stamps matter, and Commit is reached only when each update was
// accepted.
const char kEnrollHelp[] = R"(usage: nvram enroll IMAGE [--pk CERT] [--kek LIST] [--db LIST] [--dbx LIST]
                    [--pk-key KEY --pk-cert CERT] [--kek-key KEY --kek-cert CERT]
                    [--owner GUID] [--time "YYYY-MM-DD HH:MM:SS"] [layout options]

Writes the key variables of Secure Boot through SetVariable, as time-based authenticated updates
(attributes NV,BS,RT,TA) that the driver checks as it checks any caller's:
  --pk CERT        replace PK with the PEM certificate CERT
  --kek LIST       append to KEK the PEM certificates of LIST (comma-separated)
  --db LIST        append to db the PEM certificates or SHA-256 hashes (64 hex digits) of LIST
  --dbx LIST       replace dbx with the certificates or SHA-256 hashes of LIST
The updates are made in the order dbx, db, KEK, PK. In Setup mode (no PK enrolled) they need no
signature. Once PK is enrolled, KEK and PK updates are signed with --pk-key/--pk-cert (PK's
private key and certificate, PEM) and db and dbx updates with --kek-key/--kek-cert (a KEK
certificate's key, or PK's when no KEK key is given). A refused update (a wrong key gives
EFI_SECURITY_VIOLATION) leaves the image as it was. Each update carries the time --time (default:
now, UTC), one second later for each update after the first. --owner sets the signature owner GUID
(default: all zero). Show the result with nvram secureboot IMAGE or nvram list IMAGE.
)";

// Non-volatile 0x01, boot 0x02, runtime 0x04 and time-based authenticated write 0x20 add up to
// 0x27. The second constant adds the append bit 0x40, which extends the stored lists where the
// first replaces them.
constexpr UINT32 kTimeBased = 0x27;
constexpr UINT32 kTimeBasedAppend = 0x67;

// A private key with its certificate. The shared pointers carry the OpenSSL free functions as
// deleters, so copies of a Signer share both objects.
struct Signer {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// Takes the earliest entry off OpenSSL's error queue, with a leading colon so that it can be
// appended to a message. An empty queue gives an empty string, which leaves the message unchanged.
std::string OpensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "";
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  return std::string(": ") + text;
}

std::shared_ptr<BIO> OpenPem(const std::string &path) {
  Bytes pem = ReadInputFile(path);
  BIO *bio = BIO_new(BIO_s_mem());
  // A memory BIO keeps its own copy of what is written to it, so the local buffer may go when the
  // function returns.
  BIO_write(bio, pem.data(), static_cast<int>(pem.size()));
  return std::shared_ptr<BIO>(bio, BIO_free);
}

std::shared_ptr<X509> ReadCertificate(const std::string &path) {
  auto bio = OpenPem(path);
  // Reads the first certificate of the file only; further ones in a bundle are ignored. Each
  // certificate therefore needs its own file in a list.
  X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) throw UsageError(path + ": not a PEM certificate" + OpensslError());
  return std::shared_ptr<X509>(cert, X509_free);
}

std::shared_ptr<EVP_PKEY> ReadKey(const std::string &path) {
  auto bio = OpenPem(path);
  // With neither a callback nor a passphrase given, OpenSSL falls back to its default, which asks
  // on the terminal if the key is encrypted.
  EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) throw UsageError(path + ": not a PEM private key" + OpensslError());
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Bytes Der(X509 *cert) {
  unsigned char *der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free. An error returns a negative length, which gives an empty result here.
  int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Lowest byte first, as the UEFI structures need on any host: 0x27 is stored as 27 00 00 00.
void PutU32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// A GUID as it stands in a signature list: its three leading fields little-endian, then its
// eight bytes.
void PutGuid(Bytes &out, const EFI_GUID &g) {
  PutU32(out, g.Data1);
  PutU16(out, g.Data2);
  PutU16(out, g.Data3);
  for (uint8_t b : g.Data4) out.push_back(b);
}

// One EFI_SIGNATURE_LIST holding one entry.
Bytes SignatureList(const EFI_GUID &type, const EFI_GUID &owner, const Bytes &data) {
  Bytes list;
  PutGuid(list, type);
  // 28 is the list header: a 16-byte type GUID and three 32-bit sizes. An entry is a 16-byte owner
  // GUID plus the data, so a SHA-256 hash makes a list of 28 + 16 + 32 = 76 bytes with a signature
  // size of 48. The size between the two is the optional signature header, which is absent.
  // Certificates differ in length, and entries within a list must be equally long, hence one list
  // per entry.
  PutU32(list, static_cast<uint32_t>(28 + 16 + data.size()));
  PutU32(list, 0);
  PutU32(list, static_cast<uint32_t>(16 + data.size()));
  PutGuid(list, owner);
  list.insert(list.end(), data.begin(), data.end());
  return list;
}

std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> items;
  size_t start = 0;
  // Empty items are dropped: "a,,b," gives "a" and "b". The last round leaves start one past the
  // end of the text, which is what ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

bool IsSha256Hex(const std::string &item) {
  if (item.size() != 64) return false;
  for (char c : item) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The lists of LIST: one per certificate or hash, in order.
Bytes ListsOf(const std::string &items, const EFI_GUID &owner, bool hashes) {
  Bytes lists;
  for (const std::string &item : Split(items)) {
    Bytes part;
    // Hashes are allowed for db and dbx only. For KEK and PK the flag is false, so 64 hex digits
    // are taken as a file name there. Where hashes are allowed, a certificate file with such a
    // name would be read as a hash.
    if (hashes && IsSha256Hex(item)) {
      Bytes hash;
      for (size_t i = 0; i < 64; i += 2) hash.push_back(static_cast<uint8_t>(std::stoi(item.substr(i, 2), nullptr, 16)));
      part = SignatureList(EFI_CERT_SHA256_GUID, owner, hash);
    } else {
      part = SignatureList(EFI_CERT_X509_GUID, owner, Der(ReadCertificate(item).get()));
    }
    lists.insert(lists.end(), part.begin(), part.end());
  }
  // Reached by an empty text or one made up of commas alone.
  if (lists.empty()) throw UsageError("an empty list of keys");
  return lists;
}

// The EFI_TIME of the update, as 16 bytes.
Bytes TimeStamp(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0. The year takes two bytes, low one first: 2024 is
  // 0x07E8 and is stored as E8 07.
  int year = utc.tm_year + 1900;
  Bytes out = {static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(utc.tm_mon + 1),
               static_cast<uint8_t>(utc.tm_mday), static_cast<uint8_t>(utc.tm_hour),
               static_cast<uint8_t>(utc.tm_min), static_cast<uint8_t>(utc.tm_sec)};
  // The seven bytes so far are followed by padding, nanoseconds, time zone and daylight. UEFI
  // requires these to be zero in the time stamp of an authenticated variable.
  out.resize(16, 0);
  return out;
}

std::time_t ParseTime(const std::string &text) {
  std::tm tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime stops after the last field it matched, so text left over behind the seconds is
  // checked for separately and refused.
  if (end == nullptr || *end != 0) throw UsageError("--time: expected \"YYYY-MM-DD HH:MM:SS\", got \"" + text + "\"");
  // Reads the fields as UTC, matching gmtime_r in TimeStamp; mktime would shift the time by the
  // local zone.
  return timegm(&tm);
}

// PKCS#7 SignedData (detached, SHA-256, no signed attributes) over Content, in a ContentInfo.
Bytes Sign(const Signer &signer, const Bytes &content) {
  // This BIO refers to the caller's bytes without copying them, so content must stay alive and
  // unchanged until signing is done.
  std::shared_ptr<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
  // PKCS7_PARTIAL leaves the structure open, so that the signer can be added with an explicit
  // SHA-256 digest. PKCS7_final then digests the data and completes the signature. The flags are
  // repeated at each step because each call acts on its own.
  PKCS7 *p7 = PKCS7_sign(nullptr, nullptr, nullptr, data.get(),
                         PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL);
  bool ok = p7 != nullptr && PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha256(),
                                                   PKCS7_BINARY | PKCS7_NOATTR) != nullptr;
  ok = ok && PKCS7_final(p7, data.get(), PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR) == 1;
  unsigned char *der = nullptr;
  int n = ok ? i2d_PKCS7(p7, &der) : 0;
  PKCS7_free(p7);
  if (n <= 0) throw UsageError("signing failed" + OpensslError());
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The authenticated update of Name under Guid: EFI_VARIABLE_AUTHENTICATION_2 and the lists.
Bytes AuthenticatedUpdate(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &stamp,
                          const Bytes &payload, const Signer *signer) {
  Bytes signedData;
  if (signer != nullptr) {
    Bytes content;
    // What gets signed is the name, GUID, attributes, time stamp and new lists, in that order and
    // without separators. The name is UTF-16LE without its terminating NUL: "db" contributes 64 00
    // 62 00. The attributes include the append bit and must equal those passed to SetVariable, or
    // the signature will not verify.
    for (char16_t c : name) content.insert(content.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    PutGuid(content, guid);
    PutU32(content, attributes);
    content.insert(content.end(), stamp.begin(), stamp.end());
    content.insert(content.end(), payload.begin(), payload.end());
    signedData = Sign(*signer, content);
  }
  Bytes out = stamp;
  // The length covers the certificate part only: 4 bytes for itself, 2 for the revision, 2 for the
  // type and 16 for the GUID, plus the signed data. The payload starts right behind it, so a wrong
  // length would shift where the lists begin. Without a signer it is just 24.
  PutU32(out, static_cast<uint32_t>(24 + signedData.size()));
  // Revision 0x0200 and certificate type 0x0EF1, both little-endian.
  out.insert(out.end(), {0x00, 0x02, 0xF1, 0x0E});
  PutGuid(out, EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), signedData.begin(), signedData.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Gives nothing when neither option is present, and treats one without the other as an error. The
// pair is matched here, so that mixed-up files are reported by name and not as a refused signature
// later.
std::optional<Signer> SignerFrom(const ParsedArgs &args, const char *keyOption, const char *certOption) {
  auto key = args.Value(keyOption);
  auto cert = args.Value(certOption);
  if (!key && !cert) return std::nullopt;
  if (!key || !cert) throw UsageError(std::string("--") + keyOption + " and --" + certOption + " go together");
  Signer s{ReadKey(*key), ReadCertificate(*cert)};
  if (X509_check_private_key(s.cert.get(), s.key.get()) != 1) {
    throw UsageError(*key + " is not the key of " + *cert);
  }
  return s;
}

// PK counts as enrolled only if it can be read and carries an authenticated-write attribute.
bool PkEnrolled(DriverSession &session) {
  UINT32 attributes = 0;
  Bytes data;
  return session.GetVariable({u"PK", EFI_GLOBAL_VARIABLE}, &attributes, &data) == EFI_SUCCESS &&
         (attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS));
}

int Enroll(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram enroll IMAGE [--pk CERT] [--kek LIST] [--db LIST] [--dbx LIST]");
  EFI_GUID owner{};
  if (auto v = args.Value("owner")) owner = ParseGuid(*v);
  // A prepared update whose payload is not yet signed, since whether it needs a signature is known
  // only once the session runs. The GUID is a pointer to one of the global constants, which
  // outlive the list.
  struct Update {
    std::u16string name;
    const EFI_GUID *guid;
    UINT32 attributes;
    Bytes payload;
    bool byPk;  // governed by PK (KEK, PK) rather than by KEK (db, dbx)
  };
  std::vector<Update> updates;
  if (auto v = args.Value("dbx")) updates.push_back({u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeBased, ListsOf(*v, owner, true), false});
  if (auto v = args.Value("db")) updates.push_back({u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, kTimeBasedAppend, ListsOf(*v, owner, true), false});
  if (auto v = args.Value("kek")) updates.push_back({u"KEK", &EFI_GLOBAL_VARIABLE, kTimeBasedAppend, ListsOf(*v, owner, false), true});
  if (auto v = args.Value("pk")) {
    // ListsOf would accept several certificates, but PK holds a single one, so the count is
    // checked beforehand.
    if (Split(*v).size() != 1) throw UsageError("--pk takes one certificate");
    updates.push_back({u"PK", &EFI_GLOBAL_VARIABLE, kTimeBased, ListsOf(*v, owner, false), true});
  }
  if (updates.empty()) throw UsageError("nothing to enroll: give --pk, --kek, --db or --dbx");
  // Both pairs are loaded whenever they are given, even if Setup mode makes them unnecessary. A
  // bad key file thus fails before the image is opened.
  std::optional<Signer> pkSigner = SignerFrom(args, "pk-key", "pk-cert");
  std::optional<Signer> kekSigner = SignerFrom(args, "kek-key", "kek-cert");
  std::time_t time = args.Value("time") ? ParseTime(*args.Value("time")) : std::time(nullptr);

  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  WriteSession ws(img);
  ws.Session().StartSecureBoot();
  for (const Update &u : updates) {
    // Once PK is enrolled (it may be by an earlier update of this command) the update is signed.
    const Signer *signer = nullptr;
    if (PkEnrolled(ws.Session())) {
      // KEK and PK updates accept only the PK signer; a KEK key alone does not help there. For db
      // and dbx the KEK signer is preferred and the PK signer stands in for it.
      signer = u.byPk ? (pkSigner ? &*pkSigner : nullptr) : (kekSigner ? &*kekSigner : pkSigner ? &*pkSigner : nullptr);
      if (signer == nullptr) {
        throw UsageError("PK is enrolled: updating " + Utf16ToUtf8(u.name) + " needs " +
                         (u.byPk ? "--pk-key and --pk-cert" : "--kek-key and --kek-cert (or --pk-key and --pk-cert)"));
      }
    }
    // The post-increment gives the first update the chosen time itself and each following one a
    // second more: 12:00:00, 12:00:01, and so on.
    Bytes request = AuthenticatedUpdate(u.name, *u.guid, u.attributes, TimeStamp(time++), u.payload, signer);
    VariableId id{u.name, *u.guid};
    EFI_STATUS status = ws.Session().SetVariable(id, u.attributes, request);
    if (EFI_ERROR(status)) {
      ws.Fail("enroll " + FormatVariableId(id), status,
              status == EFI_SECURITY_VIOLATION
                  ? (signer != nullptr ? " (the signature or the timestamp was not accepted: is it the right key?)"
                                       : " (the timestamp is not later than the stored one)")
                  : "");
    }
    std::printf("%s %s\n", u.attributes & EFI_VARIABLE_APPEND_WRITE ? "appended to" : "set", FormatVariableId(id).c_str());
  }
  ws.Commit();
  return kExitOk;
}

}  // namespace

Command EnrollCommand() {
  return {"enroll", "enroll IMAGE KEYS", "set up Secure Boot keys: --pk, --kek, --db, --dbx from PEM certificates",
          kEnrollHelp,
          {{"pk", 0, true},
           {"kek", 0, true},
           {"db", 0, true},
           {"dbx", 0, true},
           {"pk-key", 0, true},
           {"pk-cert", 0, true},
           {"kek-key", 0, true},
           {"kek-cert", 0, true},
           {"owner", 0, true},
           {"time", 0, true}},
          Enroll};
}

}  // namespace nvram_tool
