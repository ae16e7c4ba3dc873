// Text conversions of the nvram tool: numbers, GUIDs, attributes, variable names, hex and JSON.
// Every parser throws UsageError with a one-line explanation on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi_types.h"

namespace nvram_tool {

using Bytes = std::vector<uint8_t>;

// Bad input from the command line or from an input file: the message is printed as one line and
// the tool exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "0x20000", "131072", "128K", "1M" (K and M are 1024 and 1024 * 1024).
uint64_t ParseNumber(std::string_view text, std::string_view what);
std::string Hex(uint64_t value);  // "0x20000"
std::string HexByte(uint8_t value);  // "0x0F"

// Registry format 8-4-4-4-12, optionally in braces, either case; or a well-known name.
EFI_GUID ParseGuid(std::string_view text);
std::optional<EFI_GUID> TryParseGuidText(std::string_view text);
std::string FormatGuid(const EFI_GUID &guid);  // lower case, registry format
// The well-known names and their GUIDs, for the help text.
struct GuidName {
  const char *name;
  const char *aliases;  // comma-separated, may be empty
  const EFI_GUID *guid;
};
std::span<const GuidName> WellKnownGuids();

// "NV,BS,RT", "NV|BS", long names with or without the EFI_VARIABLE_ prefix, or a number.
UINT32 ParseAttributes(std::string_view text);
std::string FormatAttributeNames(UINT32 attributes);  // "NV,BS,RT"; "0" for none

// UTF-8 <-> UTF-16. Invalid UTF-8 throws UsageError; unpaired surrogates become U+FFFD in UTF-8.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// TEXT as UTF-16LE bytes with its NUL terminator (--utf16).
Bytes Utf16LeWithNul(std::u16string_view text);

// A variable given as NAME with a separate GUID, as Name-GUID (the efivarfs file name) or as
// GUID-Name (as efivar prints it).
struct VariableId {
  std::u16string name;
  EFI_GUID guid;
};
VariableId ParseVariableId(std::string_view text, const std::optional<std::string> &guidOption);
std::string FormatVariableId(const VariableId &id);  // "Name-guid"

// Hex digits with optional spaces, colons, dashes and a leading 0x; an even number of digits.
Bytes ParseHexBytes(std::string_view text);
std::string HexString(std::span<const uint8_t> bytes);  // lower case, no separators
// A dump of 16 bytes per line: offset, hex bytes, printable characters.
std::string HexDump(std::span<const uint8_t> bytes);

// A JSON string literal; every character outside printable ASCII is escaped as \uXXXX of its
// UTF-16 unit, so names survive exactly.
std::string JsonString(std::u16string_view text);
std::string JsonString(std::string_view ascii);

// The name of an EFI_STATUS ("EFI_WRITE_PROTECTED"), or its value in hex when it has none.
std::string StatusName(EFI_STATUS status);

}  // namespace nvram_tool
