/*
 * Turns JSON text into a tree of JsonValue by recursive descent. Document reads one value and
 * refuses anything but space after it; Value picks the kind from the first character and calls
 * itself for members and elements. The methods share the position at_, which moves forward only.
 * Fail throws at the first error with that position, so no partial tree is returned.
 */
#include "tools/nvram/json.h"

#include <cstdlib>

#include "tools/nvram/text.h"

namespace nvram_tool {

const JsonValue *JsonValue::Find(std::string_view key) const {
  // The parser keeps duplicate names in their order, and the first one wins here. A value without
  // members gives null.
  for (const auto &[name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const std::string &what) : text_(text), what_(what) {}

  JsonValue Document() {
    JsonValue v = Value(0);
    SkipSpace();
    if (at_ != text_.size()) Fail("text after the document");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void Fail(const std::string &why) const {
    throw UsageError(what_ + ": not valid JSON at byte " + std::to_string(at_) + ": " + why);
  }

  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Skips space and returns the next character without consuming it; callers advance at_
  // themselves.
  char Next() {
    SkipSpace();
    if (at_ == text_.size()) Fail("the document ends early");
    return text_[at_];
  }

  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  JsonValue Value(int depth) {
    // Bounds the recursion and with it the stack: the outermost value has depth 0, so depth 64 is
    // accepted and 65 refused.
    if (depth > kMaxDepth) Fail("nested too deeply");
    JsonValue v;
    const char c = Next();
    if (c == '{') {
      v.type = JsonValue::Type::kObject;
      ++at_;
      if (Next() == '}') {
        ++at_;
        return v;
      }
      for (;;) {
        // Also refuses a comma before the closing brace, as only a quote may follow it. In an
        // array, a comma before the bracket is refused by Number.
        if (Next() != '"') Fail("expected a member name");
        std::string key = Utf16ToUtf8(String());
        if (Next() != ':') Fail("expected ':'");
        ++at_;
        v.members.push_back(JsonMember{std::move(key), Value(depth + 1)});
        const char after = Next();
        ++at_;
        if (after == '}') return v;
        if (after != ',') Fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = JsonValue::Type::kArray;
      ++at_;
      if (Next() == ']') {
        ++at_;
        return v;
      }
      for (;;) {
        v.array.push_back(Value(depth + 1));
        const char after = Next();
        ++at_;
        if (after == ']') return v;
        if (after != ',') Fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::kString;
      v.string = String();
      return v;
    }
    if (Word("true")) {
      v.type = JsonValue::Type::kBool;
      v.boolean = true;
      return v;
    }
    if (Word("false")) {
      v.type = JsonValue::Type::kBool;
      return v;
    }
    if (Word("null")) return v;
    // Whatever starts no other kind of value ends up here, so Number also reports stray
    // characters.
    return Number();
  }

  JsonValue Number() {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // Collects characters loosely and leaves the judgement to strtod: for 1-2 it stops after the
    // 1, short of the end, and the number is refused. The copy in digits supplies the terminating
    // null that strtod needs.
    while (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' ||
                                  text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    if (start == at_) Fail("unexpected character");
    const std::string digits(text_.substr(start, at_ - start));
    char *end = nullptr;
    JsonValue v;
    v.type = JsonValue::Type::kNumber;
    v.number = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) Fail("malformed number");
    return v;
  }

  unsigned Hex4() {
    if (at_ + 4 > text_.size()) Fail("short \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
      else Fail("bad \\u escape");
    }
    return value;
  }

  // A string; its UTF-8 bytes become UTF-16 units.
  std::u16string String() {
    ++at_;  // the opening quote
    std::string plain;  // UTF-8 bytes since the last escape
    std::u16string out;
    // Bytes are converted in runs, because a character of several UTF-8 bytes must reach
    // Utf8ToUtf16 whole.
    auto flush = [&] {
      out += Utf8ToUtf16(plain);
      plain.clear();
    };
    for (;;) {
      if (at_ >= text_.size()) Fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"') break;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        plain += c;
        continue;
      }
      if (at_ >= text_.size()) Fail("unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"': plain += '"'; break;
        case '\\': plain += '\\'; break;
        case '/': plain += '/'; break;
        case 'b': plain += '\b'; break;
        case 'f': plain += '\f'; break;
        case 'n': plain += '\n'; break;
        case 'r': plain += '\r'; break;
        case 't': plain += '\t'; break;
        case 'u':
          flush();
          out += static_cast<char16_t>(Hex4());
          break;
        default:
          Fail("unknown escape");
      }
    }
    flush();
    return out;
  }

  std::string_view text_;
  // Held by reference, so the string must outlive the parser; the one in ParseJson is a temporary
  // that ends with the call.
  const std::string &what_;
  size_t at_ = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text, const std::string &what) { return Parser(text, what).Document(); }

}  // namespace nvram_tool
