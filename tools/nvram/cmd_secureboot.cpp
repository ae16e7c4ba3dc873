// nvram secureboot: the Secure Boot state of an image as the driver's next start-up sees it.
#include "tools/nvram/command_support.h"

#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/signature_list_format.h"
#include "store/le_bytes.h"
#include "tools/nvram/decode.h"

namespace nvram_tool {

namespace {

const char kSecureBootHelp[] = R"(usage: nvram secureboot IMAGE [--json] [layout options]

Shows the Secure Boot state that the driver's next start-up finds in the image: the stored mode
(DeploymentModeNv) and the mode start-up settles on with the presence of PK, the mode variables
it then publishes (SetupMode, AuditMode, DeployedMode, SecureBoot, VendorKeys; volatile, so not
in the image themselves), the SecureBootSetup record (or the built-in values), VendorKeysNv, and
for each key variable (PK, KEK, db, dbx, dbt, dbr) its attributes, size, number of signature lists
and signatures by type and the subjects of X.509 certificates. Reads only.

--json prints one JSON object with the same content.
)";

// Indexed directly by SECURE_BOOT_MODE, so the order must follow that enumeration's values and a
// new mode needs a name here.
const char *const kModeNames[] = {"User", "Setup", "Audit", "Deployed"};

struct KeyVariable {
  const char16_t *name;
  const EFI_GUID *guid;
};

// The order of this table is the order of the keys in both output forms. The summaries keep
// pointers to these entries, which stay valid because the table is static.
const KeyVariable kKeyVariables[] = {
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID},
};

// The type is copied out with memcpy because a list can start at any byte of the data, where
// reading an EFI_GUID in place could be misaligned. A type without a known name is shown, and
// counted, under its GUID.
std::string TypeName(const uint8_t *type) {
  EFI_GUID guid;
  std::memcpy(&guid, type, sizeof(guid));
  const char *name = SignatureTypeName(guid);
  return name != nullptr ? name : FormatGuid(guid);
}

// What the key data holds, walked as the driver walks stored key data.
struct KeySummary {
  // While this is false the other fields mean nothing, and both output forms test it first.
  bool present = false;
  UINT32 attributes = 0;
  size_t size = 0;
  size_t lists = 0;
  size_t signatures = 0;
  // Keyed by type name, so several lists of one type add up to one figure and the types print in
  // sorted order.
  std::map<std::string, size_t> byType;
  std::vector<std::string> subjects;
  std::vector<std::string> unreadable;  // X.509 entries the certificate reader refuses
  std::string malformed;                 // why the walk ended early, if it did
  // Bytes left at the point where no whole list fits any more. Lists counted before that point
  // stay in the summary.
  size_t strayBytes = 0;
};

KeySummary Summarise(DriverSession &session, const KeyVariable &key) {
  KeySummary s;
  VariableId id{key.name, *key.guid};
  Bytes data;
  // Any status but success gives an empty summary, which is printed as absent, or as null in JSON.
  if (session.GetVariable(id, &s.attributes, &data) != EFI_SUCCESS) return s;
  s.present = true;
  s.size = data.size();
  size_t at = 0;
  // Each turn either breaks off or moves on by a list size that was checked to be at least a
  // header long, so the walk always ends.
  while (at < data.size()) {
    const size_t left = data.size() - at;
    const uint8_t *list = data.data() + at;
    // The order matters: the size field may be read only once a whole header is known to be left.
    // A list that claims more bytes than remain counts as stray bytes, not as malformed.
    if (left < SIGNATURE_LIST_HEADER_SIZE || ReadU32(list + SIGNATURE_LIST_OFFSET_LIST_SIZE) > left) {
      s.strayBytes = left;
      break;
    }
    const uint64_t listSize = ReadU32(list + SIGNATURE_LIST_OFFSET_LIST_SIZE);
    const uint64_t headerSize = ReadU32(list + SIGNATURE_LIST_OFFSET_HEADER_SIZE);
    const uint64_t entrySize = ReadU32(list + SIGNATURE_LIST_OFFSET_ENTRY_SIZE);
    // Each test makes a later step valid. The list size is checked first so that the subtraction
    // cannot wrap, and an entry at least as long as the owner GUID rules out a division by zero
    // below and a negative certificate length.
    if (listSize < SIGNATURE_LIST_HEADER_SIZE || headerSize > listSize - SIGNATURE_LIST_HEADER_SIZE ||
        entrySize < SIGNATURE_OWNER_SIZE) {
      s.malformed = "list " + std::to_string(s.lists + 1) + " at byte " + std::to_string(at) +
                    " has sizes that describe no list";
      break;
    }
    const std::string type = TypeName(list + SIGNATURE_LIST_OFFSET_TYPE);
    // The division rounds down, so a partial entry at the end is not counted. Two SHA-256 entries
    // of 48 bytes after a 28-byte header and no extra header make a list of 124 bytes: (124 - 28 -
    // 0) / 48 = 2.
    const uint64_t count = (listSize - SIGNATURE_LIST_HEADER_SIZE - headerSize) / entrySize;
    ++s.lists;
    s.signatures += count;
    s.byType[type] += count;
    // Compares against the text that SignatureTypeName gives; if that name changed, subjects would
    // silently vanish from the report.
    if (type == "X509") {
      const uint8_t *entry = list + SIGNATURE_LIST_HEADER_SIZE + headerSize;
      for (uint64_t i = 0; i < count; ++i, entry += entrySize) {
        std::optional<std::string> subject =
            CertificateSubject({entry + SIGNATURE_OWNER_SIZE, entrySize - SIGNATURE_OWNER_SIZE});
        if (subject) {
          s.subjects.push_back(*subject);
        } else {
          // The list counter was already raised for this list, so both numbers start at 1 for the
          // reader.
          s.unreadable.push_back("list " + std::to_string(s.lists) + " entry " + std::to_string(i + 1));
        }
      }
    }
    at += listSize;
  }
  return s;
}

// A variable that cannot be read and one that is empty both give no value, and bytes after the
// first are ignored.
std::optional<uint8_t> StoredByte(DriverSession &session, const char16_t *name, const EFI_GUID &guid) {
  Bytes data;
  UINT32 attributes = 0;
  if (session.GetVariable({name, guid}, &attributes, &data) != EFI_SUCCESS || data.empty()) return std::nullopt;
  return data[0];
}

std::string Narrow(const char16_t *name) { return Utf16ToUtf8(name); }

// to_string prints the byte as a number, where streaming a uint8_t would print it as a character.
std::string JsonByteOrNull(std::optional<uint8_t> v) { return v ? std::to_string(*v) : "null"; }

int SecureBoot(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram secureboot IMAGE [--json]");
  OpenedImage img = OpenImage(args, ImageUse::kRead);
  ReadSession rs(img);
  DriverSession &s = rs.session;

  const std::optional<uint8_t> stored = StoredByte(s, u"DeploymentModeNv", DEPLOYMENT_MODE_NV_GUID);
  UINT32 pkAttributes = 0;
  Bytes pk;
  const bool pkPresent = s.GetVariable({u"PK", EFI_GLOBAL_VARIABLE}, &pkAttributes, &pk) == EFI_SUCCESS;
  // 0x30 covers the two UEFI authenticated-write attributes, 0x10 and 0x20. A PK with attributes
  // 0x27 counts as enrolled, as 0x27 & 0x30 is 0x20; one with 0x07 is present but does not count.
  const bool enrolled = pkPresent && (pkAttributes & 0x30u) != 0;
  // Whether a mode is stored is passed apart from its value, so that a missing variable is not
  // mistaken for a stored 0.
  const SECURE_BOOT_MODE mode = ReconcileStoredMode(stored.has_value(), stored.value_or(0), enrolled);
  const MODE_VARIABLE_ROW &row = *ModeRow(mode);

  Bytes setup;
  UINT32 setupAttributes = 0;
  const bool setupStored =
      s.GetVariable({u"SecureBootSetup", SECURE_BOOT_SETUP_GUID}, &setupAttributes, &setup) == EFI_SUCCESS;
  Bytes record = {0, 1, 0, 0, 4, 4, 4};
  // Stored bytes replace the built-in ones from the front. A short record keeps the built-in tail
  // and a long one is cut: stored 01 00 gives 01 00 00 00 04 04 04.
  for (size_t i = 0; setupStored && i < record.size() && i < setup.size(); ++i) record[i] = setup[i];
  const std::optional<uint8_t> vendorKeysNv = StoredByte(s, u"VendorKeysNv", VENDOR_KEYS_NV_GUID);
  const uint8_t vendorKeys = vendorKeysNv.value_or(1);
  // Needs both an enrolled PK and the enable byte. The built-in enable byte is 0, so an image
  // without a stored SecureBootSetup shows SecureBoot 0 even with a PK enrolled.
  const uint8_t secureBoot = enrolled && record[0] == 1 ? 1 : 0;

  std::vector<std::pair<const KeyVariable *, KeySummary>> keys;
  // Gathered once, before the output form is chosen, so that the text and the JSON report the same
  // figures.
  for (const KeyVariable &k : kKeyVariables) keys.emplace_back(&k, Summarise(s, k));

  if (args.Flag("json")) {
    std::ostringstream o;
    // The int casts here and in the text form keep byte-sized values from being printed as
    // characters.
    o << "{\"mode\": " << JsonString(std::string_view(kModeNames[mode])) << ", \"stored_mode\": " << JsonByteOrNull(stored)
      << ", \"pk_enrolled\": " << (enrolled ? "true" : "false") << ", \"published\": {\"SetupMode\": "
      << int(row.SetupMode) << ", \"AuditMode\": " << int(row.AuditMode) << ", \"DeployedMode\": "
      << int(row.DeployedMode) << ", \"SecureBoot\": " << int(secureBoot) << ", \"VendorKeys\": " << int(vendorKeys)
      << "}, \"secure_boot_setup\": {\"stored\": " << (setupStored ? "true" : "false")
      << ", \"size\": " << (setupStored ? setup.size() : 0) << ", \"record\": " << JsonString(HexString(record))
      << "}, \"vendor_keys_nv\": " << JsonByteOrNull(vendorKeysNv) << ", \"keys\": {";
    bool first = true;
    for (const auto &[k, sum] : keys) {
      o << (first ? "" : ", ") << JsonString(std::string_view(Narrow(k->name))) << ": ";
      first = false;
      if (!sum.present) {
        o << "null";
        continue;
      }
      o << "{\"attributes\": " << JsonString(FormatAttributeNames(sum.attributes)) << ", \"size\": " << sum.size
        << ", \"lists\": " << sum.lists << ", \"signatures\": " << sum.signatures << ", \"by_type\": {";
      bool firstType = true;
      for (const auto &[type, n] : sum.byType) {
        o << (firstType ? "" : ", ") << JsonString(type) << ": " << n;
        firstType = false;
      }
      o << "}, \"subjects\": [";
      for (size_t i = 0; i < sum.subjects.size(); ++i) o << (i ? ", " : "") << JsonString(sum.subjects[i]);
      o << "], \"unreadable_certificates\": " << sum.unreadable.size() << ", \"stray_bytes\": " << sum.strayBytes
        << ", \"malformed\": " << (sum.malformed.empty() ? "null" : JsonString(sum.malformed)) << "}";
    }
    o << "}}";
    std::cout << o.str() << "\n";
    return kExitOk;
  }

  std::cout << "mode: " << kModeNames[mode];
  if (!stored) {
    std::cout << " (no DeploymentModeNv stored)";
  } else if (*stored != mode) {
    std::cout << " (DeploymentModeNv holds " << int(*stored) << "; start-up settles on " << kModeNames[mode] << ")";
  }
  std::cout << "\nPK: " << (enrolled ? "enrolled" : pkPresent ? "present without an authentication attribute" : "absent")
            << "\npublished at start-up: SetupMode " << int(row.SetupMode) << ", AuditMode " << int(row.AuditMode)
            << ", DeployedMode " << int(row.DeployedMode) << ", SecureBoot " << int(secureBoot) << ", VendorKeys "
            << int(vendorKeys) << "\nSecureBootSetup: " << HexString(record)
            << (setupStored ? " (" + std::to_string(setup.size()) + " bytes stored)" : " (built-in values, none stored)")
            << ": Secure Boot enable " << int(record[0]) << ", custom key management " << int(record[1])
            << "\nVendorKeysNv: " << (vendorKeysNv ? std::to_string(*vendorKeysNv) : "absent") << "\n";
  for (const auto &[k, sum] : keys) {
    std::cout << Narrow(k->name) << ": ";
    if (!sum.present) {
      std::cout << "absent\n";
      continue;
    }
    std::cout << FormatAttributeNames(sum.attributes) << ", " << sum.size << " bytes, " << sum.lists
              << (sum.lists == 1 ? " list, " : " lists, ") << sum.signatures
              << (sum.signatures == 1 ? " signature" : " signatures");
    // Also records whether a bracket was opened: with no types counted it stays true, and neither
    // bracket is printed.
    bool firstType = true;
    for (const auto &[type, n] : sum.byType) {
      std::cout << (firstType ? " (" : ", ") << type << " " << n;
      firstType = false;
    }
    std::cout << (firstType ? "" : ")") << "\n";
    for (const std::string &subject : sum.subjects) std::cout << "  subject " << subject << "\n";
    for (const std::string &bad : sum.unreadable) std::cout << "  " << bad << ": not a certificate the reader accepts\n";
    // Stray bytes and a malformed list exclude each other, as either one ends the walk, so at most
    // one of these two lines appears for a key.
    if (sum.strayBytes != 0) std::cout << "  " << sum.strayBytes << " bytes after the last whole list\n";
    if (!sum.malformed.empty()) std::cout << "  malformed: " << sum.malformed << "\n";
  }
  // Stray bytes, malformed lists and refused certificates are findings to report and do not change
  // the exit status, in either output form.
  return kExitOk;
}

}  // namespace

Command SecureBootCommand() {
  return {"secureboot", "secureboot IMAGE", "the Secure Boot mode, setup record and key variables",
          kSecureBootHelp, {{"json", 0, false}}, SecureBoot};
}

}  // namespace nvram_tool
