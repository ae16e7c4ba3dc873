// A JSON reader for the documents the tool takes (nvram edit --json): objects, arrays, strings,
// numbers, true, false and null, as RFC 8259 writes them. Strings are kept as UTF-16 so that
// \uXXXX escapes of any name survive exactly.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nvram_tool {

struct JsonMember;

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::u16string string;
  std::vector<JsonValue> array;
  std::vector<JsonMember> members;  // in document order

  const JsonValue *Find(std::string_view key) const;
};

// A member of an object. Its own structure rather than a std::pair: a pair of an incomplete
// JsonValue is not allowed inside JsonValue itself (Clang with libstdc++ refuses it).
struct JsonMember {
  std::string key;  // UTF-8
  JsonValue value;
};

// Parses a whole document. Throws UsageError naming What and the byte offset of the fault.
JsonValue ParseJson(std::string_view text, const std::string &what);

}  // namespace nvram_tool
