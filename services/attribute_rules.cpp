/*
 * Judges whether a variable may be written under a name with given attributes, and whether a name
 * is that of a hardware error record. The two rule checks answer in the negative: true means
 * refused, false means that a row allows the write. A global name is tried first against the fixed
 * names and only then against the patterns, where its last four characters are split off and
 * tested as digits. The tables are constant and no state is kept, so calls may come in any order.
 */
#include "services/attribute_rules.h"

#include "platform/ucs2_names.h"

namespace {

// Characters of a pattern that stand for hexadecimal digits; every pattern ends in four of them.
constexpr UINT64 PATTERN_DIGITS = 4;

constexpr CHAR16 HW_ERROR_RECORD_PREFIX[] = u"HwErrRec";
// The array holds nine characters with its terminator, which the subtraction takes off: 8.
constexpr UINT64 HW_ERROR_RECORD_PREFIX_LENGTH = sizeof(HW_ERROR_RECORD_PREFIX) / sizeof(CHAR16) - 1;

bool IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
}

bool AreHexDigits(const CHAR16 *Chars, UINT64 Count) {
  for (UINT64 I = 0; I < Count; ++I) {
    if (!IsHexDigit(Chars[I])) return false;
  }
  return true;
}

// Looks for no terminator, so both strings must hold at least Length characters; the callers
// compare lengths first.
bool SamePrefix(const CHAR16 *A, const CHAR16 *B, UINT64 Length) {
  for (UINT64 I = 0; I < Length; ++I) {
    if (A[I] != B[I]) return false;
  }
  return true;
}

}  // namespace

const ATTRIBUTE_RULE GLOBAL_VARIABLE_RULES[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
    {nullptr, 0},
};

const ATTRIBUTE_RULE GLOBAL_VARIABLE_PATTERNS[] = {
    {u"Boot****", 0x07},
    {u"Driver****", 0x07},
    {u"Key****", 0x07},
    {u"SysPrep****", 0x07},
    {u"PlatformRecovery****", 0x06},
    {nullptr, 0},
};

const ATTRIBUTE_RULE IMAGE_SECURITY_DATABASE_RULES[] = {
    {u"db", 0x27},
    {u"dbx", 0x27},
    {u"dbt", 0x27},
    {u"dbr", 0x27},
    {nullptr, 0},
};

bool FindAttributeRule(const ATTRIBUTE_RULE *Table, const CHAR16 *Name, UINT32 Attributes) {
  // A missing table or name counts as refused.
  if (Table == nullptr || Name == nullptr) return true;
  for (const ATTRIBUTE_RULE *Row = Table; Row->Name != nullptr; ++Row) {
    if (Row->Attributes == Attributes && NamesEqual(Row->Name, Name)) return false;
  }
  return true;
}

bool CheckGlobalVariableRules(const CHAR16 *Name, UINT32 Attributes) {
  if (!FindAttributeRule(GLOBAL_VARIABLE_RULES, Name, Attributes)) return false;
  if (Name == nullptr) return true;
  UINT64 Length = NameLength(Name);
  // Without this the unsigned subtraction below would wrap for names shorter than four characters.
  if (Length <= PATTERN_DIGITS) return true;
  UINT64 PrefixLength = Length - PATTERN_DIGITS;
  for (const ATTRIBUTE_RULE *Row = GLOBAL_VARIABLE_PATTERNS; Row->Name != nullptr; ++Row) {
    if (Row->Attributes != Attributes || NameLength(Row->Name) != Length) continue;
    if (!SamePrefix(Row->Name, Name, PrefixLength)) continue;
    // No two patterns share both length and prefix, so the first that fits decides: Boot00aF with
    // 0x07 gives false (allowed), Boot00xF gives true.
    return !AreHexDigits(Name + PrefixLength, PATTERN_DIGITS);
  }
  return true;
}

bool IsHardwareErrorRecordName(const CHAR16 *Name) {
  // The exact length of 12 keeps the reads below inside the name.
  if (Name == nullptr || NameLength(Name) != HW_ERROR_RECORD_PREFIX_LENGTH + PATTERN_DIGITS) return false;
  return SamePrefix(Name, HW_ERROR_RECORD_PREFIX, HW_ERROR_RECORD_PREFIX_LENGTH) &&
         AreHexDigits(Name + HW_ERROR_RECORD_PREFIX_LENGTH, PATTERN_DIGITS);
}
