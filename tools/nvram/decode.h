// The data of well-known variables in words: load options with their device paths in the UEFI
// text form, boot and driver orders, the timeout, the language variables, the Secure Boot mode
// bytes, HwErrRecSupport, console device paths and signature lists. Data that does not have the
// form its name promises is not decoded (the caller shows the bytes).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/nvram/text.h"

namespace nvram_tool {

struct Decoded {
  std::vector<std::string> lines;  // the text form; the first line is a summary
  std::string json;                // the same as one JSON value
};

// The short name of a signature type of SignatureSupport ("X509", "SHA256", ...), or null.
const char *SignatureTypeName(const EFI_GUID &type);

// The subject of a DER certificate, "CN=Test PK, O=Example", as the driver's X.509 reader reads
// it (in a pool of its own; the driver's pool is left as it is); none when the reader refuses it.
std::optional<std::string> CertificateSubject(std::span<const uint8_t> der);

std::optional<Decoded> DecodeVariable(const VariableId &id, std::span<const uint8_t> data);

// A device path (one or more instances) in the UEFI text form: PciRoot(0x0)/Pci(0x1F,0x2)/...
// Malformed nodes end the text with "/<malformed>".
std::string DevicePathText(std::span<const uint8_t> path);

}  // namespace nvram_tool
