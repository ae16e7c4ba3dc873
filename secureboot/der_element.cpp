#include "secureboot/der_element.h"

namespace {

constexpr UINT8 kLongTagNumber = 0x1F;
constexpr UINT8 kLongLengthForm = 0x80;
constexpr UINT8 kReservedLength = 0xFF;
constexpr UINT32 kMaxLengthBytes = 4;

}  // namespace

INT32 ReadDerElement(const UINT8 *Data, UINT64 Length, DER_ELEMENT *Element) {
  if (Data == nullptr || Length == 0) return -1;
  UINT64 At = 0;
  UINT8 Identifier = Data[At++];
  Element->Identifier = Identifier;
  Element->Class = static_cast<UINT8>(Identifier >> 6);
  Element->Constructed = static_cast<UINT8>((Identifier >> 5) & 1);
  UINT32 Tag = Identifier & kLongTagNumber;
  if (Tag == kLongTagNumber) {
    Tag = 0;
    for (;;) {
      if (At >= Length) return -1;
      UINT8 Byte = Data[At++];
      // A tag number beyond 32 bits names nothing this reader knows.
      if (Tag > (0xFFFFFFFFu >> 7)) return -1;
      Tag = (Tag << 7) | (Byte & 0x7F);
      if ((Byte & 0x80) == 0) break;
    }
  }
  Element->Tag = Tag;

  if (At >= Length) return -1;
  UINT8 First = Data[At++];
  UINT64 ContentLength = First;
  if (First == kReservedLength) return -1;
  if (First & kLongLengthForm) {
    UINT32 Count = First & 0x7F;
    if (Count > kMaxLengthBytes) return -1;
    ContentLength = 0;
    for (UINT32 I = 0; I < Count; ++I) {
      if (At >= Length) return -1;
      ContentLength = (ContentLength << 8) | Data[At++];
    }
  }
  if (ContentLength > Length - At) return -1;
  Element->Value = Data + At;
  Element->Length = static_cast<UINT32>(ContentLength);

  if (Element->Class == DER_CLASS_UNIVERSAL && Tag == DER_TAG_BOOLEAN) {
    if (Element->Length != 1 || (Element->Value[0] != 0x00 && Element->Value[0] != 0xFF)) return -1;
  }
  return 0;
}

INT32 ReadObjectIdentifier(const DER_ELEMENT *Element, OBJECT_IDENTIFIER *Oid) {
  if (Element->Class != DER_CLASS_UNIVERSAL || Element->Tag != DER_TAG_OBJECT_IDENTIFIER || Element->Length == 0) {
    return -1;
  }
  Oid->Count = 0;
  UINT32 Value = 0;
  bool Inside = false;
  for (UINT32 I = 0; I < Element->Length; ++I) {
    UINT8 Byte = Element->Value[I];
    Value = (Value << 7) | (Byte & 0x7F);
    Inside = (Byte & 0x80) != 0;
    if (Inside) continue;
    if (Oid->Count == 0) {
      UINT32 FirstArc = Value / 40 < 2 ? Value / 40 : 2;
      Oid->Arcs[0] = FirstArc;
      Oid->Arcs[1] = Value - 40 * FirstArc;
      Oid->Count = 2;
    } else {
      if (Oid->Count >= OBJECT_IDENTIFIER_MAX_ARCS) return -1;
      Oid->Arcs[Oid->Count++] = Value;
    }
    Value = 0;
  }
  return Inside ? -1 : 0;
}
