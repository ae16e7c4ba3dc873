// nvram boot: a whole simulated boot of the driver into runtime on the image.
#include "tools/nvram/command_support.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include "store/store_info.h"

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

// The runtime services as the operating system reaches them: through the system table.
std::vector<Variable> RuntimeVariables(EFI_RUNTIME_SERVICES *rt, EFI_STATUS *status) {
  std::vector<Variable> out;
  std::u16string name(512, u'\0');
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = rt->GetNextVariableName(&size, name.data(), &guid);
    if (s == EFI_NOT_FOUND) return out;
    if (EFI_ERROR(s)) {
      *status = s;
      return out;
    }
    Variable v;
    v.id.name = std::u16string(name.c_str());
    v.id.guid = guid;
    Bytes data(70000);
    UINTN dataSize = data.size();
    s = rt->GetVariable(const_cast<CHAR16 *>(v.id.name.c_str()), &guid, &v.attributes, &dataSize, data.data());
    if (EFI_ERROR(s)) {
      *status = s;
      return out;
    }
    data.resize(dataSize);
    v.data = std::move(data);
    out.push_back(std::move(v));
  }
}

int Boot(const ParsedArgs &args) {
  args.ExpectPositional(1, 2, "nvram boot IMAGE [VARIABLE DATA]");
  std::optional<VariableId> id;
  Bytes data;
  if (args.Positional().size() == 2) {
    id = VariableFrom(args, 1);
    data = DataFrom(args);
    if (data.empty()) throw UsageError("boot VARIABLE needs data (--file, --hex, --string or --utf16)");
  }
  OpenedImage img = OpenImage(args, true);
  if (img.layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
    throw UsageError("--flags has the no-flash-writes bit 0x8: nothing of the boot would persist");
  }
  DriverSession session(img.bytes, img.layout, true, img.defaults, DriverSession::Start::kImageEntry);
  SimPlatform &platform = session.Platform();
  std::string failure;
  platform.SetFailureHook([&failure](const std::string &message) {
    if (failure.empty()) failure = message;
  });
  if (EFI_ERROR(session.SetupStatus())) throw RequestFailed("image entry: " + StatusName(session.SetupStatus()));
  std::cout << "image entry: EFI_SUCCESS; the variable and monotonic counter services are in the tables\n";
  EFI_RUNTIME_SERVICES *rt = platform.SystemTable()->RuntimeServices;
  EFI_STATUS status = EFI_SUCCESS;
  std::cout << "boot time: " << Count(RuntimeVariables(rt, &status).size(), "variable") << " visible\n";
  UINT32 high = 0;
  rt->GetNextHighMonotonicCount(&high);
  std::cout << "boot time: GetNextHighMonotonicCount = " << high << "\n";
  const UINT8 *imageBefore = gStoreTable.NvStore->Image;
  status = platform.LoaderExitBootServices();
  std::cout << "ExitBootServices: " << StatusName(status) << "; boot services gone, only runtime variables visible\n";
  status = platform.LoaderSetVirtualAddressMap();
  rt = platform.SystemTable()->RuntimeServices;
  std::ostringstream moved;
  moved << "SetVirtualAddressMap: " << StatusName(status) << "; the store image moved from " << static_cast<const void *>(imageBefore)
        << " to " << static_cast<const void *>(gStoreTable.NvStore->Image)
        << (IsOldRuntimeAddress(imageBefore) ? ", the old address is no longer mapped" : "");
  std::cout << moved.str() << "\n";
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
    Bytes back(70000);
    UINTN size = back.size();
    UINT32 attributes = 0;
    status = rt->GetVariable(const_cast<CHAR16 *>(id->name.c_str()), &id->guid, &attributes, &size, back.data());
    std::cout << "runtime: GetVariable " << FormatVariableId(*id) << ": " << StatusName(status) << ", " << size
              << " bytes, attributes " << AttributesHex(attributes) << "\n";
  }
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  status = rt->QueryVariableInfo(kDefaultAttributes, &maxStorage, &remaining, &maxVariable);
  std::cout << "runtime: QueryVariableInfo NV,BS,RT: " << StatusName(status) << "; maximum storage " << Figure(maxStorage)
            << ", remaining " << Figure(remaining) << ", maximum variable size " << Figure(maxVariable) << "\n";
  if (!failure.empty()) throw RequestFailed("the driver broke a platform rule: " + failure);
  std::span<const uint8_t> flash = session.Flash();
  if (!std::equal(flash.begin(), flash.end(), img.bytes.begin(), img.bytes.end())) {
    WriteImageFileAtomically(img.path, flash);
  }
  return kExitOk;
}

}  // namespace

Command BootCommand() {
  return {"boot", "boot IMAGE [VAR DATA]", "a whole simulated boot into runtime; optionally a runtime write",
          kBootHelp, {{"guid", 0, true}, {"file", 0, true}, {"hex", 0, true}, {"string", 0, true}, {"utf16", 0, true}},
          Boot};
}

}  // namespace nvram_tool
