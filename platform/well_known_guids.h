// Vendor GUIDs of the variables that the driver's rules and lists name: the UEFI ones and those
// of the platform's own variables.
#pragma once

#include "platform/uefi_types.h"

// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, the UEFI global variables.
extern const EFI_GUID EFI_GLOBAL_VARIABLE;
// D719B2CB-3D3A-4596-A3BC-DAD00E67656F, the image security databases db, dbx, dbt and dbr.
extern const EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID;
// 414E6BDD-E47B-47CC-B244-BB61020CF516, the hardware error records HwErrRec####.
extern const EFI_GUID EFI_HARDWARE_ERROR_VARIABLE;
// 7B59104A-C00D-4158-87FF-F04D6396A915, SecureBootSetup.
extern const EFI_GUID SECURE_BOOT_SETUP_GUID;
// 97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6, DeploymentModeNv.
extern const EFI_GUID DEPLOYMENT_MODE_NV_GUID;
// 550E42E1-B6FA-4E99-BBD9-1A901F001D7A, VendorKeysNv.
extern const EFI_GUID VENDOR_KEYS_NV_GUID;
// 4B3082A3-80C6-4D7E-9CD0-583917265DF1, DmiArray.
extern const EFI_GUID DMI_ARRAY_GUID;
// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9, Setup and the other setup variables.
extern const EFI_GUID SETUP_VARIABLE_GUID;
// 01368881-C4AD-4B1D-B631-D57A8EC8DB6B, the driver's own variables MonotonicCounter and OruPeiVarStr.
extern const EFI_GUID DRIVER_VARIABLE_GUID;
