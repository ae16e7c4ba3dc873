// Headers of DER-encoded elements (ITU-T X.690) and object identifiers, as the certificate
// reader takes them apart. Nothing is copied: an element's Value points into the input.
#pragma once

#include "platform/uefi_types.h"

#define DER_CLASS_UNIVERSAL 0
#define DER_CLASS_APPLICATION 1
#define DER_CLASS_CONTEXT 2
#define DER_CLASS_PRIVATE 3

#define DER_TAG_BOOLEAN 1
#define DER_TAG_INTEGER 2
#define DER_TAG_BIT_STRING 3
#define DER_TAG_OCTET_STRING 4
#define DER_TAG_OBJECT_IDENTIFIER 6
#define DER_TAG_SEQUENCE 16
#define DER_TAG_SET 17
#define DER_TAG_UTC_TIME 23
#define DER_TAG_GENERALIZED_TIME 24

struct DER_ELEMENT {
  const UINT8 *Value;  // first content byte
  UINT8 Identifier;    // first identifier byte
  UINT8 Class;         // bits 7-6 of the identifier
  UINT8 Constructed;   // bit 5 of the identifier
  UINT32 Tag;
  UINT32 Length;
};

#define OBJECT_IDENTIFIER_MAX_ARCS 20

struct OBJECT_IDENTIFIER {
  UINT32 Arcs[OBJECT_IDENTIFIER_MAX_ARCS];
  UINT64 Count;
};

// Decodes the element header at Data, which has Length bytes. Returns 0, or -1 when the input
// ends inside the header, the content runs past Length, the length form is 0xFF or takes more
// than four bytes, or a universal BOOLEAN is not one byte of 0x00 or 0xFF.
INT32 ReadDerElement(const UINT8 *Data, UINT64 Length, DER_ELEMENT *Element);

// The element's whole size: its header and content.
inline UINT64 DerElementSize(const UINT8 *Data, const DER_ELEMENT *Element) {
  return static_cast<UINT64>(Element->Value - Data) + Element->Length;
}

// Reads the content of an element that must be a universal OBJECT IDENTIFIER of at least one
// byte. Returns 0, or -1 on another element, more than 20 arcs, or content that ends inside a
// sub-identifier.
INT32 ReadObjectIdentifier(const DER_ELEMENT *Element, OBJECT_IDENTIFIER *Oid);
