// The driver's hold on the signature service: located at start-up or when it is installed later,
// and converted once at the virtual address change.
#pragma once

#include "platform/signature_service_protocol.h"

// Locates the service into gSecureBootState; when it is not installed yet, registers for its
// installation and locates it then. Does nothing without boot services.
void LocateSignatureService();

// Closes the installation notification, if one still waits (a driver entry that fails after
// start-up of the modes leaves nothing registered).
void ReleaseSignatureServiceNotification();

// The virtual address change: the first five operations of the located service's table, in
// order, then the pointer to it; once per boot, and not at all when no service was located.
void ConvertSignatureService();
