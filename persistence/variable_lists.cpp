/*
 * Answers whether a variable is on one of two fixed lists, preserved or essential. Each list is an
 * array of name and GUID rows closed by a row of nulls, and both public checks hand their list to
 * IsVariableInList, which scans it from the top. Nothing here is modified at run time, so the
 * checks depend on no earlier call.
 */
#include "persistence/variable_lists.h"

#include "platform/platform_services.h"
#include "platform/ucs2_names.h"
#include "platform/well_known_guids.h"

namespace {

// Vendor GUIDs that only these lists name.
// 77FA9ABD-0359-4D32-BD60-28F4E78F784B
constexpr EFI_GUID PRESERVED_VENDOR_GUID_77FA9ABD = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// E20939BE-32D4-41BE-A150-897F85D49829, MemoryOverwriteRequestControl.
constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
// C811FA38-42C8-4579-A9BB-60E94EDDFB34, QUORINSetup.
constexpr EFI_GUID QUORIN_SETUP_GUID = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
// FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE, TlsCaCertificate.
constexpr EFI_GUID EFI_TLS_CA_CERTIFICATE_GUID = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
// D1405D16-7AFC-4695-BB12-41459D3695A2, NetworkStackVar.
constexpr EFI_GUID NETWORK_STACK_VAR_GUID = {
    0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}};
// 40549AB1-95A3-49C0-BF45-2EC910AF47D1
constexpr EFI_GUID PRESERVED_VENDOR_GUID_40549AB1 = {
    0x40549AB1, 0x95A3, 0x49C0, {0xBF, 0x45, 0x2E, 0xC9, 0x10, 0xAF, 0x47, 0xD1}};
// AF267761-3F9F-4BF1-8624-6B574A78549F
constexpr EFI_GUID PRESERVED_VENDOR_GUID_AF267761 = {
    0xAF267761, 0x3F9F, 0x4BF1, {0x86, 0x24, 0x6B, 0x57, 0x4A, 0x78, 0x54, 0x9F}};
// 6AAE2279-B4D8-4CF9-AA2A-3607FDB4CCEE
constexpr EFI_GUID PRESERVED_VENDOR_GUID_6AAE2279 = {
    0x6AAE2279, 0xB4D8, 0x4CF9, {0xAA, 0x2A, 0x36, 0x07, 0xFD, 0xB4, 0xCC, 0xEE}};

// Rows are compared with this by content, not by address, so a list defined elsewhere may spell
// out its own "*".
constexpr CHAR16 ANY_NAME[] = u"*";

// The row's name is "*" alone, which stands for every name under its GUID.
bool IsAnyName(const CHAR16 *RowName) { return NamesEqual(RowName, ANY_NAME); }

}  // namespace

// Row order does not affect the answer. The closing null row must stay last: the scan has no
// length to go by, and rows behind it would not be seen.
const VARIABLE_LIST_ENTRY PRESERVED_VARIABLES[] = {
    {u"KEK", &EFI_GLOBAL_VARIABLE},
    {u"PK", &EFI_GLOBAL_VARIABLE},
    {ANY_NAME, &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID},
    {ANY_NAME, &PRESERVED_VENDOR_GUID_77FA9ABD},
    {u"ConIn", &EFI_GLOBAL_VARIABLE},
    {u"ConOut", &EFI_GLOBAL_VARIABLE},
    {u"MemoryOverwriteRequestControl", &MEMORY_ONLY_RESET_CONTROL_GUID},
    {u"QUORINSetup", &QUORIN_SETUP_GUID},
    {u"TlsCaCertificate", &EFI_TLS_CA_CERTIFICATE_GUID},
    {u"NetworkStackVar", &NETWORK_STACK_VAR_GUID},
    {u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID},
    {u"VendorKeysNv", &VENDOR_KEYS_NV_GUID},
    {ANY_NAME, &DMI_ARRAY_GUID},
    {ANY_NAME, &PRESERVED_VENDOR_GUID_40549AB1},
    {ANY_NAME, &PRESERVED_VENDOR_GUID_AF267761},
    {ANY_NAME, &PRESERVED_VENDOR_GUID_6AAE2279},
    {u"UsbSupport", &SETUP_VARIABLE_GUID},
    {u"VelkSetupIoInterface", &SETUP_VARIABLE_GUID},
    {u"QUORINSetup", &QUORIN_SETUP_GUID},
    {nullptr, nullptr},
};

// Wildcard rows make this list broader than the one above for global variables: BootOrder under
// EFI_GLOBAL_VARIABLE matches here but not there, where only KEK, PK, ConIn and ConOut are named.
const VARIABLE_LIST_ENTRY ESSENTIAL_VARIABLES[] = {
    {ANY_NAME, &EFI_GLOBAL_VARIABLE},
    {ANY_NAME, &DRIVER_VARIABLE_GUID},
    {nullptr, nullptr},
};

// The GUID is tested first, so a "*" row matches only under its own GUID. The wildcard works on
// the row's side alone: a pattern such as "Boot*" is compared as a plain name. A null argument
// gives false, that is, not listed.
bool IsVariableInList(const VARIABLE_LIST_ENTRY *List, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (List == nullptr || Name == nullptr || Guid == nullptr) return false;
  for (const VARIABLE_LIST_ENTRY *Row = List; Row->Name != nullptr; ++Row) {
    // A row without a GUID is skipped and does not end the list; only a null name does.
    if (Row->Guid == nullptr || !GuidEqual(Row->Guid, Guid)) continue;
    if (IsAnyName(Row->Name) || NamesEqual(Row->Name, Name)) return true;
  }
  return false;
}

bool IsPreservedVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsVariableInList(PRESERVED_VARIABLES, Name, Guid);
}

bool IsEssentialVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsVariableInList(ESSENTIAL_VARIABLES, Name, Guid);
}
