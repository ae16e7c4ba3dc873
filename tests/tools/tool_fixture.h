// The fixture of the nvram tool's tests: an image in the default layout, made and changed by the
// built program, and the helpers that read its output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/store_builder.h"
#include "tools/tool_runner.h"

namespace nvram_test {


constexpr char kGlobal[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr char kVendor[] = "01234567-89ab-cdef-0123-456789abcdef";  // kVendorGuidA
constexpr char kImage[] = "flash.bin";

// The default layout: main area at 0, backup area at 0x20000, 0x20000 bytes each, records from
// offset 0x60 of an area. A freshly created image has the backup area in use.
constexpr size_t kAreaSize = 0x20000;
constexpr size_t kBackup = 0x20000;
constexpr size_t kFirstRecord = 0x60;
constexpr size_t kImageSize = 0x40000;

inline std::string Var(const std::string &name, const char *guid = kVendor) { return name + "-" + guid; }

inline std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

inline std::string HexOf(const ByteVec &bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

inline bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The lines of Text that contain every one of Parts.
inline size_t LinesWith(const std::string &text, std::initializer_list<std::string> parts) {
  std::istringstream in(text);
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (const std::string &p : parts) all = all && Contains(line, p);
    count += all ? 1 : 0;
  }
  return count;
}

struct ListedVariable {
  std::string guid;
  std::string name;
  std::string attributes;
  size_t size;
};

inline size_t FirstDifference(const ByteVec &a, const ByteVec &b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return i;
  }
  return std::min(a.size(), b.size());
}

inline size_t LastDifference(const ByteVec &a, const ByteVec &b) {
  for (size_t i = std::min(a.size(), b.size()); i-- > 0;) {
    if (a[i] != b[i]) return i;
  }
  return 0;
}

// An NVRAM area header written byte by byte: FvLength, "_FVH", HeaderLength 72, no extension
// header, and the stored state byte at 95; the records begin at 96.
inline ByteVec AreaHeader(size_t areaSize, uint8_t storedState) {
  ByteVec h(96, 0x00);
  for (int i = 0; i < 8; ++i) h[32 + i] = static_cast<uint8_t>(static_cast<uint64_t>(areaSize) >> (8 * i));
  h[40] = '_';
  h[41] = 'F';
  h[42] = 'V';
  h[43] = 'H';
  h[48] = 72;
  h[95] = storedState;
  return h;
}

class NvramToolTest : public ToolTest {
 public:  // the case tables below build their images through these
  void Create(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create", kImage};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOk(args);
  }
  void Set(const std::string &variable, const std::string &text) { RunOk({"set", kImage, variable, "--string", text}); }
  ByteVec Image() const { return ReadBytes(Path(kImage)); }
  void PutImage(const ByteVec &bytes) const { WriteBytes(Path(kImage), bytes); }

  std::vector<ListedVariable> List(const std::string &image = kImage) const {
    ToolResult r = RunOk({"list", image});
    std::vector<ListedVariable> list;
    std::istringstream in(r.out);
    ListedVariable v;
    while (in >> v.guid >> v.name >> v.attributes >> v.size) list.push_back(v);
    return list;
  }
  std::vector<std::string> Names(const std::string &image = kImage) const {
    std::vector<std::string> names;
    for (const ListedVariable &v : List(image)) names.push_back(v.name);
    return names;
  }
  ByteVec Get(const std::string &variable) const {
    ToolResult r = RunOk({"get", kImage, variable});
    return ByteVec(r.out.begin(), r.out.end());
  }
};

}  // namespace nvram_test
