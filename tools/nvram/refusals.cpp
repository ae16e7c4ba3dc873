/*
 * Puts the reason for a refused variable write into words by asking the driver's own rule code
 * again. AttributeRuleRefusing first checks the bits themselves, then the rules tied to the GUID.
 * Its helpers search the driver's rule tables for what would have been accepted, but only after
 * the driver's check has said no, so the wording follows the same data as the refusal.
 * ExplainRefusal chooses by status between those rules, the attributes of an existing variable,
 * the store's size limit and the general hint.
 */
#include "tools/nvram/refusals.h"

#include "platform/platform_services.h"
#include "services/attribute_rules.h"
#include "platform/well_known_guids.h"
#include "tools/nvram/command_support.h"

namespace nvram_tool {

namespace {

// Bits 0 to 6. Higher bits count as undefined: 0x87 leaves 0x80 after masking.
constexpr UINT32 kDefinedAttributes = 0x7F;
constexpr size_t kPatternDigits = 4;  // "****" in a pattern stands for four hexadecimal digits

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

std::string Attributes(UINT32 attributes) { return FormatAttributeNames(attributes) + " (" + Hex(attributes) + ")"; }

// The attributes that the rows of Table allow for Name, as "NV,BS,RT (0x7)" or "... or ...".
std::string AllowedBy(const ATTRIBUTE_RULE *table, const std::u16string &name) {
  // A name may have several rows, each with its own permitted attributes, so matches are joined
  // with "or". The table ends at a row with a null Name. An empty result tells the callers that
  // the name is not in the table at all.
  std::string allowed;
  for (const ATTRIBUTE_RULE *row = table; row->Name != nullptr; ++row) {
    if (name == row->Name) allowed += (allowed.empty() ? "" : " or ") + Attributes(row->Attributes);
  }
  return allowed;
}

// Expects a name and attributes that CheckGlobalVariableRules has already refused. That is why
// finding the name in a table is enough to blame the attributes. Exact names are tried before
// patterns, and a name that matches neither is reported as undefined.
std::string GlobalRule(const std::u16string &name, UINT32 stored) {
  const std::string text = Utf16ToUtf8(name);
  const std::string allowed = AllowedBy(GLOBAL_VARIABLE_RULES, name);
  if (!allowed.empty()) {
    return "the global variable " + text + " must have the attributes " + allowed + ", not " + Attributes(stored);
  }
  for (const ATTRIBUTE_RULE *row = GLOBAL_VARIABLE_PATTERNS; row->Name != nullptr; ++row) {
    const std::u16string pattern = row->Name;
    // "Boot****" gives the prefix "Boot". The subtraction is unsigned, so each pattern must be at
    // least four characters long.
    const std::u16string prefix = pattern.substr(0, pattern.size() - kPatternDigits);
    const std::string shown = Utf16ToUtf8(prefix) + "####";
    // A name equal to the bare prefix is passed over too, since it has nothing after the prefix to
    // judge.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // The length is tested first and stops the digit loop when it differs. Against "Boot****",
    // "Boot12" fails on length and "Boot00G1" fails at the G.
    bool digits = name.size() == pattern.size();
    for (size_t i = prefix.size(); digits && i < name.size(); ++i) digits = IsHexDigit(name[i]);
    if (!digits) {
      return "the name " + text + " is neither a global variable nor a " + shown +
             " name (four hexadecimal digits after " + Utf16ToUtf8(prefix) + ")";
    }
    // The name fits the pattern here, so the attributes are what is left to explain.
    return "a " + shown + " variable must have the attributes " + Attributes(row->Attributes) + ", not " +
           Attributes(stored);
  }
  return text + " is not a variable defined under the global GUID " + FormatGuid(EFI_GLOBAL_VARIABLE) +
         "; a vendor's variable needs a GUID of its own";
}

}  // namespace

// The order of checks decides which reason is reported when several apply: undefined bits, then RT
// without BS, then the rules of the GUID. The two GUIDs with tables return from their own
// branches, so the hardware error rules are reached only for other GUIDs.
std::string AttributeRuleRefusing(const VariableId &id, UINT32 attributes) {
  if ((attributes & ~kDefinedAttributes) != 0) {
    return "the attribute bits " + Hex(attributes & ~kDefinedAttributes) + " are not defined";
  }
  // For example 0x5 (NV and RT) is refused here, while 0x7 goes on.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return "RUNTIME_ACCESS needs BOOTSERVICE_ACCESS (RT needs BS)";
  }
  // Append is a way of writing and not a property of the stored variable, so the tables are asked
  // without it: 0x67 is looked up as 0x27.
  const UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const std::u16string &name = id.name;
  if (GuidEqual(&id.guid, &EFI_GLOBAL_VARIABLE)) {
    if (!CheckGlobalVariableRules(reinterpret_cast<const CHAR16 *>(name.c_str()), stored)) return "";
    return GlobalRule(name, stored);
  }
  if (GuidEqual(&id.guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    if (!FindAttributeRule(IMAGE_SECURITY_DATABASE_RULES, reinterpret_cast<const CHAR16 *>(name.c_str()), stored)) {
      return "";
    }
    // A known name means that its attributes were wrong; an empty list means that the name itself
    // is not allowed here.
    const std::string allowed = AllowedBy(IMAGE_SECURITY_DATABASE_RULES, name);
    if (!allowed.empty()) {
      return "the image security database " + Utf16ToUtf8(name) + " must have the attributes " + allowed + ", not " +
             Attributes(stored);
    }
    return "only db, dbx, dbt and dbr are written under the image security database GUID " +
           FormatGuid(EFI_IMAGE_SECURITY_DATABASE_GUID);
  }
  if ((stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    if (!GuidEqual(&id.guid, &EFI_HARDWARE_ERROR_VARIABLE)) {
      return "a hardware error record (HR) is written under the hardware error GUID " +
             FormatGuid(EFI_HARDWARE_ERROR_VARIABLE);
    }
    if (!IsHardwareErrorRecordName(reinterpret_cast<const CHAR16 *>(name.c_str()))) {
      return "a hardware error record (HR) is named HwErrRec#### (four hexadecimal digits), not " + Utf16ToUtf8(name);
    }
  }
  return "";
}

std::string ExplainRefusal(DriverSession &session, const VariableId &id, UINT32 attributes, size_t dataSize,
                           EFI_STATUS status, std::optional<UINT32> present) {
  if (status == EFI_INVALID_PARAMETER) {
    // A request without data deletes unless it appends, and so does one without BS. A deletion is
    // not held to the attribute rules below, except that undefined bits are still reported.
    const bool deletion = (dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0) ||
                          (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
    std::string rule = deletion && (attributes & ~kDefinedAttributes) == 0 ? "" : AttributeRuleRefusing(id, attributes);
    // The append bit is masked on both sides, so a write with 0x47 matches a variable stored with
    // 0x7.
    if (rule.empty() && present && (*present & ~EFI_VARIABLE_APPEND_WRITE) != (attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
      rule = "the variable exists with the attributes " + Attributes(*present & ~EFI_VARIABLE_APPEND_WRITE) +
             "; a write must give the same ones (delete the variable first to change them)";
    }
    if (!rule.empty()) return " (" + rule + ")";
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    // The stored name includes its terminating NUL at two bytes a character: "Boot0001" takes 18
    // bytes.
    const size_t nameSize = (id.name.size() + 1) * sizeof(CHAR16);
    // Only the three bits NV, BS and RT are passed to the query, so 0x67 asks for the figures of
    // 0x7.
    StorageFigures f = session.Query(attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                   EFI_VARIABLE_RUNTIME_ACCESS));
    // The figures start at zero, so without the status test a failed query could make any write
    // look too large. A value that fits falls through to the general hint.
    if (!EFI_ERROR(f.status) && nameSize + dataSize > f.maximumVariableSize) {
      return " (the value of " + Count(dataSize, "byte") + " and the name of " + Count(nameSize, "byte") +
             " are larger than the largest variable the store takes now, " + Count(f.maximumVariableSize, "byte") +
             " of name and data together)";
    }
  }
  return Hint(status);
}

}  // namespace nvram_tool
