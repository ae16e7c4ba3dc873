// Builds EFI_SIGNATURE_LIST byte strings for tests, independently of the driver's code: a 28-byte
// header (type, list size, header size, entry size), the signature header, then the entries,
// each an owner GUID and the signature data. Sizes may be overridden to build malformed lists.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "support/store_builder.h"

namespace nvram_test {

inline constexpr EFI_GUID kSignatureOwnerA = {0xAAAAAAAA, 0xAAAA, 0xAAAA, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};
inline constexpr EFI_GUID kSignatureOwnerB = {0xBBBBBBBB, 0xBBBB, 0xBBBB, {0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB, 0xBB}};

// How a list departs from the plain form: its owner, a signature header, sizes written in place
// of the real ones.
struct ListShape {
  EFI_GUID owner = kSignatureOwnerA;
  ByteVec header;                      // SignatureHeaderSize bytes
  std::optional<uint32_t> list_size;   // written instead of the real size
  std::optional<uint32_t> entry_size;  // written instead of the real size
};
inline ListShape WithOwner(const EFI_GUID& owner) {
  ListShape s;
  s.owner = owner;
  return s;
}
inline ListShape WithHeader(ByteVec header) {
  ListShape s;
  s.header = std::move(header);
  return s;
}
inline ListShape WithListSize(uint32_t size) {
  ListShape s;
  s.list_size = size;
  return s;
}
inline ListShape WithEntrySize(uint32_t size) {
  ListShape s;
  s.entry_size = size;
  return s;
}

inline void PutU32(ByteVec& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A list of Type whose entries hold the signature data Entries (all of one size).
inline ByteVec SignatureList(const EFI_GUID& type, const std::vector<ByteVec>& entries,
                             const ListShape& shape = ListShape()) {
  size_t data_size = entries.empty() ? 0 : entries[0].size();
  // Sized once and filled in place: the whole list is known before a byte is written.
  ByteVec out(28 + shape.header.size() + entries.size() * (16 + data_size));
  std::memcpy(out.data(), &type, 16);
  size_t at = 28;
  if (!shape.header.empty()) std::memcpy(out.data() + at, shape.header.data(), shape.header.size());
  at += shape.header.size();
  for (const ByteVec& entry : entries) {
    if (entry.size() != data_size) throw std::invalid_argument("entries of one list differ in size");
    std::memcpy(out.data() + at, &shape.owner, 16);
    if (data_size != 0) std::memcpy(out.data() + at + 16, entry.data(), data_size);
    at += 16 + data_size;
  }
  PutU32(out, 16, shape.list_size.value_or(static_cast<uint32_t>(out.size())));
  PutU32(out, 20, static_cast<uint32_t>(shape.header.size()));
  PutU32(out, 24, shape.entry_size.value_or(static_cast<uint32_t>(16 + data_size)));
  return out;
}

inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A 32-byte value made of one repeated byte: a stand-in SHA-256 hash.
inline ByteVec Hash32(uint8_t fill) { return ByteVec(32, fill); }

// The DER certificate kept with the tests (a self-signed EC P-256 certificate made by openssl).
inline ByteVec TestCertificate() {
  std::ifstream in(std::string(NVRAM_SOURCE_DIR) + "/tests/data/secureboot/test_certificate.der", std::ios::binary);
  ByteVec der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) throw std::runtime_error("test certificate missing");
  return der;
}

}  // namespace nvram_test
