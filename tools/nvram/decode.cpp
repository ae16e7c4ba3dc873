/*
 * Turns the raw bytes of a UEFI variable into readable lines and a JSON value. DecodeVariable
 * picks a decoder from the variable's GUID and name, and the decoder checks the form of the bytes
 * while it reads them; bytes that do not fit give no value instead of half a result. Device paths
 * are more lenient: DevicePathText walks the nodes, NodeText words each one, and a broken path
 * keeps the text read so far. SignatureLists takes type names from SignatureTypeName and X.509
 * subjects from CertificateSubject, which swaps the reader's global pool during the call.
 */
#include "tools/nvram/decode.h"

#include <cstdio>
#include <set>

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/signature_list_format.h"
#include "secureboot/x509_certificate.h"
#include "secureboot/x509_pool.h"
#include "store/le_bytes.h"
#include "tools/nvram/command_support.h"

namespace nvram_tool {

namespace {

// The parameters are unsigned long long so that narrower values widen to what %llu and %llX
// expect; numbers the format does not use are ignored. Output beyond 95 characters is cut, so text
// of open length is joined on outside, as NodeText does with HexString.
std::string Format(const char *format, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
  char text[96];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

// The first three fields are little-endian, the last eight bytes keep their order. The caller must
// have checked that 16 bytes are there.
EFI_GUID GuidAt(const uint8_t *p) {
  EFI_GUID g{};
  g.Data1 = ReadU32(p);
  g.Data2 = ReadU16(p + 4);
  g.Data3 = ReadU16(p + 6);
  for (int i = 0; i < 8; ++i) g.Data4[i] = p[8 + i];
  return g;
}

// A NUL-terminated UCS-2 string at the start of Bytes; the units read (with the NUL) in *Used.
std::optional<std::u16string> Ucs2At(std::span<const uint8_t> bytes, size_t *used) {
  // *used counts bytes, not characters: 41 00 42 00 00 00 gives "AB" and 6. Without a NUL the
  // result is nullopt and *used keeps its value; an odd last byte is not read.
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) {
      *used = i + 2;
      return s;
    }
    s += c;
  }
  return std::nullopt;
}

// Format takes three numbers at most, so the address is made in two halves: C0 A8 01 0A gives
// "192.168." and "1.10".
std::string Ipv4(const uint8_t *p) { return Format("%llu.%llu.", p[0], p[1]) + Format("%llu.%llu", p[2], p[3]); }

// One device path node's text, without the separator.
std::string NodeText(uint8_t type, uint8_t subType, std::span<const uint8_t> body) {
  // The body's length comes from the data, so each case tests n before it reads through b. A known
  // subtype with too short a body leaves the switch and gets the generic Path(type,subtype,hex)
  // form, so the node still shows up in the text.
  const uint8_t *b = body.data();
  const size_t n = body.size();
  switch (type) {
    case 0x01:  // hardware
      // The body holds the function first and the device second, the text has them the other way
      // round: 02 1F gives Pci(0x1F,0x2).
      if (subType == 0x01 && n >= 2) return Format("Pci(0x%llX,0x%llX)", b[1], b[0]);
      if (subType == 0x04 && n >= 16) return "VenHw(" + FormatGuid(GuidAt(b)) + (n > 16 ? "," + HexString(body.subspan(16)) : "") + ")";
      if (subType == 0x05 && n >= 4) return Format("Ctrl(0x%llX)", ReadU32(b));
      break;
    case 0x02:  // ACPI
      if (subType == 0x01 && n >= 8) {
        const uint32_t hid = ReadU32(b), uid = ReadU32(b + 4);
        if (hid == 0x0A0341D0) return Format("PciRoot(0x%llX)", uid);
        if (hid == 0x0A0841D0) return Format("PcieRoot(0x%llX)", uid);
        // The low half 0x41D0 is the packed form of the letters PNP and the high half is the
        // product number, so 0x050141D0 gives PNP0501. The two root bridge ids above have the same
        // low half and must be tested first.
        if ((hid & 0xFFFF) == 0x41D0) return Format("Acpi(PNP%04llX,0x%llX)", hid >> 16, uid);
        return Format("Acpi(0x%08llX,0x%llX)", hid, uid);
      }
      break;
    case 0x03:  // messaging
      if (subType == 0x02 && n >= 4) return Format("Scsi(0x%llX,0x%llX)", ReadU16(b), ReadU16(b + 2));
      if (subType == 0x05 && n >= 2) return Format("USB(0x%llX,0x%llX)", b[0], b[1]);
      if (subType == 0x0A && n >= 16) return "VenMsg(" + FormatGuid(GuidAt(b)) + (n > 16 ? "," + HexString(body.subspan(16)) : "") + ")";
      if (subType == 0x0B && n >= 33) {
        // The address field is 32 bytes wide whatever the interface type in b[32] is; types 0 and
        // 1 use only its first 6 bytes.
        const size_t length = b[32] == 0x01 || b[32] == 0x00 ? 6 : 32;
        return "MAC(" + HexString(body.subspan(0, length)) + Format(",0x%llX)", b[32]);
      }
      if (subType == 0x0C && n >= 15) {
        const uint16_t protocol = ReadU16(b + 12);
        std::string p = protocol == 6 ? "TCP" : protocol == 17 ? "UDP" : Format("0x%llX", protocol);
        // The text puts the remote address (offset 4) first and the local one (offset 0) last, the
        // reverse of their order in the body.
        return "IPv4(" + Ipv4(b + 4) + "," + p + "," + (b[14] ? "Static" : "DHCP") + "," + Ipv4(b) + ")";
      }
      if (subType == 0x12 && n >= 6) return Format("Sata(0x%llX,0x%llX,0x%llX)", ReadU16(b), ReadU16(b + 2), ReadU16(b + 4));
      if (subType == 0x17 && n >= 12) {
        std::string eui;
        for (int i = 0; i < 8; ++i) {
          if (i != 0) eui += '-';
          eui += Format("%02llX", b[4 + i]);
        }
        return Format("NVMe(0x%llX,", ReadU32(b)) + eui + ")";
      }
      if (subType == 0x18) return "Uri(" + std::string(body.begin(), body.end()) + ")";
      break;
    case 0x04:  // media
      if (subType == 0x01 && n >= 38) {
        const uint8_t format = b[36], signatureType = b[37];
        // The signature field is 16 bytes at offset 20, and its type tells how to read it: a whole
        // GUID for 2, a 32-bit number in the first four bytes for 1.
        std::string signature = signatureType == 2   ? FormatGuid(GuidAt(b + 20))
                                : signatureType == 1 ? Format("0x%08llX", ReadU32(b + 20))
                                                     : "0";
        return Format("HD(%llu,", ReadU32(b)) + (format == 2 ? "GPT" : format == 1 ? "MBR" : Format("%llu", format)) +
               "," + signature + Format(",0x%llX,0x%llX)", ReadU64(b + 4), ReadU64(b + 12));
      }
      if (subType == 0x02 && n >= 20) return Format("CDROM(0x%llX,0x%llX,0x%llX)", ReadU32(b), ReadU64(b + 4), ReadU64(b + 12));
      if (subType == 0x03 && n >= 16) return "VenMedia(" + FormatGuid(GuidAt(b)) + ")";
      if (subType == 0x04) {
        size_t used = 0;
        // A file path without its NUL is not shown as text; it falls through to the generic form.
        if (auto s = Ucs2At(body, &used)) return Utf16ToUtf8(*s);
        break;
      }
      if (subType == 0x06 && n >= 16) return "FvFile(" + FormatGuid(GuidAt(b)) + ")";
      if (subType == 0x07 && n >= 16) return "Fv(" + FormatGuid(GuidAt(b)) + ")";
      if (subType == 0x08 && n >= 20) return Format("Offset(0x%llX,0x%llX)", ReadU64(b + 4), ReadU64(b + 12));
      break;
    case 0x05:  // BIOS boot specification
      if (subType == 0x01 && n >= 4) {
        std::string description;
        // The description ends at its NUL or at the end of the node, whichever comes first, so a
        // missing NUL does not lead past the body.
        for (size_t i = 4; i < n && b[i] != 0; ++i) description += static_cast<char>(b[i]);
        return Format("BBS(0x%llX,", ReadU16(b)) + description + Format(",0x%llX)", ReadU16(b + 2));
      }
      break;
    default:
      break;
  }
  return Format("Path(%llu,%llu,", type, subType) + HexString(body) + ")";
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// --- the decoders -----------------------------------------------------------------------------

bool IsGlobal(const VariableId &id) { return GuidEqual(&id.guid, &EFI_GLOBAL_VARIABLE); }

// True for the prefix followed by exactly four upper-case hex digits: Boot000A matches and
// Boot000a does not. BootNext has the right length but fails at the N, and BootOrder is one
// character too long, so neither is taken for a load option.
bool HasPattern(const std::u16string &name, const std::u16string &prefix) {
  if (name.size() != prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  }
  return true;
}

// The layout is a 32-bit attribute word, a 16-bit path length, the description with its NUL, the
// device path, then optional data up to the end. With the description "AB" (6 bytes) and a path
// length of 4, the path starts at offset 12 and the optional data at 16.
std::optional<Decoded> LoadOption(std::span<const uint8_t> data) {
  if (data.size() < 6) return std::nullopt;
  const uint32_t attributes = ReadU32(data.data());
  const uint16_t pathLength = ReadU16(data.data() + 4);
  size_t used = 0;
  std::optional<std::u16string> description = Ucs2At(data.subspan(6), &used);
  // This test keeps both subspans below inside data. The sum is made in size_t and pathLength is
  // at most 65535, so it does not wrap.
  if (!description || 6 + used + pathLength > data.size()) return std::nullopt;
  const std::span<const uint8_t> path = data.subspan(6 + used, pathLength);
  const std::span<const uint8_t> optional = data.subspan(6 + used + pathLength);
  // Bits 8 to 12 are one number, not separate flags, so they are masked out and compared as a
  // whole.
  const uint32_t category = attributes & 0x1F00;
  std::string flags = (attributes & 0x1) ? "active" : "inactive";
  if (attributes & 0x2) flags += ", force reconnect";
  if (attributes & 0x8) flags += ", hidden";
  if (category == 0x100) flags += ", application";
  const std::string text = DevicePathText(path);
  Decoded d;
  d.lines.push_back(flags + ": \"" + Utf16ToUtf8(*description) + "\"");
  d.lines.push_back("device path: " + (text.empty() ? std::string("(none)") : text));
  if (!optional.empty()) d.lines.push_back("optional data: " + Count(optional.size(), "byte") + ", " + HexString(optional));
  d.json = "{\"attributes\": " + std::to_string(attributes) + ", \"active\": " + ((attributes & 1) ? "true" : "false") +
           ", \"hidden\": " + ((attributes & 8) ? "true" : "false") +
           ", \"description\": " + JsonString(std::u16string_view(*description)) +
           ", \"device_path\": " + JsonString(std::u16string_view(Utf8ToUtf16(text))) +
           ", \"optional_data\": " + JsonString(HexString(optional)) + "}";
  return d;
}

// Each number is two little-endian bytes: 01 00 0A 00 with the prefix Boot gives
// "Boot0001,Boot000A" in the text and [1, 10], in decimal, in the JSON. Empty data is a valid
// empty list.
std::optional<Decoded> OptionNumbers(std::span<const uint8_t> data, const char *prefix) {
  if (data.size() % 2 != 0) return std::nullopt;
  Decoded d;
  std::string text, json = "[";
  for (size_t i = 0; i < data.size(); i += 2) {
    const uint16_t n = ReadU16(data.data() + i);
    if (i != 0) {
      text += ',';
      json += ", ";
    }
    text += prefix;
    text += Format("%04llX", n);
    json += std::to_string(n);
  }
  d.lines.push_back(text.empty() ? "(empty)" : text);
  d.json = json + "]";
  return d;
}

std::optional<Decoded> Ascii(std::span<const uint8_t> data, bool threeLetterCodes) {
  std::string s;
  for (size_t i = 0; i < data.size(); ++i) {
    // One NUL is accepted as the last byte and dropped. A NUL anywhere else is below 0x20 and
    // refuses the data.
    if (data[i] == 0 && i + 1 == data.size()) break;
    if (data[i] < 0x20 || data[i] > 0x7E) return std::nullopt;
    s += static_cast<char>(data[i]);
  }
  if (threeLetterCodes) {
    // The codes stand side by side without a separator, so the length must divide by three:
    // "engfra" becomes "eng;fra".
    if (s.size() % 3 != 0) return std::nullopt;
    std::string codes;
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i != 0) codes += ';';
      codes += s.substr(i, 3);
    }
    s = codes;
  }
  Decoded d;
  d.lines.push_back(Quoted(s));
  d.json = JsonString(s);
  return d;
}

// Little-endian, so 05 00 with size 2 is 5. The size must match exactly, and may be 8 at most
// because the bytes are shifted into a uint64_t. The unit goes into the text only; the JSON is the
// bare number.
std::optional<Decoded> Number(std::span<const uint8_t> data, size_t size, const std::string &unit) {
  if (data.size() != size) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) n |= static_cast<uint64_t>(data[i]) << (8 * i);
  Decoded d;
  d.lines.push_back(std::to_string(n) + unit);
  d.json = std::to_string(n);
  return d;
}

// A value above 1 is refused rather than read as "on", so the caller can show the byte itself.
std::optional<Decoded> ModeByte(std::span<const uint8_t> data) {
  if (data.size() != 1 || data[0] > 1) return std::nullopt;
  Decoded d;
  d.lines.push_back(data[0] ? "1 (on)" : "0 (off)");
  d.json = data[0] ? "1" : "0";
  return d;
}

// Walks the lists one after another; each has a header, an optional type-specific header and
// entries of equal size, each an owner GUID followed by the value. One bad list refuses the whole
// variable. Empty data gives zero lists and [].
std::optional<Decoded> SignatureLists(std::span<const uint8_t> data) {
  Decoded d;
  std::string json = "[";
  size_t at = 0, lists = 0, entries = 0;
  while (at < data.size()) {
    if (data.size() - at < SIGNATURE_LIST_HEADER_SIZE) return std::nullopt;
    const uint8_t *list = data.data() + at;
    const EFI_GUID type = GuidAt(list + SIGNATURE_LIST_OFFSET_TYPE);
    const uint32_t listSize = ReadU32(list + SIGNATURE_LIST_OFFSET_LIST_SIZE);
    const uint32_t headerSize = ReadU32(list + SIGNATURE_LIST_OFFSET_HEADER_SIZE);
    const uint32_t entrySize = ReadU32(list + SIGNATURE_LIST_OFFSET_ENTRY_SIZE);
    // All sizes come from the data. The list must fit in what is left, and an entry must be larger
    // than its owner GUID, which also rules out a division by zero. The sum of the headers is made
    // in 64 bits so that a huge headerSize cannot wrap. As listSize then covers at least the fixed
    // header, the loop moves forward on every pass.
    if (listSize > data.size() - at || entrySize <= SIGNATURE_OWNER_SIZE ||
        static_cast<uint64_t>(SIGNATURE_LIST_HEADER_SIZE) + headerSize > listSize ||
        (listSize - SIGNATURE_LIST_HEADER_SIZE - headerSize) % entrySize != 0) {
      return std::nullopt;
    }
    const char *name = SignatureTypeName(type);
    const std::string typeText = name != nullptr ? name : FormatGuid(type);
    // For a SHA256 list with listSize 76, headerSize 0 and entrySize 48, this is (76 - 28 - 0) /
    // 48 = 1 entry, whose value is 48 - 16 = 32 bytes.
    const size_t count = (listSize - SIGNATURE_LIST_HEADER_SIZE - headerSize) / entrySize;
    d.lines.push_back("list " + std::to_string(++lists) + ": " + typeText + ", " + Count(count, "signature") + " of " +
                      Count(entrySize - SIGNATURE_OWNER_SIZE, "byte"));
    // lists was already raised for the text line above, so the first list sees 1 here and gets no
    // comma.
    json += std::string(lists > 1 ? ", " : "") + "{\"type\": " + JsonString(typeText) + ", \"signatures\": [";
    const uint8_t *entry = list + SIGNATURE_LIST_HEADER_SIZE + headerSize;
    for (size_t i = 0; i < count; ++i, entry += entrySize) {
      const std::string owner = FormatGuid(GuidAt(entry));
      std::span<const uint8_t> value(entry + SIGNATURE_OWNER_SIZE, entrySize - SIGNATURE_OWNER_SIZE);
      // The name alone is not enough: RSA2048_SHA256 also contains SHA, but its values are
      // 256-byte signatures, which the size limit keeps out of the output.
      const bool hash = name != nullptr && value.size() <= 64 && typeText.find("SHA") != std::string::npos;
      // A certificate the reader refuses only loses its subject; its owner and size are still
      // listed.
      const std::string subject =
          GuidEqual(&type, &EFI_CERT_X509_GUID) ? CertificateSubject(value).value_or("") : std::string();
      d.lines.push_back("  owner " + owner + (hash ? "  " + HexString(value) : "") +
                        (subject.empty() ? "" : "  subject " + subject));
      json += std::string(i ? ", " : "") + "{\"owner\": " + JsonString(owner) + ", \"size\": " +
              std::to_string(value.size()) + (hash ? ", \"hash\": " + JsonString(HexString(value)) : "") +
              (subject.empty() ? "" : ", \"subject\": " + JsonString(std::u16string_view(Utf8ToUtf16(subject)))) + "}";
    }
    json += "]}";
    entries += count;
    at += listSize;
  }
  // The totals are known only after the walk, but the first line has to be the summary, so it is
  // inserted at the front.
  d.lines.insert(d.lines.begin(), Count(lists, "signature list") + ", " + Count(entries, "signature"));
  d.json = json + "]";
  return d;
}

std::optional<Decoded> DevicePaths(std::span<const uint8_t> data) {
  // Four bytes are one node header, the least a path can hold. Longer data is always decoded, with
  // a marker in the text if a node is malformed.
  if (data.size() < 4) return std::nullopt;
  Decoded d;
  const std::string text = DevicePathText(data);
  d.lines.push_back(text);
  d.json = JsonString(std::u16string_view(Utf8ToUtf16(text)));
  return d;
}

}  // namespace

// The result points to a string literal and needs no freeing. For a type not in the table it is
// null, and SignatureLists prints the GUID instead.
const char *SignatureTypeName(const EFI_GUID &type) {
struct TypeName {
    const EFI_GUID *guid;
    const char *name;
  };
  static const TypeName kNames[] = {
      {&EFI_CERT_X509_GUID, "X509"},
      {&EFI_CERT_SHA256_GUID, "SHA256"},
      {&EFI_CERT_RSA2048_GUID, "RSA2048"},
      {&EFI_CERT_RSA2048_SHA256_GUID, "RSA2048_SHA256"},
      {&EFI_CERT_RSA2048_SHA1_GUID, "RSA2048_SHA1"},
      {&EFI_CERT_X509_SHA256_GUID, "X509_SHA256"},
      {&EFI_CERT_X509_SHA384_GUID, "X509_SHA384"},
      {&EFI_CERT_X509_SHA512_GUID, "X509_SHA512"},
      {&EFI_CERT_EXTERNAL_MANAGEMENT_GUID, "EXTERNAL_MANAGEMENT"},
  };
  for (const TypeName &t : kNames) {
    if (GuidEqual(t.guid, &type)) return t.name;
  }
  return nullptr;
}

std::string DevicePathText(std::span<const uint8_t> path) {
  std::string text;
  bool first = true;
  size_t at = 0;
  while (at < path.size()) {
    // A node starts with its type, its subtype and a 16-bit length that counts these four bytes
    // too: 01 01 06 00 02 1F is a Pci node with a body of two bytes.
    if (path.size() - at < 4) return text + "/<malformed>";
    const uint8_t type = path[at], subType = path[at + 1];
    const uint16_t length = ReadU16(path.data() + at + 2);
    // A length below 4 would make length - 4 negative, and a length of 0 would keep the loop on
    // the same node for ever.
    if (length < 4 || length > path.size() - at) return text + "/<malformed>";
    if (type == 0x7F) {
      // Subtype 0xFF ends the whole path, and bytes after it are ignored. A path that runs out
      // without this node is accepted as well.
      if (subType == 0xFF) return text;
      text += ",";  // the end of one instance, another follows
      first = true;
    } else {
      if (!first) text += '/';
      text += NodeText(type, subType, path.subspan(at + 4, length - 4u));
      first = false;
    }
    at += length;
  }
  return text;
}

// The GUID is compared along with the name, so a vendor's variable called BootOrder is not decoded
// as the boot order. A name without a decoder and data its decoder refuses both give nullopt; the
// caller cannot tell them apart.
std::optional<Decoded> DecodeVariable(const VariableId &id, std::span<const uint8_t> data) {
  const std::u16string &n = id.name;
  const bool global = IsGlobal(id);
  if (global) {
    if (HasPattern(n, u"Boot") || HasPattern(n, u"Driver") || HasPattern(n, u"SysPrep") ||
        HasPattern(n, u"PlatformRecovery")) {
      return LoadOption(data);
    }
    if (n == u"BootOrder") return OptionNumbers(data, "Boot");
    if (n == u"DriverOrder") return OptionNumbers(data, "Driver");
    if (n == u"SysPrepOrder") return OptionNumbers(data, "SysPrep");
    // OptionNumbers takes any even length, so the limit to a single number has to be tested here.
    if ((n == u"BootCurrent" || n == u"BootNext") && data.size() == 2) return OptionNumbers(data, "Boot");
    if (n == u"Timeout") {
      // 0xFFFF is no number of seconds but means waiting without end, so it gets its own words
      // before Number can print it as a time.
      if (data.size() == 2 && ReadU16(data.data()) == 0xFFFF) return Decoded{{"65535 (wait for a key)"}, "65535"};
      return Number(data, 2, " seconds");
    }
    if (n == u"Lang" || n == u"PlatformLang" || n == u"PlatformLangCodes") return Ascii(data, false);
    if (n == u"LangCodes") return Ascii(data, true);
    if (n == u"SecureBoot" || n == u"SetupMode" || n == u"AuditMode" || n == u"DeployedMode" || n == u"VendorKeys") {
      return ModeByte(data);
    }
    if (n == u"HwErrRecSupport") return Number(data, 2, "");
    if (n == u"PK" || n == u"KEK" || n == u"PKDefault" || n == u"KEKDefault" || n == u"dbDefault" ||
        n == u"dbxDefault" || n == u"dbtDefault" || n == u"dbrDefault") {
      return SignatureLists(data);
    }
    if (n == u"ConIn" || n == u"ConOut" || n == u"ErrOut" || n == u"ConInDev" || n == u"ConOutDev" ||
        n == u"ErrOutDev") {
      return DevicePaths(data);
    }
    return std::nullopt;
  }
  if (GuidEqual(&id.guid, &EFI_IMAGE_SECURITY_DATABASE_GUID) &&
      (n == u"db" || n == u"dbx" || n == u"dbt" || n == u"dbr")) {
    return SignatureLists(data);
  }
  return std::nullopt;
}

std::optional<std::string> CertificateSubject(std::span<const uint8_t> der) {
  // Indexed by the attribute type the X.509 reader reports, so the order must follow the reader's
  // numbering. Types past the end of the table print as "?".
  static const char *const kKeys[] = {"?", "DC", "CN", "C", "L", "ST", "O", "OU"};
  std::vector<uint8_t> block(X509_POOL_SIZE);
  // The reader works on one global pool. The driver's pointer is saved before InitX509Pool sets up
  // the local block and is put back at the end, also when parsing fails.
  X509_POOL *const driverPool = gX509Reader.Pool;
  InitX509Pool(block.data(), block.size());
  std::optional<std::string> subject;
  // A certificate that parses but has no named attributes gives an empty string, not nullopt;
  // SignatureLists treats the two alike.
  if (const X509_CERTIFICATE *c = ParseX509Certificate(der.data(), der.size())) {
    std::string text;
    for (UINT64 i = 0; i < c->Subject.Count && i < X509_NAME_MAX_ENTRIES; ++i) {
      const X509_NAME_ATTRIBUTE &a = c->Subject.Entries[i];
      if (a.Value == nullptr) continue;
      if (!text.empty()) text += ", ";
      text += a.Type < sizeof(kKeys) / sizeof(kKeys[0]) ? kKeys[a.Type] : "?";
      text += '=';
      text += reinterpret_cast<const char *>(a.Value);
    }
    if (c->Subject.Email != nullptr) {
      if (!text.empty()) text += ", ";
      text += "emailAddress=";
      text += reinterpret_cast<const char *>(c->Subject.Email);
    }
    subject = text;
  }
  // The text has been copied into subject by now. c must not be used after this call, and the
  // driver's pool must be put back before block is freed on return.
  X509PoolEmpty();
  gX509Reader.Pool = driverPool;
  return subject;
}

}  // namespace nvram_tool
