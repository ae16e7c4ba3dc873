// nvram boot: a whole simulated boot of the driver into runtime on the image.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "driver/driver_state.h"
#include "store/store_info.h"
#include "tools/nvram/command_support.h"

namespace nvram_tool {

namespace {

const char kBootHelp[] = R"(usage: nvram boot IMAGE [VARIABLE DATA] [--guid GUID] [layout options]

Runs a whole simulated boot of the driver on the image: the image entry point (stores set up,
the services placed into the runtime services table, the mailbox, HwErrRecSupport and the
monotonic counter written), boot-time calls through the runtime services table, ExitBootServices
and the virtual address change, at which the simulation moves every runtime allocation to a new
address and makes the old one inaccessible. Then the operating system's calls: the variables
that remain visible at runtime (those with RUNTIME_ACCESS), and QueryVariableInfo. With VARIABLE
and DATA (--file, --hex, --string or --utf16) the variable is written at runtime with NV,BS,RT
and read back. The image is saved: what the boot and the runtime calls wrote persists.
)";

// GetVariable through the runtime services table, with a buffer as large as the value.
EFI_STATUS RuntimeGet(EFI_RUNTIME_SERVICES *rt, const VariableId &id, UINT32 *attributes, Bytes *data) {
  data->assign(256, 0);
  for (;;) {
    // Set anew each round, since the call overwrites it with the size it needs or used.
    UINTN size = data->size();
    EFI_STATUS s = rt->GetVariable(const_cast<CHAR16 *>(id.name.c_str()), const_cast<EFI_GUID *>(&id.guid),
                                   attributes, &size, data->data());
    // The size must have grown, or the loop could repeat forever on the same buffer; without
    // growth the status goes back to the caller.
    if (s == EFI_BUFFER_TOO_SMALL && size > data->size()) {
      data->assign(size, 0);
      continue;
    }
    // Cuts the buffer to the value: 12 bytes read into 256 leave 12.
    if (!EFI_ERROR(s)) data->resize(size);
    return s;
  }
}

// The runtime services as the operating system reaches them: through the system table. Buffers
// too small for a name or a value grow to the size the service reports and the call is repeated.
std::vector<Variable> RuntimeVariables(EFI_RUNTIME_SERVICES *rt, EFI_STATUS *status) {
  std::vector<Variable> out;
  // An empty name asks GetNextVariableName for the first variable; after that, name and guid carry
  // the position from call to call.
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  for (;;) {
    // The service counts in bytes: 64 characters are 128.
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = rt->GetNextVariableName(&size, name.data(), &guid);
    // A reported size of 130 bytes against 128 makes the buffer 130 / 2 + 1 = 66 characters.
    if (s == EFI_BUFFER_TOO_SMALL && size > name.size() * sizeof(CHAR16)) {
      // The buffer keeps the previous name, from which the repeated call continues.
      name.resize(size / sizeof(CHAR16) + 1, u'\0');
      continue;
    }
    // The normal end of the enumeration. The status is left untouched here, so the caller must set
    // it to success beforehand.
    if (s == EFI_NOT_FOUND) return out;
    if (EFI_ERROR(s)) {
      *status = s;
      return out;
    }
    Variable v;
    // Cut at the terminator; a copy of the whole buffer would carry its padding into the name.
    v.id.name = std::u16string(name.c_str());
    v.id.guid = guid;
    // The id is a copy, so reading the value does not disturb the position held in name and guid.
    s = RuntimeGet(rt, v.id, &v.attributes, &v.data);
    if (EFI_ERROR(s)) {
      *status = s;
      return out;
    }
    out.push_back(std::move(v));
  }
}

// Arguments and data are checked before the image is opened, and the image is saved last, so a
// failure on the way, a broken platform rule included, saves nothing.
int Boot(const ParsedArgs &args) {
  args.ExpectPositional(1, 2, "nvram boot IMAGE [VARIABLE DATA]");
  std::optional<VariableId> id;
  Bytes data;
  if (args.Positional().size() == 2) {
    id = VariableFrom(args, 1);
    data = DataFrom(args);
    // SetVariable with a size of zero deletes the variable, which is not a write that can be read
    // back.
    if (data.empty()) throw UsageError("boot VARIABLE needs data (--file, --hex, --string or --utf16)");
  }
  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  if (img.layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
    throw UsageError("--flags has the no-flash-writes bit 0x8: nothing of the boot would persist");
  }
  DriverSession session(img.bytes, img.layout, true, img.defaults, DriverSession::Start::kImageEntry);
  SimPlatform &platform = session.Platform();
  std::string failure;
  // Keeps the first message alone. It is acted on after the last runtime call, so the output of
  // the stages before is still printed.
  platform.SetFailureHook([&failure](const std::string &message) {
    if (failure.empty()) failure = message;
  });
  if (EFI_ERROR(session.SetupStatus())) throw RequestFailed("image entry: " + StatusName(session.SetupStatus()));
  std::cout << "image entry: EFI_SUCCESS; the variable and monotonic counter services are in the tables\n";
  EFI_RUNTIME_SERVICES *rt = platform.SystemTable()->RuntimeServices;
  EFI_STATUS status = EFI_SUCCESS;
  const size_t bootTime = RuntimeVariables(rt, &status).size();
  std::cout << "boot time: " << Count(bootTime, "variable") << " visible\n";
  // Checked after the count is printed, which then covers the variables read before the error.
  if (EFI_ERROR(status)) throw RequestFailed("boot-time enumeration: " + StatusName(status));
  UINT32 high = 0;
  rt->GetNextHighMonotonicCount(&high);
  std::cout << "boot time: GetNextHighMonotonicCount = " << high << "\n";
  // Kept as an address to print and compare; after the address change the memory behind it is no
  // longer the store.
  const UINT8 *imageBefore = gDriverState.StoreTable.NvStore->Image;
  status = platform.LoaderExitBootServices();
  std::cout << "ExitBootServices: " << StatusName(status) << "; boot services gone, only runtime variables visible\n";
  status = platform.LoaderSetVirtualAddressMap();
  // Read again, because the address change moves runtime allocations and the earlier pointer could
  // lead to an old address.
  rt = platform.SystemTable()->RuntimeServices;
  std::ostringstream moved;
  moved << "SetVirtualAddressMap: " << StatusName(status) << "; the store image moved from "
        << static_cast<const void *>(imageBefore) << " to "
        << static_cast<const void *>(gDriverState.StoreTable.NvStore->Image)
        << (IsOldRuntimeAddress(imageBefore) ? ", the old address is no longer mapped" : "");
  std::cout << moved.str() << "\n";
  // RuntimeVariables writes the status on failure only, so a leftover value would look like its
  // own.
  status = EFI_SUCCESS;
  std::vector<Variable> visible = RuntimeVariables(rt, &status);
  std::cout << "runtime: " << Count(visible.size(), "variable") << " visible\n";
  for (const Variable &v : visible) {
    std::cout << "  " << FormatGuid(v.id.guid) << "  " << Utf16ToUtf8(v.id.name) << "  " << AttributesHex(v.attributes)
              << "  " << v.data.size() << "\n";
  }
  if (EFI_ERROR(status)) throw RequestFailed("runtime enumeration: " + StatusName(status));
  if (id) {
    status = rt->SetVariable(const_cast<CHAR16 *>(id->name.c_str()), &id->guid, kDefaultAttributes, data.size(),
                             data.data());
    std::cout << "runtime: SetVariable " << FormatVariableId(*id) << ": " << StatusName(status) << "\n";
    if (EFI_ERROR(status)) throw RequestFailed("runtime SetVariable: " + StatusName(status) + Hint(status));
    Bytes back;
    UINT32 attributes = 0;
    status = RuntimeGet(rt, *id, &attributes, &back);
    std::cout << "runtime: GetVariable " << FormatVariableId(*id) << ": " << StatusName(status) << ", "
              << Count(back.size(), "byte") << ", attributes " << AttributesHex(attributes) << "\n";
  }
  // Zeros, so the line below prints defined figures if the call fails.
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  status = rt->QueryVariableInfo(kDefaultAttributes, &maxStorage, &remaining, &maxVariable);
  std::cout << "runtime: QueryVariableInfo NV,BS,RT: " << StatusName(status) << "; maximum storage " << Figure(maxStorage)
            << ", remaining " << Figure(remaining) << ", maximum variable size " << Figure(maxVariable) << "\n";
  if (!failure.empty()) throw RequestFailed("the driver broke a platform rule: " + failure);
  std::span<const uint8_t> flash = session.Flash();
  SaveImage(img, flash);
  return kExitOk;
}

}  // namespace

// The options spelled out here are not repeatable, so giving one twice is a UsageError from
// ParsedArgs.
Command BootCommand() {
  return {"boot", "boot IMAGE [VAR DATA]", "a whole simulated boot into runtime; optionally a runtime write",
          kBootHelp, {{"guid", 0, true}, {"file", 0, true}, {"hex", 0, true}, {"string", 0, true}, {"utf16", 0, true},
           kImageOutputOption},
          Boot};
}

}  // namespace nvram_tool
