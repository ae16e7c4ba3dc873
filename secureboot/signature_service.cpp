/*
 * Finds the signature service protocol through boot services and keeps its address in
 * gSecureBootState, the state these functions share. If the first lookup fails, an event is
 * registered, and its callback repeats the lookup and closes the event once the service is held.
 * At the virtual address change the table's operations and the kept pointer are converted.
 */
#include "secureboot/signature_service.h"

#include "platform/platform_services.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"

namespace {

bool LocateNow() {
  if (gBS == nullptr || gBS->LocateProtocol == nullptr) return false;
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(const_cast<EFI_GUID *>(&SIGNATURE_SERVICE_PROTOCOL_GUID), nullptr, &Interface);
  if (EFI_ERROR(Status) || Interface == nullptr) return false;
  gSecureBootState.SignatureService = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(Interface);
  return true;
}

VOID EFIAPI OnSignatureServiceInstalled(EFI_EVENT, VOID *) {
  // A signal that comes before the service can be located leaves the event open, so a later
  // installation is tried again.
  if (gSecureBootState.SignatureService == nullptr && !LocateNow()) return;
  ReleaseSignatureServiceNotification();
}

template <typename T>
void Convert(T *Pointer) {
  VOID *Address = reinterpret_cast<VOID *>(*Pointer);
  if (Address == nullptr) return;
  if (!EFI_ERROR(gRT->ConvertPointer(0, &Address))) *Pointer = reinterpret_cast<T>(Address);
}

}  // namespace

void LocateSignatureService() {
  if (LocateNow() || gBS == nullptr || gBS->CreateEvent == nullptr) return;
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignatureServiceInstalled, nullptr, &Event))) {
    return;
  }
  // Stored before registering, because the callback closes the event through this field.
  gSecureBootState.SignatureServiceEvent = Event;
  VOID *Registration = nullptr;
  gBS->RegisterProtocolNotify(const_cast<EFI_GUID *>(&SIGNATURE_SERVICE_PROTOCOL_GUID), Event, &Registration);
}

void ReleaseSignatureServiceNotification() {
  EFI_EVENT Event = gSecureBootState.SignatureServiceEvent;
  if (Event == nullptr || gBS == nullptr || gBS->CloseEvent == nullptr) return;
  // Cleared before closing, so a second release finds nothing to close.
  gSecureBootState.SignatureServiceEvent = nullptr;
  gBS->CloseEvent(Event);
}

void ConvertSignatureService() {
  SIGNATURE_SERVICE_PROTOCOL *Service = gSecureBootState.SignatureService;
  if (Service == nullptr || gSecureBootState.SignatureServiceConverted) return;
  if (gRT == nullptr || gRT->ConvertPointer == nullptr) return;
  // Set before the first conversion, since converting an already virtual address again would spoil
  // it.
  gSecureBootState.SignatureServiceConverted = true;
  Convert(&Service->VerifyRsaSignature);
  Convert(&Service->Pkcs7Request);
  Convert(&Service->HashBuffers);
  Convert(&Service->Operation3);
  Convert(&Service->Operation4);
  Convert(&gSecureBootState.SignatureService);
}
