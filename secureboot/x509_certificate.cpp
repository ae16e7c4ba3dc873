/*
 * Parses one DER certificate into a pool record in a single forward pass. A cursor walks the
 * content of a constructed element, and the readers take elements off the cursor they are given,
 * so they must be called in the order the fields stand in the certificate. The first reader that
 * fails ends the parse with null, and what was allocated by then stays in the pool until the
 * caller empties it. The record relies on the pool handing out zeroed memory: fields that no
 * reader sets, such as those of absent extensions, stay zero.
 */
#include "secureboot/x509_certificate.h"

#include <string.h>

#include "secureboot/calendar_time.h"
#include "secureboot/x509_pool.h"

namespace {

// The elements of one constructed element still to be read.
struct DER_CURSOR {
  const UINT8 *At;
  UINT64 Left;
};

DER_CURSOR ContentOf(const DER_ELEMENT *E) { return {E->Value, E->Length}; }

bool AtEnd(const DER_CURSOR *C) { return C->Left == 0; }

// Reads the next element without moving past it.
bool Peek(const DER_CURSOR *C, DER_ELEMENT *E) { return C->Left != 0 && ReadDerElement(C->At, C->Left, E) == 0; }

// When the element cannot be read the cursor stays where it was. The size taken off includes the
// element's header, so At lands on the next element.
bool Next(DER_CURSOR *C, DER_ELEMENT *E) {
  if (!Peek(C, E)) return false;
  UINT64 Size = DerElementSize(C->At, E);
  C->At += Size;
  C->Left -= Size;
  return true;
}

bool IsUniversal(const DER_ELEMENT *E, UINT32 Tag) { return E->Class == DER_CLASS_UNIVERSAL && E->Tag == Tag; }

// The cursor moves past the element even when its tag is not the wanted one, so a mismatch cannot
// be followed by a try for another tag. Optional elements are therefore read with Peek or Next and
// tested afterwards.
bool NextUniversal(DER_CURSOR *C, UINT32 Tag, DER_ELEMENT *E) { return Next(C, E) && IsUniversal(E, Tag); }

bool OidIs(const OBJECT_IDENTIFIER *Oid, const UINT32 *Arcs, UINT64 Count) {
  if (Oid->Count != Count) return false;
  for (UINT64 I = 0; I < Count; ++I) {
    if (Oid->Arcs[I] != Arcs[I]) return false;
  }
  return true;
}

// An AlgorithmIdentifier: a SEQUENCE whose first element is an object identifier; parameters
// are not looked at.
bool ReadAlgorithm(DER_CURSOR *C, OBJECT_IDENTIFIER *Oid) {
  DER_ELEMENT Sequence, Id;
  if (!NextUniversal(C, DER_TAG_SEQUENCE, &Sequence)) return false;
  DER_CURSOR Inner = ContentOf(&Sequence);
  return Next(&Inner, &Id) && ReadObjectIdentifier(&Id, Oid) == 0;
}

// A BIT STRING of at least one byte, without its unused-bits byte.
bool ReadBitString(const DER_ELEMENT *E, const UINT8 **Bits, UINT64 *Length) {
  // A string holding just the unused-bits byte passes, with a Length of 0.
  if (!IsUniversal(E, DER_TAG_BIT_STRING) || E->Length == 0) return false;
  *Bits = E->Value + 1;
  *Length = E->Length - 1;
  return true;
}

// Names ---------------------------------------------------------------------------------------

struct KEPT_ATTRIBUTE {
  UINT32 Type;
  UINT32 Arcs[7];
  // How many of Arcs count; the shorter identifiers leave the rest zero.
  UINT64 Count;
};

const KEPT_ATTRIBUTE kKeptAttributes[] = {
    {X509_ATTRIBUTE_DOMAIN_COMPONENT, {0, 9, 2342, 19200300, 100, 1, 25}, 7},
    {X509_ATTRIBUTE_COMMON_NAME, {2, 5, 4, 3}, 4},
    {X509_ATTRIBUTE_COUNTRY, {2, 5, 4, 6}, 4},
    {X509_ATTRIBUTE_LOCALITY, {2, 5, 4, 7}, 4},
    {X509_ATTRIBUTE_STATE, {2, 5, 4, 8}, 4},
    {X509_ATTRIBUTE_ORGANIZATION, {2, 5, 4, 10}, 4},
    {X509_ATTRIBUTE_ORGANIZATIONAL_UNIT, {2, 5, 4, 11}, 4},
};
const UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};

// Returns 0 for an attribute that is not kept; the kept types run from 1 to 7, so the two cannot
// be confused.
UINT32 KeptType(const OBJECT_IDENTIFIER *Oid) {
  for (const KEPT_ATTRIBUTE &A : kKeptAttributes) {
    if (OidIs(Oid, A.Arcs, A.Count)) return A.Type;
  }
  return 0;
}

// A pool string of the value's bytes with zero bytes left out (a BMPString keeps its low bytes).
CHAR8 *CopyWithoutZeros(const DER_ELEMENT *Value) {
  // The extra byte is the terminator, already zero because the pool clears what it hands out. The
  // bytes 00 41 00 42 become "AB".
  auto *String = static_cast<CHAR8 *>(X509PoolAllocate(static_cast<UINT64>(Value->Length) + 1));
  if (String == nullptr) return nullptr;
  UINT32 Out = 0;
  for (UINT32 I = 0; I < Value->Length; ++I) {
    if (Value->Value[I] != 0) String[Out++] = static_cast<CHAR8>(Value->Value[I]);
  }
  return String;
}

// Copies the bytes as they are, zeros included; the terminator is again the spare zeroed byte.
CHAR8 *CopyBytes(const DER_ELEMENT *Value) {
  auto *String = static_cast<CHAR8 *>(X509PoolAllocate(static_cast<UINT64>(Value->Length) + 1));
  if (String != nullptr) memcpy(String, Value->Value, Value->Length);
  return String;
}

// One RelativeDistinguishedName: only its first attribute is read.
bool ReadNameAttribute(const DER_ELEMENT *Set, X509_NAME *Name) {
  if (!IsUniversal(Set, DER_TAG_SET)) return false;
  DER_CURSOR Attributes = ContentOf(Set);
  DER_ELEMENT Pair, Id, Value;
  if (!NextUniversal(&Attributes, DER_TAG_SEQUENCE, &Pair)) return false;
  DER_CURSOR Inner = ContentOf(&Pair);
  OBJECT_IDENTIFIER Oid;
  if (!Next(&Inner, &Id) || ReadObjectIdentifier(&Id, &Oid) != 0) return false;
  if (!Next(&Inner, &Value) || Value.Class != DER_CLASS_UNIVERSAL) return false;
  if (OidIs(&Oid, kEmailAddress, 7)) {
    CHAR8 *Email = CopyBytes(&Value);
    if (Email == nullptr) return false;
    // With several email addresses the last one wins. The old string is released once its
    // replacement exists, and for the first address the release of null does nothing.
    X509PoolRelease(Name->Email);
    Name->Email = Email;
    return true;
  }
  UINT32 Type = KeptType(&Oid);
  // Other attribute types are passed over without using up an entry.
  if (Type == 0) return true;
  // A twenty-first kept attribute makes the whole certificate fail; it is not silently dropped.
  if (Name->Count >= X509_NAME_MAX_ENTRIES) return false;
  CHAR8 *String = CopyWithoutZeros(&Value);
  if (String == nullptr) return false;
  Name->Entries[Name->Count].Type = Type;
  Name->Entries[Name->Count].Value = String;
  ++Name->Count;
  return true;
}

bool ReadName(DER_CURSOR *C, X509_NAME *Name) {
  DER_ELEMENT Sequence, Set;
  if (!NextUniversal(C, DER_TAG_SEQUENCE, &Sequence)) return false;
  DER_CURSOR Sets = ContentOf(&Sequence);
  // An empty sequence is accepted and leaves the name with no entries.
  while (!AtEnd(&Sets)) {
    if (!Next(&Sets, &Set) || !ReadNameAttribute(&Set, Name)) return false;
  }
  return true;
}

// Times ---------------------------------------------------------------------------------------

// A group of digits as a decimal number: leading blanks, tabs and zeros are skipped and the
// number ends at the first non-digit.
INT32 ReadDigits(const UINT8 *Text, UINT32 Count) {
  // "08" gives 8, " 7" gives 7, and a group with no digits gives 0. Callers pass at most four
  // characters, so the value cannot overflow.
  UINT32 I = 0;
  while (I < Count && (Text[I] == ' ' || Text[I] == '\t' || Text[I] == '0')) ++I;
  INT32 Value = 0;
  for (; I < Count && Text[I] >= '0' && Text[I] <= '9'; ++I) Value = Value * 10 + (Text[I] - '0');
  return Value;
}

bool ReadTime(DER_CURSOR *C, UINT32 *Seconds) {
  DER_ELEMENT E;
  if (!Next(C, &E) || E.Class != DER_CLASS_UNIVERSAL) return false;
  const UINT8 *Text = E.Value;
  INT32 Year;
  if (E.Tag == DER_TAG_UTC_TIME) {
    if (E.Length != 13 || Text[12] != 'Z') return false;
    INT32 Short = ReadDigits(Text, 2);
    // Two-digit years turn at 50: "49" is 2049 and "50" is 1950.
    Year = Short < 50 ? 2000 + Short : 1900 + Short;
    Text += 2;
  } else if (E.Tag == DER_TAG_GENERALIZED_TIME) {
    // Fifteen characters are YYYYMMDDHHMMSS and the Z. A longer text, such as one with fractions
    // of a second, passes and the extra part is not read.
    if (E.Length < 15 || Text[E.Length - 1] != 'Z') return false;
    Year = ReadDigits(Text, 4);
    Text += 4;
  } else {
    return false;
  }
  // In both forms Text now points at the month, with at least ten characters for month to second
  // before the closing Z.
  INT32 Month = ReadDigits(Text, 2), Day = ReadDigits(Text + 2, 2), Hour = ReadDigits(Text + 4, 2);
  INT32 Minute = ReadDigits(Text + 6, 2), Second = ReadDigits(Text + 8, 2);
  if (CalendarToSeconds(Year, Month, Day, Hour, Minute, Second, Seconds) == 0) return true;
  // Times before 1970 are common in old roots; they read as the start of 1970.
  *Seconds = 0;
  // Reached when CalendarToSeconds refuses the time: a refused date in 1950 passes as 0, while one
  // from 1970 on fails the certificate.
  return Year < 1970;
}

// Extensions ----------------------------------------------------------------------------------

constexpr UINT32 kKeyUsage = 15;
constexpr UINT32 kBasicConstraints = 19;

// A DER bit string numbers its bits from the top of the byte, KeyUsage from the bottom, so 0x80
// becomes 0x01 and 0x06 becomes 0x60.
UINT8 ReverseBits(UINT8 B) {
  UINT8 R = 0;
  for (int I = 0; I < 8; ++I) R = static_cast<UINT8>(R | (((B >> I) & 1) << (7 - I)));
  return R;
}

bool ReadKeyUsage(const DER_ELEMENT *Octets, X509_CERTIFICATE *Cert) {
  DER_CURSOR C = ContentOf(Octets);
  DER_ELEMENT Bits;
  const UINT8 *Data;
  UINT64 Length;
  if (!Next(&C, &Bits) || !ReadBitString(&Bits, &Data, &Length)) return false;
  Cert->ExtensionFlags |= X509_EXTENSION_KEY_USAGE;
  Cert->KeyUsage = 0;
  // Four bytes fill the 32-bit field and further ones are ignored. The bytes 00 80 give 0x100,
  // which is bit 8.
  for (UINT64 I = 0; I < Length && I < 4; ++I) Cert->KeyUsage |= static_cast<UINT32>(ReverseBits(Data[I])) << (8 * I);
  return true;
}

bool ReadBasicConstraints(const DER_ELEMENT *Octets, X509_CERTIFICATE *Cert) {
  DER_CURSOR C = ContentOf(Octets);
  DER_ELEMENT Sequence, E;
  if (!NextUniversal(&C, DER_TAG_SEQUENCE, &Sequence)) return false;
  Cert->ExtensionFlags |= X509_EXTENSION_BASIC_CONSTRAINTS;
  DER_CURSOR Inner = ContentOf(&Sequence);
  // An empty sequence is valid: the extension is flagged as present and IsCa stays 0.
  if (AtEnd(&Inner)) return true;
  if (!Next(&Inner, &E)) return false;
  if (IsUniversal(&E, DER_TAG_BOOLEAN)) {
    Cert->IsCa = E.Value[0];
    if (AtEnd(&Inner)) return true;
    if (!Next(&Inner, &E)) return false;
    // After the cA boolean an element of another type is ignored, whereas one standing first in
    // the sequence is refused below.
    if (!IsUniversal(&E, DER_TAG_INTEGER)) return true;
  } else if (!IsUniversal(&E, DER_TAG_INTEGER)) {
    return false;
  }
  UINT32 PathLength = 0;
  // The integer is big-endian: the bytes 01 00 give 256.
  for (UINT32 I = 0; I < E.Length; ++I) PathLength = (PathLength << 8) | E.Value[I];
  Cert->PathLength = PathLength;
  // The flag tells a path length of 0 from an absent one, as PathLength is 0 in both cases.
  Cert->ExtensionFlags |= X509_EXTENSION_PATH_LENGTH;
  return true;
}

bool ReadExtension(const DER_ELEMENT *Extension, X509_CERTIFICATE *Cert) {
  if (!IsUniversal(Extension, DER_TAG_SEQUENCE)) return false;
  DER_CURSOR C = ContentOf(Extension);
  DER_ELEMENT Id, E;
  OBJECT_IDENTIFIER Oid;
  if (!Next(&C, &Id) || ReadObjectIdentifier(&Id, &Oid) != 0) return false;
  if (!Next(&C, &E)) return false;
  if (IsUniversal(&E, DER_TAG_BOOLEAN)) {
    // DER leaves a FALSE critical flag out; an explicit one is not DER.
    if (E.Value[0] != 0xFF) return false;
    if (!Next(&C, &E)) return false;
  }
  if (!IsUniversal(&E, DER_TAG_OCTET_STRING)) return false;
  // Extensions outside 2.5.29 are accepted without being read, and so are those under it other
  // than key usage and basic constraints.
  if (Oid.Count < 4 || Oid.Arcs[0] != 2 || Oid.Arcs[1] != 5 || Oid.Arcs[2] != 29) return true;
  if (Oid.Arcs[3] == kKeyUsage) return ReadKeyUsage(&E, Cert);
  if (Oid.Arcs[3] == kBasicConstraints) return ReadBasicConstraints(&E, Cert);
  return true;
}

bool ReadExtensions(const DER_ELEMENT *Tagged, X509_CERTIFICATE *Cert) {
  DER_CURSOR C = ContentOf(Tagged);
  DER_ELEMENT Sequence, Extension;
  if (!NextUniversal(&C, DER_TAG_SEQUENCE, &Sequence)) return false;
  DER_CURSOR List = ContentOf(&Sequence);
  while (!AtEnd(&List)) {
    if (!Next(&List, &Extension) || !ReadExtension(&Extension, Cert)) return false;
  }
  return true;
}

// The to-be-signed part -----------------------------------------------------------------------

bool ReadVersion(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  DER_ELEMENT Tagged, Integer;
  // The version is optional, so it is only peeked at: an element of another class is left for
  // ReadSerialNumber. An unreadable element also counts as version 0 here and then fails there.
  if (!Peek(C, &Tagged) || Tagged.Class != DER_CLASS_CONTEXT) {
    Cert->Version = 0;
    return true;
  }
  Next(C, &Tagged);
  DER_CURSOR Inner = ContentOf(&Tagged);
  if (!NextUniversal(&Inner, DER_TAG_INTEGER, &Integer) || Integer.Length != 1 || Integer.Value[0] > 2) return false;
  Cert->Version = Integer.Value[0];
  return true;
}

bool ReadSerialNumber(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  DER_ELEMENT Integer;
  if (!NextUniversal(C, DER_TAG_INTEGER, &Integer) || Integer.Length < 1 || Integer.Length > X509_SERIAL_MAX) {
    return false;
  }
  // The length limit applies before zeros are stripped. The bytes 00 8F 21 are kept as 8F 21 with
  // length 2, and a serial number of zero ends up with length 0.
  UINT32 Skip = 0;
  while (Skip < Integer.Length && Integer.Value[Skip] == 0) ++Skip;
  Cert->SerialLength = Integer.Length - Skip;
  memcpy(Cert->SerialNumber, Integer.Value + Skip, Cert->SerialLength);
  return true;
}

bool ReadValidity(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  DER_ELEMENT Sequence;
  if (!NextUniversal(C, DER_TAG_SEQUENCE, &Sequence)) return false;
  DER_CURSOR Times = ContentOf(&Sequence);
  // The two times are stored as read; whether NotBefore precedes NotAfter is not compared here.
  return ReadTime(&Times, &Cert->NotBefore) && ReadTime(&Times, &Cert->NotAfter);
}

bool ReadPublicKeyInfo(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  DER_ELEMENT Sequence, Bits;
  if (!NextUniversal(C, DER_TAG_SEQUENCE, &Sequence)) return false;
  DER_CURSOR Inner = ContentOf(&Sequence);
  return ReadAlgorithm(&Inner, &Cert->PublicKeyAlgorithm) && Next(&Inner, &Bits) &&
         ReadBitString(&Bits, &Cert->PublicKey, &Cert->PublicKeyLength);
}

// The elements after the public key of a version 2 or 3 certificate.
bool ReadTrailingElements(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  constexpr UINT32 kIssuerUniqueId = 1, kSubjectUniqueId = 2, kExtensions = 3;
  DER_ELEMENT E;
  while (!AtEnd(C)) {
    if (!Next(C, &E) || E.Class != DER_CLASS_CONTEXT) return false;
    // The unique identifiers are stepped over and not stored.
    if (E.Tag == kIssuerUniqueId || E.Tag == kSubjectUniqueId) continue;
    // An unknown context tag ends the reading with success, and whatever follows it is not looked
    // at.
    if (E.Tag != kExtensions) return true;
    // Extensions belong to version 3, stored as 2; in a version 2 certificate they are refused.
    if (Cert->Version != 2 || !ReadExtensions(&E, Cert)) return false;
  }
  return true;
}

bool ReadToBeSigned(DER_CURSOR *C, X509_CERTIFICATE *Cert) {
  // Taken before the cursor moves, because the signature covers the to-be-signed element together
  // with its header.
  const UINT8 *Start = C->At;
  DER_ELEMENT Sequence;
  if (!NextUniversal(C, DER_TAG_SEQUENCE, &Sequence)) return false;
  Cert->ToBeSigned = Start;
  Cert->ToBeSignedLength = DerElementSize(Start, &Sequence);
  DER_CURSOR Tbs = ContentOf(&Sequence);
  if (!ReadVersion(&Tbs, Cert) || !ReadSerialNumber(&Tbs, Cert) || !ReadAlgorithm(&Tbs, &Cert->SignatureAlgorithm) ||
      !ReadName(&Tbs, &Cert->Issuer) || !ReadValidity(&Tbs, Cert) || !ReadName(&Tbs, &Cert->Subject) ||
      !ReadPublicKeyInfo(&Tbs, Cert)) {
    return false;
  }
  // In a version 1 certificate anything after the public key is ignored.
  if (AtEnd(&Tbs) || Cert->Version == 0) return true;
  return ReadTrailingElements(&Tbs, Cert);
}

}  // namespace

X509_CERTIFICATE *ParseX509Certificate(const UINT8 *Data, UINT64 Length) {
  auto *Cert = static_cast<X509_CERTIFICATE *>(X509PoolAllocate(sizeof(X509_CERTIFICATE)));
  if (Cert == nullptr || Data == nullptr) return nullptr;
  DER_CURSOR Input = {Data, Length};
  DER_ELEMENT Outer, Signature;
  if (!NextUniversal(&Input, DER_TAG_SEQUENCE, &Outer)) return nullptr;
  Cert->Certificate = Data;
  Cert->CertificateLength = DerElementSize(Data, &Outer);
  DER_CURSOR Body = ContentOf(&Outer);
  // The signature must be whole bytes: an unused-bits count other than 0 is refused.
  if (!ReadToBeSigned(&Body, Cert) || !ReadAlgorithm(&Body, &Cert->OuterSignatureAlgorithm) ||
      !NextUniversal(&Body, DER_TAG_BIT_STRING, &Signature) || Signature.Length < 1 || Signature.Value[0] != 0) {
    return nullptr;
  }
  // Points into Data, like the other byte ranges of the record, so the caller must keep Data alive
  // as long as the record.
  Cert->SignatureValue = Signature.Value + 1;
  Cert->SignatureValueLength = Signature.Length - 1;
  return Cert;
}
