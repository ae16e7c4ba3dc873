// GUIDs of Secure Boot: the signature types of signature lists, the certificate types of the
// authentication descriptors, the hash algorithm asked of the signature service, the setup-side
// variables and the signature service itself. The vendor GUIDs of the mode variables
// (SECURE_BOOT_SETUP_GUID, DEPLOYMENT_MODE_NV_GUID, VENDOR_KEYS_NV_GUID) are in
// platform/well_known_guids.h with the other variables the driver's rules name.
#pragma once

#include "platform/uefi_types.h"

// Signature types, in the order SignatureSupport publishes them; the same nine are accepted in
// key data.
extern const EFI_GUID EFI_CERT_X509_SHA256_GUID;          // 3BD2A492-96C0-4079-B420-FCF98EF103ED
extern const EFI_GUID EFI_CERT_X509_SHA384_GUID;          // 7076876E-80C2-4EE6-AAD2-28B349A6865B
extern const EFI_GUID EFI_CERT_X509_SHA512_GUID;          // 446DBF63-2502-4CDA-BCFA-2465D2B0FE9D
extern const EFI_GUID EFI_CERT_SHA256_GUID;               // C1C41626-504C-4092-ACA9-41F936934328
extern const EFI_GUID EFI_CERT_X509_GUID;                 // A5C059A1-94E4-4AA7-87B5-AB155C2BF072
extern const EFI_GUID EFI_CERT_RSA2048_GUID;              // 3C5766E8-269C-4E34-AA14-ED776E85B3B6
extern const EFI_GUID EFI_CERT_RSA2048_SHA256_GUID;       // E2B36190-879B-4A3D-AD8D-F2E7BBA32784
extern const EFI_GUID EFI_CERT_RSA2048_SHA1_GUID;         // 67F8444F-8743-48F1-A328-1EAAB8736080
extern const EFI_GUID EFI_CERT_EXTERNAL_MANAGEMENT_GUID;  // 452E8CED-DFFF-4B8C-AE01-5118862E682C

#define SUPPORTED_SIGNATURE_TYPE_COUNT 9
extern const EFI_GUID *const SUPPORTED_SIGNATURE_TYPES[SUPPORTED_SIGNATURE_TYPE_COUNT];

// Certificate types of WIN_CERTIFICATE_UEFI_GUID in the authentication descriptors.
extern const EFI_GUID EFI_CERT_TYPE_PKCS7_GUID;            // 4AAFD29D-68DF-49EE-8AA9-347D375665A7
extern const EFI_GUID EFI_CERT_TYPE_RSA2048_SHA256_GUID;   // A7717414-C616-4977-9420-844712A735BF

// The one hash algorithm asked of the signature service.
extern const EFI_GUID EFI_HASH_ALGORITHM_SHA256_GUID;      // 51AA59DE-FDF2-4EA3-BC63-875FB7842EE9

// E770BB69-BCB4-4D04-9E97-23FF9456FEAC, SystemAccess.
extern const EFI_GUID SYSTEM_ACCESS_GUID;

extern const EFI_GUID SIGNATURE_SERVICE_PROTOCOL_GUID;
