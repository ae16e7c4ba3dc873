/*
 * Converts between what the user types or reads and the values the tool works with: numbers,
 * GUIDs, attributes, variable names, byte strings and status codes. Parsers refuse bad input with
 * a UsageError that quotes it through Printable; TryParseGuidText returns nothing instead, because
 * its callers have other readings to try. GUID and attribute names come from tables that serve
 * both directions or the help, so a new name needs only a new row. Names are UTF-16 inside and
 * UTF-8 outside, and the two converters here stand between them.
 */
#include "tools/nvram/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "persistence/defaults_store.h"
#include "platform/well_known_guids.h"

namespace nvram_tool {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
// 0x80 up can be in a plain char.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps control bytes and non-ASCII bytes out of error messages: an ESC byte is shown as the four
// characters \x1b. A backslash in the input is not doubled, so the result is for reading and not
// for parsing back.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", u);
      out += buf;
    }
  }
  return out;
}

// Returns -1 for anything that is not a hex digit. ParseNumber uses it for decimal too and checks
// the result against the base.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Aliases are separated by commas without spaces, since ParseGuid compares the pieces as they
// stand, ignoring only case. The first matching row wins, so names and aliases must be unique
// across the table.
const GuidName kGuidNames[] = {
    {"global", "EFI_GLOBAL_VARIABLE,efi", &EFI_GLOBAL_VARIABLE},
    {"security", "image-security-database,EFI_IMAGE_SECURITY_DATABASE_GUID", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"defaults", "DEFAULTS_VARIABLE_GUID", &DEFAULTS_VARIABLE_GUID},
    {"hardware-error", "EFI_HARDWARE_ERROR_VARIABLE", &EFI_HARDWARE_ERROR_VARIABLE},
    {"setup", "SETUP_VARIABLE_GUID", &SETUP_VARIABLE_GUID},
    {"driver", "DRIVER_VARIABLE_GUID", &DRIVER_VARIABLE_GUID},
    {"secure-boot-setup", "SECURE_BOOT_SETUP_GUID", &SECURE_BOOT_SETUP_GUID},
    {"deployment-mode", "DEPLOYMENT_MODE_NV_GUID", &DEPLOYMENT_MODE_NV_GUID},
    {"vendor-keys", "VENDOR_KEYS_NV_GUID", &VENDOR_KEYS_NV_GUID},
    {"dmi-array", "DMI_ARRAY_GUID", &DMI_ARRAY_GUID},
};

struct AttributeName {
  const char *shortName;
  const char *longName;
  UINT32 bit;
};

// FormatAttributeNames prints names in the order of these rows. ParseAttributes accepts both
// spellings but compares them with an upper-case word, so new names must be in upper case.
const AttributeName kAttributeNames[] = {
    {"NV", "NON_VOLATILE", EFI_VARIABLE_NON_VOLATILE},
    {"BS", "BOOTSERVICE_ACCESS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", "RUNTIME_ACCESS", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", "HARDWARE_ERROR_RECORD", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AT", "AUTHENTICATED_WRITE_ACCESS", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"TA", "TIME_BASED_AUTHENTICATED_WRITE_ACCESS", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", "APPEND_WRITE", EFI_VARIABLE_APPEND_WRITE},
};

struct StatusEntry {
  EFI_STATUS status;
  const char *name;
};

// A code without a row here is still reported by StatusName, as a number.
const StatusEntry kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

// Writes the lead byte with the top bits, then six bits in each following byte: U+20AC becomes E2
// 82 AC. The code point is not checked, so callers must not pass a surrogate or a value above
// 0x10FFFF.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Accepts decimal with an optional K or M (powers of 1024) or hex after 0x: "64K" is 65536 and
// "0x10" is 16. A leading zero does not mean octal, so "010" is ten. What names the option or
// field in the error.
uint64_t ParseNumber(std::string_view text, std::string_view what) {
  std::string_view digits = text;
  uint64_t multiplier = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
    multiplier = 1024;
    digits.remove_suffix(1);
  } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
    multiplier = 1024 * 1024;
    digits.remove_suffix(1);
  }
  int base = 10;
  // "0x" alone is too short for this branch and is refused below as a decimal number, at the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
    if (multiplier != 1) throw UsageError(std::string(what) + ": a hex number takes no K or M suffix: " + Printable(text));
  }
  // Reached with nothing left for an empty text or a lone suffix such as "K".
  if (digits.empty()) throw UsageError(std::string(what) + ": not a number: \"" + Printable(text) + "\"");
  uint64_t value = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0 || d >= base) throw UsageError(std::string(what) + ": not a number: \"" + Printable(text) + "\"");
    // Tested before multiplying, because afterwards the overflow would no longer show. In decimal,
    // 1844674407370955161 may still take a final 5, which gives UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      throw UsageError(std::string(what) + ": number too large: " + Printable(text));
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The suffix can overflow a number whose digits fitted, so it has its own test.
  if (value > UINT64_MAX / multiplier) throw UsageError(std::string(what) + ": number too large: " + Printable(text));
  return value * multiplier;
}

// Upper-case digits without padding, so zero is "0x0"; HexByte pads to two digits.
std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

std::string HexByte(uint8_t value) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%02X", value);
  return buf;
}

// Accepts the 36-character form, with or without braces, in either case. Nothing is thrown, so
// ParseGuid can go on to names and ParseVariableId to the other order.
std::optional<EFI_GUID> TryParseGuidText(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    // The dashes sit at fixed positions and each group between them has an even number of digits.
    // Reading digits in pairs therefore never straddles a dash or runs past the end, and exactly
    // 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  EFI_GUID guid{};
  // The first three fields are numbers written with the high digits first, so they are assembled
  // by shifts whatever the host's byte order: "8be4df61" gives 0x8BE4DF61. The last eight bytes
  // are copied in text order.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<UINT16>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<UINT16>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

// The digit form is tried first, then the names and aliases of kGuidNames, ignoring case.
EFI_GUID ParseGuid(std::string_view text) {
  if (auto guid = TryParseGuidText(text)) return *guid;
  const std::string wanted = Lower(text);
  for (const GuidName &entry : kGuidNames) {
    if (wanted == Lower(entry.name)) return *entry.guid;
    std::string_view aliases = entry.aliases;
    // Cuts off one alias per pass: "EFI_GLOBAL_VARIABLE,efi" yields the part before the comma at
    // 19, then "efi". With no comma left, substr takes the whole rest and the loop ends.
    while (!aliases.empty()) {
      size_t comma = aliases.find(',');
      std::string_view alias = aliases.substr(0, comma);
      if (wanted == Lower(alias)) return *entry.guid;
      aliases = comma == std::string_view::npos ? std::string_view() : aliases.substr(comma + 1);
    }
  }
  throw UsageError("malformed GUID \"" + Printable(text) +
                   "\": expected 8-4-4-4-12 hex digits (e.g. 8be4df61-93ca-11d2-aa0d-00e098032b8c) or a name such "
                   "as global, security, defaults (see nvram help guids)");
}

// Lower case without braces, 36 characters, which TryParseGuidText reads back to the same GUID.
std::string FormatGuid(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::span<const GuidName> WellKnownGuids() { return kGuidNames; }

// A first character that is a digit makes the whole text a number; otherwise it is a list of
// names, so the two cannot be mixed. "NV,BS,RT" and "0x7" give the same value. Undefined bits in a
// number are let through, which lets the caller test how they are refused.
UINT32 ParseAttributes(std::string_view text) {
  if (text.empty()) throw UsageError("empty attributes: give names such as NV,BS,RT or a number such as 0x7");
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    uint64_t value = ParseNumber(text, "attributes");
    if (value > 0xFFFFFFFFull) throw UsageError("attributes: value does not fit 32 bits: " + Printable(text));
    return static_cast<UINT32>(value);
  }
  UINT32 attributes = 0;
  size_t start = 0;
  // The test includes start == size so that a trailing separator is seen: "NV," leaves an empty
  // word, which is refused as unknown. After a last word without a separator, start is size + 1
  // and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",|+", start);
    if (end == std::string_view::npos) end = text.size();
    std::string word(text.substr(start, end - start));
    for (char &c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 13 is the length of the prefix, so EFI_VARIABLE_NON_VOLATILE is looked up as NON_VOLATILE.
    if (word.rfind("EFI_VARIABLE_", 0) == 0) word = word.substr(13);
    bool known = false;
    for (const AttributeName &a : kAttributeNames) {
      if (word == a.shortName || word == a.longName) {
        attributes |= a.bit;
        known = true;
      }
    }
    if (!known) {
      throw UsageError("unknown attribute \"" + Printable(text.substr(start, end - start)) +
                       "\" (known: NV, BS, RT, HR, AT, TA, AP, or a number)");
    }
    start = end + 1;
  }
  return attributes;
}

// Bits without a name are kept as one hex number at the end, so nothing is hidden: 0x87 gives
// "NV,BS,RT,0x80". No bits at all gives "0" and not an empty string.
std::string FormatAttributeNames(UINT32 attributes) {
  std::string out;
  UINT32 rest = attributes;
  for (const AttributeName &a : kAttributeNames) {
    if (attributes & a.bit) {
      if (!out.empty()) out += ',';
      out += a.shortName;
      rest &= ~a.bit;
    }
  }
  if (rest != 0) {
    if (!out.empty()) out += ',';
    out += Hex(rest);
  }
  return out.empty() ? "0" : out;
}

// The high bits of the lead byte give the sequence length and the first bits of the code point;
// each following byte adds six. Malformed input throws and is not replaced, since a changed name
// would address another variable.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      throw UsageError("invalid UTF-8 in \"" + Printable(text) + "\"");
    }
    // A sequence cut off by the end of the text is caught before its missing bytes are read.
    if (i + len > text.size()) throw UsageError("invalid UTF-8 in \"" + Printable(text) + "\"");
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) throw UsageError("invalid UTF-8 in \"" + Printable(text) + "\"");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Surrogate values are refused because in UTF-16 they would be taken for halves of a pair.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw UsageError("invalid UTF-8 in \"" + Printable(text) + "\"");
    // Code points above 0xFFFF are split into a pair: U+1F600 less 0x10000 is 0xF600, which gives
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// The reverse of Utf8ToUtf16 for well-formed text. A surrogate without its partner has no UTF-8
// form and becomes U+FFFD, so two different malformed names can look the same here; JsonString
// keeps them apart.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins the ten low bits of each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The index then skips the second half.
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      AppendUtf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// Bytes are split by hand, low byte first, so the result does not depend on the host: "AB" becomes
// 41 00 42 00 00 00.
Bytes Utf16LeWithNul(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// With a GUID option the whole text is the name, even if it ends in something like a GUID. Without
// one, the GUID must be part of the text.
VariableId ParseVariableId(std::string_view text, const std::optional<std::string> &guidOption) {
  VariableId id;
  if (guidOption) {
    id.name = Utf8ToUtf16(text);
    id.guid = ParseGuid(*guidOption);
  } else {
    // Name-GUID as efivarfs names its files, or GUID-Name as efivar prints them.
    constexpr size_t kGuidText = 36;
    std::optional<EFI_GUID> guid;
    std::string_view name;
    // The dash is located by counting from the end, so the name may hold dashes itself. In
    // "BootOrder-" plus a GUID, 46 characters, it is at index 9. The size test demands at least
    // one character of name.
    if (text.size() > kGuidText + 1 && text[text.size() - kGuidText - 1] == '-') {
      guid = TryParseGuidText(text.substr(text.size() - kGuidText));
      name = text.substr(0, text.size() - kGuidText - 1);
    }
    // Tried only if the first form gave no GUID, so Name-GUID wins when a text fits both.
    if (!guid && text.size() > kGuidText + 1 && text[kGuidText] == '-') {
      guid = TryParseGuidText(text.substr(0, kGuidText));
      name = text.substr(kGuidText + 1);
    }
    if (!guid) {
      throw UsageError("variable \"" + Printable(text) + "\" needs a GUID: give --guid GUID or name it as Name-GUID (e.g. " +
                       "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c) or GUID-Name");
    }
    id.name = Utf8ToUtf16(name);
    id.guid = *guid;
  }
  if (id.name.empty()) throw UsageError("empty variable name");
  // The driver is given names as NUL-terminated strings, so a NUL inside would silently address
  // the variable with the shorter name.
  if (id.name.find(u'\0') != std::u16string::npos) throw UsageError("variable name holds a NUL character");
  return id;
}

std::string FormatVariableId(const VariableId &id) { return Utf16ToUtf8(id.name) + "-" + FormatGuid(id.guid); }

// Separators may stand anywhere, even between the two digits of a byte, so "12:ab", "12ab" and
// "0x1 2ab" are the same two bytes. The 0x prefix is taken only once, at the very start. Text
// without digits gives no bytes and no error.
Bytes ParseHexBytes(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  Bytes out;
  // Holds the high digit of a byte until its partner arrives; -1 means none is waiting, as 0 is a
  // valid digit.
  int pending = -1;
  for (char c : rest) {
    if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n' || c == '\r') continue;
    int d = HexDigit(c);
    if (d < 0) throw UsageError("not a hex string: \"" + Printable(text) + "\"");
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  if (pending >= 0) throw UsageError("hex string has an odd number of digits: \"" + Printable(text) + "\"");
  return out;
}

// Lower case without separators, a form ParseHexBytes reads back.
std::string HexString(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Sixteen bytes to a line with a gap after eight, then the same bytes as characters, with a dot
// for the unprintable. Offsets count from the start of the span. An empty span gives an empty
// string.
std::string HexDump(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%08zx ", line);
    out += buf;
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (line + i < bytes.size()) {
        uint8_t b = bytes[line + i];
        std::snprintf(buf, sizeof(buf), " %02x", b);
        out += buf;
        chars += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        // As wide as a printed byte, so the character column of a short last line stays aligned.
        out += "   ";
      }
    }
    out += "  |" + chars + "|\n";
  }
  return out;
}

std::string JsonString(std::u16string_view text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c == u'"') {
      out += "\\\"";
    } else if (c == u'\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

// Each byte becomes one character and UTF-8 is not decoded, so text that may hold other than ASCII
// should go through Utf8ToUtf16 first. The unsigned cast stops a byte such as 0xE9 from being
// sign-extended to 0xFFE9.
std::string JsonString(std::string_view ascii) {
  std::u16string wide;
  for (char c : ascii) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return JsonString(std::u16string_view(wide));
}

// Warnings and errors share the one table, and an unlisted status is shown by its number.
std::string StatusName(EFI_STATUS status) {
  for (const StatusEntry &e : kStatusNames) {
    if (e.status == status) return e.name;
  }
  return "EFI status " + Hex(status);
}

}  // namespace nvram_tool
