// Signature list checks of key data: the size and type rules of each list, the walk over data
// that ends early or is malformed, and the duplicate filter of an append. Every input is copied
// into an allocation of exactly its size, so that the sanitizers see a read past the data.
#include "secureboot/signature_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform_services.h"
#include "secureboot/secure_boot_guids.h"
#include "support/signature_list_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// The bytes of V in a heap block of exactly their size.
struct ExactBytes {
  // An empty v still gets a one-byte block, so bytes.get() stays non-null while size is 0. That
  // keeps the empty case apart from the null pointer case, which has its own checks.
  explicit ExactBytes(const ByteVec& v) : size(v.size()), bytes(new uint8_t[v.size() == 0 ? 1 : v.size()]) {
    if (!v.empty()) std::memcpy(bytes.get(), v.data(), v.size());
  }
  // The copy has no bounds check, so n must not exceed size.
  ByteVec Prefix(uint64_t n) const { return ByteVec(bytes.get(), bytes.get() + n); }
  uint64_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// The pool has to exist for the whole call, because X.509 entries are parsed with memory from it.
// Tests that call ValidateSignatureLists directly pass data for which no certificate is read.
EFI_STATUS Validate(const ByteVec& data) {
  ScopedX509Pool pool;
  ExactBytes exact(data);
  return ValidateSignatureLists(exact.bytes.get(), exact.size);
}

// Builds a single list with one entry per fill value. The sizes matter below: a 28-byte list
// header, then 48 bytes per entry (16-byte owner GUID plus 32-byte hash), so {1} gives 76 bytes
// and {2, 3} gives 124.
ByteVec Sha256List(std::initializer_list<uint8_t> fills) {
  std::vector<ByteVec> entries;
  for (uint8_t f : fills) entries.push_back(Hash32(f));
  return SignatureList(EFI_CERT_SHA256_GUID, entries);
}

// A list has one size field for its entries, so certificates passed together must be equally long;
// the garbage ones below are made with cert.size() for that reason.
ByteVec X509List(std::vector<ByteVec> certificates) {
  return SignatureList(EFI_CERT_X509_GUID, certificates);
}

TEST(ValidateSignatureLists, PayloadsWithoutListsAreRefused) {
  ByteVec one = Sha256List({1});
  EXPECT_EQ(ValidateSignatureLists(nullptr, one.size()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(ValidateSignatureLists(one.data(), 0), EFI_SECURITY_VIOLATION);
  // One byte more than 128 KiB. A list walk over these zeros would meet list size 0, which
  // ListRules expects to end in EFI_INVALID_PARAMETER, so the other status shows that the total
  // size is judged first.
  ByteVec huge(0x20001, 0);
  EXPECT_EQ(Validate(huge), EFI_SECURITY_VIOLATION);
}

TEST(ValidateSignatureLists, EachSupportedTypeIsAccepted) {
  for (const EFI_GUID* type : SUPPORTED_SIGNATURE_TYPES) {
    SCOPED_TRACE(FormatGuid(*type));
    // An X.509 entry has to parse as a certificate, while the other types take any bytes here, so
    // one 32-byte value serves them.
    ByteVec entry = GuidEqual(type, &EFI_CERT_X509_GUID) ? TestCertificate() : Hash32(7);
    EXPECT_EQ(Validate(SignatureList(*type, {entry})), EFI_SUCCESS);
  }
}

TEST(ValidateSignatureLists, ListRules) {
  ByteVec cert = TestCertificate();
  ByteVec one = Sha256List({1});
  ByteVec two = Sha256List({2, 3});
  // A list whose size field says 24 in the last 24 bytes: its size fits but its other fields
  // would lie past the data.
  ByteVec tiny(24, 0);
  // Offset 16 is the list size field, right behind the 16-byte type GUID. Header size (20) and
  // entry size (24) follow it.
  PutU32(tiny, 16, 24);
  ByteVec big_tail = Concat({one, ByteVec(30, 0)});
  // The second list has 30 bytes left but claims 31. Its size field lies at 76 + 16 = 92.
  PutU32(big_tail, one.size() + 16, 31);
  struct Case {
    std::string name;
    ByteVec data;
    EFI_STATUS expected;
  };
  // The status tells which rule was broken. A first list that does not fit in the data gives
  // EFI_SECURITY_VIOLATION; a list that fits but has bad fields gives EFI_INVALID_PARAMETER,
  // wherever it stands. After one good list, a rest too short for a size field (under 20 bytes) or
  // for its claimed size just ends the walk with success. Entry sizes are checked against the 48
  // bytes behind the header: 16 divides them, 47 leaves 1 over. The 44-byte list has an owner but
  // no data (28 + 16), and one data byte more is enough.
  const std::vector<Case> cases = {
      {"one list", one, EFI_SUCCESS},
      {"two lists", Concat({one, two}), EFI_SUCCESS},
      {"ten stray bytes after a list", Concat({one, ByteVec(10, 0x5A)}), EFI_SUCCESS},
      {"second list claims more than is left", big_tail, EFI_SUCCESS},
      {"19 bytes after a list", Concat({one, ByteVec(19, 0xFF)}), EFI_SUCCESS},
      {"first list claims more than is present", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithListSize(77)),
       EFI_SECURITY_VIOLATION},
      {"first list truncated by one byte", ByteVec(one.begin(), one.end() - 1),
       EFI_SECURITY_VIOLATION},
      {"fewer than 20 bytes", ByteVec(19, 0), EFI_SECURITY_VIOLATION},
      {"size field fits but not the header", tiny, EFI_INVALID_PARAMETER},
      {"unknown type", SignatureList(EFI_CERT_TYPE_PKCS7_GUID, {Hash32(1)}), EFI_INVALID_PARAMETER},
      {"unknown second list", Concat({one, SignatureList(kSignatureOwnerB, {Hash32(1)})}), EFI_INVALID_PARAMETER},
      {"list size 0", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithListSize(0)), EFI_INVALID_PARAMETER},
      {"list of 44 bytes", SignatureList(EFI_CERT_SHA256_GUID, {ByteVec()}), EFI_INVALID_PARAMETER},
      {"list of 45 bytes", SignatureList(EFI_CERT_SHA256_GUID, {ByteVec(1, 9)}), EFI_SUCCESS},
      {"header size 4", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithHeader(ByteVec(4, 0))),
       EFI_INVALID_PARAMETER},
      {"signature size 0", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(0)), EFI_INVALID_PARAMETER},
      {"signature size 15", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(15)),
       EFI_INVALID_PARAMETER},
      {"signature size 16", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(16)),
       EFI_SUCCESS},
      {"entries do not divide the list", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(47)),
       EFI_INVALID_PARAMETER},
      {"signature size larger than the list", SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(0x1000)),
       EFI_INVALID_PARAMETER},
      {"bad list after a good one", Concat({one, SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(0))}),
       EFI_INVALID_PARAMETER},
      {"X.509 certificate", X509List({cert}), EFI_SUCCESS},
      {"X.509 with a garbage second certificate", X509List({cert, ByteVec(cert.size(), 0x42)}), EFI_SUCCESS},
      {"X.509 with a garbage first certificate", X509List({ByteVec(cert.size(), 0x42), cert}), EFI_INVALID_PARAMETER},
      {"X.509 certificate cut short", X509List({ByteVec(cert.begin(), cert.begin() + 100)}), EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.data), c.expected);
  }
}

// Outcome of one filter run: the status and the bytes that are left of the new data.
struct DedupResult {
  EFI_STATUS status;
  ByteVec data;
};

// The filter works in place: it compacts the new data in its own buffer and lowers size to what is
// left. Both inputs are copied first, so the caller's vectors stay usable for comparison.
DedupResult Dedup(const ByteVec& fresh, const ByteVec& stored) {
  ExactBytes n(fresh);
  ExactBytes o(stored);
  uint64_t size = n.size;
  EFI_STATUS status = RemoveDuplicateSignatures(n.bytes.get(), &size, o.bytes.get(), o.size);
  return {status, n.Prefix(size)};
}

TEST(RemoveDuplicateSignatures, NothingToCompareWith) {
  ByteVec fresh = Sha256List({1, 2});
  uint64_t size = fresh.size();
  EXPECT_EQ(RemoveDuplicateSignatures(fresh.data(), &size, nullptr, 10), EFI_SUCCESS);
  EXPECT_EQ(size, fresh.size());
  EXPECT_EQ(RemoveDuplicateSignatures(fresh.data(), &size, fresh.data(), 0), EFI_SUCCESS);
  // New and stored data are the same buffer here. By content every entry would be a duplicate, yet
  // the data must come back whole with EFI_SUCCESS.
  EXPECT_EQ(RemoveDuplicateSignatures(fresh.data(), &size, fresh.data(), size), EFI_SUCCESS);
  EXPECT_EQ(size, fresh.size());
  EXPECT_EQ(fresh, Sha256List({1, 2}));
  EXPECT_EQ(RemoveDuplicateSignatures(fresh.data(), nullptr, fresh.data(), size), EFI_INVALID_PARAMETER);
}

TEST(RemoveDuplicateSignatures, AppendsRepeatingSomeAllOrNone) {
  // The entry size is set by hand to 48 (16 + 32), as a list without entries has none to measure.
  // This is what remains when entries go but the list itself is kept.
  ByteVec header_only = SignatureList(EFI_CERT_SHA256_GUID, {}, WithEntrySize(48));
  ByteVec other_owner = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithOwner(kSignatureOwnerB));
  // Same entry size and same hash as the stored list, so the type GUID alone makes the difference.
  ByteVec x509_hash_size = SignatureList(EFI_CERT_X509_SHA256_GUID, {Hash32(1)});
  // With 31 data bytes the entry size is 47 instead of 48, which is enough to keep the lists from
  // being compared.
  ByteVec short_entry = SignatureList(EFI_CERT_SHA256_GUID, {ByteVec(31, 1)});
  ByteVec two_short = Sha256List({2});
  struct Case {
    std::string name;
    ByteVec fresh;
    ByteVec stored;
    EFI_STATUS expected;
    ByteVec left;
  };
  // EFI_ALREADY_STARTED means that nothing is left, and the size is then 0. Matches are found
  // across list borders and in any order: new lists 1, 2 and 3 are all found in stored lists {3,
  // 2} and {1}. The 27 stray stored bytes are one short of a list header, so they end the walk
  // without an error; the 7 stray new bytes move to the front once their list is gone.
  const std::vector<Case> cases = {
      {"one stored entry", Sha256List({1}), Sha256List({1}), EFI_ALREADY_STARTED, {}},
      {"none stored", Sha256List({1, 2}), Sha256List({3}), EFI_SUCCESS, Sha256List({1, 2})},
      {"first of two stored", Sha256List({1, 2}), Sha256List({1}), EFI_SUCCESS, Sha256List({2})},
      {"second of two stored", Sha256List({1, 2}), Sha256List({2}), EFI_SUCCESS, Sha256List({1})},
      {"two equal entries stored once", Sha256List({1, 1}), Sha256List({1}), EFI_SUCCESS, header_only},
      {"both entries stored", Sha256List({1, 2}), Sha256List({1, 2}), EFI_ALREADY_STARTED, {}},
      {"both entries stored in reverse order", Sha256List({1, 2}), Sha256List({2, 1}), EFI_ALREADY_STARTED, {}},
      {"one of two lists stored", Concat({Sha256List({1}), Sha256List({2})}), Sha256List({1}), EFI_SUCCESS,
       Sha256List({2})},
      {"every list stored", Concat({Sha256List({1}), Sha256List({2}), Sha256List({3})}),
       Concat({Sha256List({3, 2}), Sha256List({1})}), EFI_ALREADY_STARTED, {}},
      {"another owner is still a duplicate", other_owner, Sha256List({1}), EFI_ALREADY_STARTED, {}},
      {"another type is not a duplicate", x509_hash_size, Sha256List({1}), EFI_SUCCESS, x509_hash_size},
      {"another entry size is not a duplicate", short_entry, Sha256List({1}), EFI_SUCCESS, short_entry},
      {"stray bytes after the new lists stay", Concat({Sha256List({1}), ByteVec(7, 0xEE)}), Sha256List({1}),
       EFI_SUCCESS, ByteVec(7, 0xEE)},
      {"stored data ending in stray bytes", Sha256List({1, 2}), Concat({Sha256List({1}), ByteVec(27, 0)}),
       EFI_SUCCESS, Sha256List({2})},
      {"stored list cut short is not compared", Sha256List({1, 2}),
       Concat({Sha256List({1}), ByteVec(two_short.begin(), two_short.end() - 1)}), EFI_SUCCESS,
       Sha256List({2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupResult r = Dedup(c.fresh, c.stored);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.data, c.left);
  }
}

TEST(RemoveDuplicateSignatures, MalformedListsEndTheWalkAndChangeNothing) {
  ByteVec entry_size_zero = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(0));
  ByteVec list_size_zero = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithListSize(0));
  // 20 is less than the 28-byte list header, so a walk that trusted it would step into the middle
  // of this list.
  ByteVec list_below_header = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithListSize(20));
  ByteVec header_past_list = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithHeader(ByteVec(4, 0)));
  // Overwrites the header size field at offset 20. In 32 bits, 28 + 0xFFFFFFF0 wraps to 12, which
  // would seem to fit the list, so the check must not rely on such a sum.
  PutU32(header_past_list, 20, 0xFFFFFFF0);
  // 8 divides the 48 bytes evenly, so divisibility cannot catch this one; the entry has to be
  // refused for being smaller than its 16-byte owner.
  ByteVec entry_below_owner = SignatureList(EFI_CERT_SHA256_GUID, {Hash32(1)}, WithEntrySize(8));
  const std::vector<std::pair<std::string, ByteVec>> malformed = {
      {"entry size 0", entry_size_zero},         {"list size 0", list_size_zero},
      {"list size below the header", list_below_header}, {"header size past the list", header_past_list},
      {"entry smaller than its owner", entry_below_owner},
  };
  ByteVec fresh = Sha256List({1, 2});
  for (const auto& [name, bad] : malformed) {
    SCOPED_TRACE(name);
    // The good list in front already holds a duplicate of entry 1. The new data must still come
    // back unchanged, so a removal may not show before both inputs have been walked to the end.
    DedupResult stored_bad = Dedup(fresh, Concat({Sha256List({1}), bad}));
    EXPECT_EQ(stored_bad.status, EFI_SECURITY_VIOLATION);
    EXPECT_EQ(stored_bad.data, fresh);
    ByteVec fresh_bad = Concat({Sha256List({1}), bad});
    // Now the bad list is in the new data, behind a list that would be removed. Size and bytes
    // must both stay as they were.
    DedupResult new_bad = Dedup(fresh_bad, Sha256List({1}));
    EXPECT_EQ(new_bad.status, EFI_SECURITY_VIOLATION);
    EXPECT_EQ(new_bad.data, fresh_bad);
  }
}

TEST(RemoveDuplicateSignatures, ManyEntriesAgainstManyStored) {
  // 200 new entries of which every even one is stored: the odd ones stay, in order.
  std::vector<ByteVec> fresh_entries, stored_entries, kept;
  // The index goes into the first two bytes to make each hash distinct. Up to 199 the second byte
  // stays 0; it matters once the count passes 256.
  for (int i = 0; i < 200; ++i) {
    ByteVec e = Hash32(0);
    e[0] = static_cast<uint8_t>(i);
    e[1] = static_cast<uint8_t>(i >> 8);
    fresh_entries.push_back(e);
    (i % 2 == 0 ? stored_entries : kept).push_back(e);
  }
  DedupResult r = Dedup(SignatureList(EFI_CERT_SHA256_GUID, fresh_entries),
                        SignatureList(EFI_CERT_SHA256_GUID, stored_entries));
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, SignatureList(EFI_CERT_SHA256_GUID, kept));
  // The shrunken list must also stand on its own: its size field has to be 28 + 100 * 48 = 4828,
  // or the walk would not fit the data.
  EXPECT_EQ(ValidateSignatureLists(r.data.data(), r.data.size()), EFI_SUCCESS);
}

}  // namespace
}  // namespace nvram_test
