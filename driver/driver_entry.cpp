#include "driver/driver_entry.h"

#include <string.h>

#include "board/gpnv_area.h"
#include "driver/critical_section.h"
#include "driver/library_startup.h"
#include "driver/monotonic_counter.h"
#include "driver/nvram_mailbox.h"
#include "driver/pei_variable_names.h"
#include "driver/runtime_transition.h"
#include "driver/smm_forwarding.h"
#include "persistence/defaults_rebuild.h"
#include "persistence/store_setup.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "platform/well_known_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/signature_service.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/store_info.h"

const EFI_GUID OS_HANDOFF_PROTOCOL_GUID = {0x120D28AA, 0x6630, 0x46F0, {0x81, 0x57, 0xC0, 0xAD, 0xC2, 0x38, 0x3B, 0xF5}};

namespace {

const EFI_GUID kReadyToLockProtocolGuid = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
const EFI_GUID kVariableArchProtocolGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
const EFI_GUID kVariableWriteArchProtocolGuid = {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
const EFI_GUID kMonotonicCounterArchProtocolGuid = {0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};

constexpr UINT32 kUefi270Revision = 0x00020046;

// A protocol notification at TPL_CALLBACK; a failed CreateEvent skips the registration.
void NotifyOnInstall(const EFI_GUID *Protocol, EFI_EVENT_NOTIFY Notify) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &Event))) return;
  VOID *Registration = nullptr;
  gBS->RegisterProtocolNotify(const_cast<EFI_GUID *>(Protocol), Event, &Registration);
}

EFI_STATUS PublishMailbox() {
  gForwarding.State.SmmReady = 0;
  gForwarding.State.StoresChanged = 0;
  NVRAM_MAILBOX Mailbox;
  Mailbox.StoreTable = reinterpret_cast<UINTN>(&gStoreTable);
  Mailbox.Connect = reinterpret_cast<UINTN>(&ConnectSmmForwarding);
  Mailbox.ForwardingState = reinterpret_cast<UINTN>(&gForwarding.State);
  EFI_STATUS Status = DispatchSetVariable(u"NvramMailBox", &NVRAM_MAILBOX_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                          sizeof(Mailbox), &Mailbox);
  if (!EFI_ERROR(Status)) return Status;
  // A mailbox stored with other attributes is replaced.
  Status = DispatchSetVariable(u"NvramMailBox", &NVRAM_MAILBOX_GUID, 0, 0, nullptr);
  if (EFI_ERROR(Status)) return Status;
  return DispatchSetVariable(u"NvramMailBox", &NVRAM_MAILBOX_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Mailbox),
                             &Mailbox);
}

}  // namespace

EFI_STATUS EFIAPI NvramImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  LibraryStartUp(ImageHandle, SystemTable);
  EFI_STATUS Status = DriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) LibraryRelease();
  return Status;
}

EFI_STATUS DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // 1. Runtime pages are EfiRuntimeServicesData (AllocateRuntimePages).
  // 2. The status code protocol.
  LocateStatusCodeProtocol();
  // 3. The two events of the runtime transition, each running the library's step around the
  //    driver's handler. Their handles are kept only until the entry succeeds: firmware unloads
  //    an image whose entry failed, and the events must not outlive the code they would run.
  EFI_EVENT ExitEvent = nullptr;
  EFI_EVENT AddressEvent = nullptr;
  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LibraryExitBootServicesStep,
                   reinterpret_cast<VOID *>(&OnExitBootServices), &ExitEvent);
  gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, LibraryVirtualAddressChangeStep,
                   reinterpret_cast<VOID *>(&OnVirtualAddressChange), &AddressEvent);
  const auto Fail = [&](EFI_STATUS Error) {
    if (ExitEvent != nullptr) gBS->CloseEvent(ExitEvent);
    if (AddressEvent != nullptr) gBS->CloseEvent(AddressEvent);
    return Error;
  };
  // 4. Progress code: the driver starts.
  ReportStatusCode(EFI_PROGRESS_CODE, STATUS_CODE_DRIVER_START);
  // 5. Authenticated-write attribute refused from UEFI 2.70 on.
  gForwarding.AuthenticatedWriteRefused = SystemTable->Hdr.Revision >= kUefi270Revision ? 1 : 0;
  // 6. The service guard's record.
  if (gGuard.CriticalSection == nullptr) InitCriticalSection(&gGuard.Record);
  // 7. The stores.
  EFI_STATUS Status = SetUpStores();
  if (EFI_ERROR(Status)) return Fail(Status);
  // 8. A Setup variable of the wrong size means a store that does not match this firmware.
  UINT64 SetupSize = 0;
  if (GetVariableLocal(u"Setup", &SETUP_VARIABLE_GUID, nullptr, &SetupSize, nullptr) == EFI_BUFFER_TOO_SMALL &&
      SetupSize != SETUP_VARIABLE_SIZE) {
    RebuildWithDefaults(gStoreTable.NvStore, true, 1);
  }
  // 9. The Secure Boot modes; a failure leaves the rest of them unpublished and the entry goes on.
  InitSecureBootModes();
  // A compaction of the board's GPNV area that an earlier boot did not finish is made good from
  // the protected variables.
  GpnvRecoverCollection();
  // 10. The SMM communication buffer.
  Status = SetUpCommBuffer();
  // 11. The mailbox through which the SMM side finds the driver.
  if (!EFI_ERROR(Status)) Status = PublishMailbox();
  if (EFI_ERROR(Status)) {
    ReleaseSignatureServiceNotification();
    return Fail(Status);
  }
  // 12. Protocol notifications.
  NotifyOnInstall(&OS_HANDOFF_PROTOCOL_GUID, OnExitBootServices);
  NotifyOnInstall(&kReadyToLockProtocolGuid, OnReadyToLock);
  // 13. The variable services.
  gRT->GetNextVariableName = GetNextVariableName;
  gRT->GetVariable = GetVariable;
  gRT->SetVariable = SetVariable;
  gRT->QueryVariableInfo = QueryVariableInfo;
  // 14. The variable architectural protocols.
  EFI_HANDLE Handle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Handle, &kVariableArchProtocolGuid, nullptr, &kVariableWriteArchProtocolGuid,
                                         nullptr, nullptr);
  // 15. Hardware error records are supported.
  const UINT16 HwErrRecSupport = 1;
  DispatchSetVariable(u"HwErrRecSupport", &EFI_GLOBAL_VARIABLE, 0x07, sizeof(HwErrRecSupport), &HwErrRecSupport);
  // 16. The monotonic counter services; the persisted high count advances once for this boot.
  gRT->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  // The boot services table keeps this slot untyped; the function pointer is stored as it is.
  EFI_GET_NEXT_MONOTONIC_COUNT CountService = GetNextMonotonicCount;
  memcpy(&gBS->GetNextMonotonicCount, &CountService, sizeof(CountService));
  UINT32 HighCount = 0;
  GetNextHighMonotonicCount(&HighCount);
  // 17. The monotonic counter architectural protocol.
  Handle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Handle, &kMonotonicCounterArchProtocolGuid, nullptr, nullptr);
  // 18. The variable names the earlier boot phase used.
  CollectPeiVariableNames();
  return EFI_SUCCESS;
}
