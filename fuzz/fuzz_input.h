// The input of a fuzz target read as a stream of small fields; past its end every field reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Bytes(2)); }
  // N bytes (at most 8), little-endian.
  uint64_t Bytes(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  std::vector<uint8_t> Block(size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t &x : b) x = Byte();
    return b;
  }
  // N bytes of a pattern of one to four bytes (a count byte, then the pattern) repeated, every
  // 251 bytes shifted by one so that long values do not repeat exactly.
  std::vector<uint8_t> Pattern(size_t n) {
    uint8_t pattern[4];
    const size_t patternSize = 1 + Byte() % 4;
    for (size_t i = 0; i < patternSize; ++i) pattern[i] = Byte();
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(pattern[i % patternSize] + i / 251);
    return b;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};
