#include "tools/nvram/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "persistence/area_header.h"
#include "store/store_info.h"
#include "tools/nvram/areas.h"
#include "tools/nvram/check.h"
#include "tools/nvram/cli.h"
#include "tools/nvram/image.h"
#include "tools/nvram/session.h"
#include "tools/nvram/text.h"

namespace nvram_tool {

namespace fs = std::filesystem;

namespace {

// A request that the driver refused: printed with its EFI status, exit status 1.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr UINT32 kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const char kMainHelp[] = R"(usage: nvram COMMAND IMAGE [ARGUMENTS] [OPTIONS]

Reads, writes and checks the UEFI variables of a raw SPI flash image. Every request runs through
the NVRAM driver's own code (store set-up, GetVariable, GetNextVariableName, SetVariable,
QueryVariableInfo) on the simulated platform, with the image file as the flash device.

Commands:
  create IMAGE               make an image whose NVRAM areas are formatted and empty
  list IMAGE                 one line per variable: GUID, name, attributes, size (--json: with data)
  get IMAGE VARIABLE         a variable's data: raw to stdout, --hex dump, or --output FILE
  set IMAGE VARIABLE DATA    create or update a variable; DATA is --file, --hex, --string or --utf16
  delete IMAGE VARIABLE      delete a variable
  info IMAGE                 the QueryVariableInfo figures and the state of each area
  check IMAGE                walk every record of both areas and report damage; never writes
  export IMAGE DIR [VAR...]  write variables into DIR as efivarfs files named Name-GUID
  import IMAGE PATH...       set variables from efivarfs files, or from directories of them
  help [TOPIC]               this text, a command's help, "guids" or "attributes"

A VARIABLE is NAME --guid GUID, or Name-GUID as efivarfs names its files, e.g.
BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c. A GUID is written 8-4-4-4-12 or by a name
such as global (see nvram help guids).

Layout options, for every command:
  --main-offset OFF    offset of the main NVRAM area in the image        (default 0)
  --area-size SIZE     size of each area                                 (default 0x20000)
  --backup-offset OFF  offset of the backup area, or "none"              (default: main offset + area size)
  --flags BITS         NvramFlags of the set-up HOB                      (default 0)
                       0x1 manufacturing mode, 0x2 rebuild from defaults, 0x4 defaults ahead of
                       the store, 0x8 no flash writes (added by every command that only reads)
  --defaults FILE      serve FILE as the firmware defaults file (raw section) in a firmware volume

Numbers are decimal, 0x-hex, or with a K or M suffix (128K). The default image is 0x40000 bytes:
main area at 0, backup area at 0x20000, 0x20000 bytes each.

Exit status: 0 success; 1 the driver refused a request (its EFI status is printed) or check found
damage; 2 bad input (options, arguments, files, an image that does not fit the layout).
)";

const char kCreateHelp[] = R"(usage: nvram create IMAGE [--size SIZE] [--force] [layout options]

Makes a new image file of SIZE bytes (default: just large enough for the layout, 0x40000 with the
default layout), erased (0xFF), and boots the driver on it with flash writes enabled: finding no
valid area, the driver's load formats the area empty through its own rewrite sequence. With a
backup area that sequence leaves the backup area in use and the main area superseded, exactly as
a board's first boot does. With --defaults FILE the boot also rebuilds the store from that
defaults file.

  --size SIZE   size of the image file, a multiple of 4 KiB
  --force       replace an existing file
)";

const char kListHelp[] = R"(usage: nvram list IMAGE [--json] [layout options]

Lists every variable the driver enumerates (GetNextVariableName over all stores, the defaults
stores included), in enumeration order, one per line:

  GUID  NAME  ATTRIBUTES  SIZE
  8be4df61-93ca-11d2-aa0d-00e098032b8c  BootOrder  0x00000007  4

--json prints a JSON array instead, one object per variable:
  {"guid": "...", "name": "BootOrder", "attributes": 7, "attribute_names": "NV,BS,RT",
   "size": 4, "data": "01000200"}
Names are escaped as \uXXXX outside printable ASCII; data is lower-case hex. The text form
prints names as they are (UTF-8), so scripts should read --json.
)";

const char kGetHelp[] = R"(usage: nvram get IMAGE VARIABLE [--guid GUID] [--hex | --output FILE] [layout options]

Reads a variable with GetVariable. The data go raw to stdout, or as a hex dump with --hex
(preceded by a line with the attributes and size), or into FILE with --output.

  --guid GUID      the vendor GUID, when VARIABLE is a bare name
  --hex            hex dump
  --output, -o F   write the data into F
)";

const char kSetHelp[] = R"(usage: nvram set IMAGE VARIABLE DATA [--guid GUID] [--attributes ATTR] [--append] [layout options]

Creates or updates a non-volatile variable through SetVariable (its argument, attribute and lock
checks and the write hooks apply) and saves the image when the driver accepted the write. A full
area is compacted by the driver on the way (reclaim); the tool says so.

DATA is one of:
  --file FILE      the bytes of FILE ("-" for stdin)
  --hex HEX        hex digits, spaces and colons allowed: "01 00 02 00"
  --string TEXT    the UTF-8 bytes of TEXT, no terminator
  --utf16 TEXT     TEXT as UTF-16LE with its NUL terminator

  --attributes A   names NV,BS,RT,HR,AT,TA,AP (any of , | +) or a number; default: the
                   variable's present attributes, NV,BS,RT for a new one. NV is required.
  --append         append the data to the present value (APPEND_WRITE)
  --guid GUID      the vendor GUID, when VARIABLE is a bare name
)";

const char kDeleteHelp[] = R"(usage: nvram delete IMAGE VARIABLE [--guid GUID] [layout options]

Deletes a variable through SetVariable (no data, attributes 0) and saves the image.
)";

const char kInfoHelp[] = R"(usage: nvram info IMAGE [layout options]

Shows the layout, the state of each area (state byte, header, which one is in use), the
QueryVariableInfo figures of the non-volatile store (NV,BS) and of the volatile store (BS), the
store's use before a compaction and the number of variables. Reads only.
)";

const char kCheckHelp[] = R"(usage: nvram check IMAGE [layout options]

Walks every record of both areas with the driver's record rules and reports, with image offsets:
  damaged     bytes that fail the record rules, broken chain links, duplicate live heads,
              names without terminator, GUID indices into erased slots
  unfinished  writes that stopped early: a record without its signature or flags, a data-only
              record that no chain links to, non-erased bytes behind the last record
and which area a boot would load; then it boots the driver read-only to confirm. The defaults
images held in StdDefaults and MfgDefaults are walked too. The image is never written.
Exit status 1 when the area that would be loaded has damage or unfinished writes, or none can be
loaded.
)";

const char kExportHelp[] = R"(usage: nvram export IMAGE DIR [VARIABLE...] [--guid GUID] [layout options]

Writes variables into DIR (created when missing) as efivarfs files: the file name is Name-GUID,
the content the 4-byte little-endian attributes followed by the data. Without VARIABLE arguments
every variable that list shows is exported.
)";

const char kImportHelp[] = R"(usage: nvram import IMAGE PATH... [layout options]

Sets a variable from each efivarfs file (named Name-GUID, content: 4-byte little-endian attributes
then the data); a directory stands for every file in it (hidden files left out), in name order.
Files of volatile variables (no NV attribute) are skipped. Either every variable is written and
the image saved once, or nothing is written.
)";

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

const char kAttributesHelp[] = R"(Variable attributes, by short name, long name (with or without EFI_VARIABLE_) and value:
  NV  NON_VOLATILE                            0x01
  BS  BOOTSERVICE_ACCESS                      0x02
  RT  RUNTIME_ACCESS                          0x04
  HR  HARDWARE_ERROR_RECORD                   0x08
  AT  AUTHENTICATED_WRITE_ACCESS              0x10
  TA  TIME_BASED_AUTHENTICATED_WRITE_ACCESS   0x20
  AP  APPEND_WRITE                            0x40
Combine names with , | or +, e.g. NV,BS,RT; or give a number, e.g. 0x7.
)";

std::string GuidsHelp() {
  std::string text = "Well-known GUIDs, accepted wherever a GUID is expected (names are case-insensitive):\n";
  for (const GuidName &g : WellKnownGuids()) {
    char line[200];
    std::snprintf(line, sizeof(line), "  %-18s %s  %s\n", g.name, FormatGuid(*g.guid).c_str(), g.aliases);
    text += line;
  }
  return text;
}

const std::vector<OptionDef> kLayoutOptions = {
    {"help", 'h', false},          {"main-offset", 0, true}, {"area-size", 0, true},
    {"backup-offset", 0, true},    {"flags", 0, true},       {"defaults", 0, true},
};

std::vector<OptionDef> With(std::initializer_list<OptionDef> extra) {
  std::vector<OptionDef> options = kLayoutOptions;
  options.insert(options.end(), extra);
  return options;
}

Layout LayoutFrom(const ParsedArgs &args) {
  Layout layout;
  if (auto v = args.Value("main-offset")) layout.mainOffset = ParseNumber(*v, "--main-offset");
  if (auto v = args.Value("area-size")) layout.areaSize = ParseNumber(*v, "--area-size");
  if (auto v = args.Value("backup-offset")) {
    if (*v == "none") {
      layout.backupOffset.reset();
    } else {
      layout.backupOffset = ParseNumber(*v, "--backup-offset");
    }
  } else {
    layout.backupOffset = layout.mainOffset + layout.areaSize;
  }
  if (auto v = args.Value("flags")) {
    uint64_t flags = ParseNumber(*v, "--flags");
    if (flags > 0xFFFFFFFFull) throw UsageError("--flags: value does not fit 32 bits");
    layout.flags = static_cast<uint32_t>(flags);
  }
  return layout;
}

std::optional<Bytes> DefaultsFrom(const ParsedArgs &args) {
  if (auto v = args.Value("defaults")) return ReadInputFile(*v);
  return std::nullopt;
}

std::string AreaName(const Layout &layout, std::optional<uint64_t> offset) {
  if (!offset) return "no area";
  if (*offset == layout.mainOffset) return "the main area (" + Hex(*offset) + ")";
  if (layout.backupOffset && *offset == *layout.backupOffset) return "the backup area (" + Hex(*offset) + ")";
  return "the area at " + Hex(*offset);
}

// "1 record", "3 records".
std::string Count(uint64_t n, const std::string &noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string Figure(uint64_t value) { return std::to_string(value) + " (" + Hex(value) + ")"; }

void Note(const std::string &text) { std::cerr << "nvram: note: " << text << "\n"; }

// What a refusal of SetVariable usually means.
std::string Hint(EFI_STATUS status) {
  switch (status) {
    case EFI_WRITE_PROTECTED:
      return " (the variable is write-protected: a defaults variable cannot be deleted, a locked one not written)";
    case EFI_INVALID_PARAMETER:
      return " (the driver's checks refused the name, GUID or attributes, e.g. attributes a UEFI variable "
             "may not have, or attributes that differ from the present ones)";
    case EFI_NOT_FOUND:
      return " (no such variable)";
    case EFI_OUT_OF_RESOURCES:
      return " (no room for it, even after compacting the store)";
    case EFI_SECURITY_VIOLATION:
      return " (the authenticated write was refused)";
    case EFI_ACCESS_DENIED:
      return " (the new value is not allowed to replace the present one)";
    default:
      return "";
  }
}

// An opened image with its layout, checked to hold a loadable area.
struct OpenedImage {
  fs::path path;
  Bytes bytes;
  Layout layout;
  ImageAreas areas;
  std::optional<Bytes> defaults;
};

OpenedImage OpenImage(const ParsedArgs &args, bool requireLoadable) {
  OpenedImage img;
  img.path = args.Positional().at(0);
  img.layout = LayoutFrom(args);
  img.bytes = ReadImageFile(img.path);
  img.layout.Validate(img.bytes.size());
  img.areas = ProbeImage(img.bytes, img.layout);
  if (requireLoadable) RequireLoadableImage(img.areas, img.layout);
  img.defaults = DefaultsFrom(args);
  return img;
}

void RequireSetUp(const DriverSession &session) {
  if (EFI_ERROR(session.SetupStatus())) {
    throw RequestFailed("the driver's store set-up failed: " + StatusName(session.SetupStatus()));
  }
}

// A session for a command that only reads: the driver loads the area read-only.
struct ReadSession {
  explicit ReadSession(const OpenedImage &img) : session(img.bytes, img.layout, false, img.defaults) {
    RequireSetUp(session);
  }
  DriverSession session;
};

// A session for a command that writes: flash writes enabled; Commit saves the image when the
// flash changed.
class WriteSession {
 public:
  explicit WriteSession(const OpenedImage &img)
      : img_(RequireFlashWrites(img)), session_(img.bytes, img.layout, true, img.defaults) {
    RequireSetUp(session_);
    bootRewrites_ = session_.AreaRewrites();
    session_.ClearReports();
  }

  DriverSession &Session() { return session_; }

  // Says what the driver did to the flash besides the request, then saves the image.
  void Commit() {
    if (img_.areas.choice.adopt) {
      Note("the " + img_.areas.Loaded()->label +
           " area held an image not yet adopted (state 0x07); the driver marked it in use");
    }
    if (bootRewrites_ != 0) Note("the driver rewrote the area while it set up its stores");
    if (session_.AreaRewrites() != 0) {
      Note("the store was full and the driver compacted it (reclaim): the live variables were rewritten into " +
           AreaName(img_.layout, session_.ActiveAreaOffset()) + ", which is now in use");
    }
    if (session_.FlashFailures() != 0) {
      Note("the driver reported " + Count(session_.FlashFailures(), "flash update failure"));
    }
    std::span<const uint8_t> flash = session_.Flash();
    if (std::equal(flash.begin(), flash.end(), img_.bytes.begin(), img_.bytes.end())) return;
    WriteImageFileAtomically(img_.path, flash);
  }

  // A refused request: nothing is saved.
  [[noreturn]] void Fail(const std::string &what, EFI_STATUS status) {
    throw RequestFailed(what + ": " + StatusName(status) + Hint(status) + "; nothing written to " + img_.path.string());
  }

 private:
  static const OpenedImage &RequireFlashWrites(const OpenedImage &img) {
    if (img.layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
      throw UsageError("--flags has the no-flash-writes bit 0x8: the driver would change nothing in the image");
    }
    return img;
  }

  const OpenedImage &img_;
  DriverSession session_;
  size_t bootRewrites_ = 0;
};

VariableId VariableFrom(const ParsedArgs &args, size_t index) {
  return ParseVariableId(args.Positional().at(index), args.Value("guid"));
}

// --- create -----------------------------------------------------------------------------------

int Create(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram create IMAGE [--size SIZE] [--force]");
  const fs::path path = args.Positional()[0];
  Layout layout = LayoutFrom(args);
  uint64_t size = layout.RequiredImageSize();
  if (auto v = args.Value("size")) size = ParseNumber(*v, "--size");
  if (size == 0 || size % Layout::kPage != 0) {
    throw UsageError("--size " + Hex(size) + " is not a non-zero multiple of the 4 KiB flash page");
  }
  if (size > (uint64_t{1} << 32)) throw UsageError("--size " + Hex(size) + " is above 4 GiB");
  layout.Validate(size);
  std::error_code ec;
  if (fs::exists(path, ec) && !args.Flag("force")) {
    throw UsageError(path.string() + " exists; --force replaces it");
  }
  if (layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
    throw UsageError("--flags has the no-flash-writes bit 0x8: the driver could not format the area");
  }
  std::optional<Bytes> defaults = DefaultsFrom(args);
  Bytes flash;
  {
    DriverSession session(Bytes(static_cast<size_t>(size), 0xFF), layout, true, defaults);
    RequireSetUp(session);
    flash.assign(session.Flash().begin(), session.Flash().end());
  }
  ImageAreas areas = ProbeImage(flash, layout);
  if (areas.Loaded() == nullptr) throw RequestFailed("the driver left no valid area in the new image");
  WriteImageFileAtomically(path, flash);
  std::cout << "created " << path.string() << ": " << Hex(size) << " bytes, " << layout.Describe() << "\n";
  std::cout << "  main area:   " << DescribeState(areas.main) << "\n";
  if (areas.backup) std::cout << "  backup area: " << DescribeState(*areas.backup) << "\n";
  std::cout << "  in use:      the " << areas.Loaded()->label << " area\n";
  return kExitOk;
}

// --- list -------------------------------------------------------------------------------------

std::string AttributesHex(UINT32 attributes) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", attributes);
  return buf;
}

int List(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram list IMAGE [--json]");
  OpenedImage img = OpenImage(args, true);
  ReadSession rs(img);
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<Variable> variables = rs.session.ListVariables(&status);
  if (EFI_ERROR(status)) throw RequestFailed("enumeration failed: " + StatusName(status));
  if (args.Flag("json")) {
    std::cout << "[";
    for (size_t i = 0; i < variables.size(); ++i) {
      const Variable &v = variables[i];
      std::cout << (i == 0 ? "\n" : ",\n") << "  {\"guid\": " << JsonString(FormatGuid(v.id.guid))
                << ", \"name\": " << JsonString(std::u16string_view(v.id.name)) << ", \"attributes\": " << v.attributes
                << ", \"attribute_names\": " << JsonString(FormatAttributeNames(v.attributes))
                << ", \"size\": " << v.data.size() << ", \"data\": " << JsonString(HexString(v.data)) << "}";
    }
    std::cout << (variables.empty() ? "]\n" : "\n]\n");
  } else {
    for (const Variable &v : variables) {
      std::cout << FormatGuid(v.id.guid) << "  " << Utf16ToUtf8(v.id.name) << "  " << AttributesHex(v.attributes)
                << "  " << v.data.size() << "\n";
    }
  }
  return kExitOk;
}

// --- get --------------------------------------------------------------------------------------

int Get(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram get IMAGE VARIABLE [--guid GUID] [--hex | --output FILE]");
  args.AtMostOneOf({"hex", "output"});
  VariableId id = VariableFrom(args, 1);
  OpenedImage img = OpenImage(args, true);
  ReadSession rs(img);
  UINT32 attributes = 0;
  Bytes data;
  EFI_STATUS status = rs.session.GetVariable(id, &attributes, &data);
  if (EFI_ERROR(status)) throw RequestFailed("get " + FormatVariableId(id) + ": " + StatusName(status) + Hint(status));
  if (args.Flag("hex")) {
    std::cout << FormatVariableId(id) << ": attributes " << AttributesHex(attributes) << " ("
              << FormatAttributeNames(attributes) << "), " << data.size() << " bytes\n"
              << HexDump(data);
  } else if (auto out = args.Value("output")) {
    WriteFileAtomically(*out, data);
  } else {
    std::cout.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::cout.flush();
  return kExitOk;
}

// --- set, delete ------------------------------------------------------------------------------

Bytes DataFrom(const ParsedArgs &args) {
  args.AtMostOneOf({"file", "hex", "string", "utf16"});
  if (auto v = args.Value("file")) {
    if (*v == "-") {
      std::ostringstream buffer;
      buffer << std::cin.rdbuf();
      std::string s = buffer.str();
      return Bytes(s.begin(), s.end());
    }
    return ReadInputFile(*v);
  }
  if (auto v = args.Value("hex")) return ParseHexBytes(*v);
  if (auto v = args.Value("string")) return Bytes(v->begin(), v->end());
  if (auto v = args.Value("utf16")) {
    std::u16string text = Utf8ToUtf16(*v);
    Bytes out;
    for (char16_t c : text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  throw UsageError("no data: give --file FILE, --hex HEX, --string TEXT or --utf16 TEXT (see nvram set --help)");
}

void RequireNonVolatile(UINT32 attributes, const std::string &what) {
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    throw UsageError(what + ": attributes " + FormatAttributeNames(attributes) +
                     " lack NV; a volatile variable would vanish when the tool ends, so nothing is written");
  }
}

int Set(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram set IMAGE VARIABLE (--file F | --hex H | --string S | --utf16 S)");
  VariableId id = VariableFrom(args, 1);
  Bytes data = DataFrom(args);
  std::optional<UINT32> attributes;
  if (auto v = args.Value("attributes")) attributes = ParseAttributes(*v);
  const bool append = args.Flag("append");
  if (data.empty() && !append) {
    throw UsageError("empty data would delete the variable; use nvram delete");
  }
  OpenedImage img = OpenImage(args, true);
  WriteSession ws(img);
  if (!attributes) {
    UINT32 present = 0;
    Bytes current;
    attributes = ws.Session().GetVariable(id, &present, &current) == EFI_SUCCESS ? present : kDefaultAttributes;
  }
  if (append) *attributes |= EFI_VARIABLE_APPEND_WRITE;
  RequireNonVolatile(*attributes, "set " + FormatVariableId(id));
  EFI_STATUS status = ws.Session().SetVariable(id, *attributes, data);
  if (EFI_ERROR(status)) ws.Fail("set " + FormatVariableId(id), status);
  ws.Commit();
  return kExitOk;
}

int Delete(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram delete IMAGE VARIABLE [--guid GUID]");
  VariableId id = VariableFrom(args, 1);
  OpenedImage img = OpenImage(args, true);
  WriteSession ws(img);
  EFI_STATUS status = ws.Session().SetVariable(id, 0, {});
  if (EFI_ERROR(status)) ws.Fail("delete " + FormatVariableId(id), status);
  ws.Commit();
  return kExitOk;
}

// --- info -------------------------------------------------------------------------------------

void PrintFigures(const char *label, const StorageFigures &f) {
  if (EFI_ERROR(f.status)) {
    std::cout << label << ": QueryVariableInfo failed: " << StatusName(f.status) << "\n";
    return;
  }
  std::cout << label << ":\n"
            << "  maximum storage        " << Figure(f.maximumStorage) << "\n"
            << "  remaining storage      " << Figure(f.remainingStorage) << "\n"
            << "  maximum variable size  " << Figure(f.maximumVariableSize) << "\n";
}

void PrintArea(const AreaProbe &area, bool inUse) {
  std::cout << area.label << " area at " << Hex(area.offset) << " (flash " << Hex(DriverSession::kFlashBase + area.offset)
            << "): " << DescribeState(area);
  if (area.headerEnd != 0) {
    std::cout << ", header valid, records from " << Hex(area.FirstRecordOffset()) << ", FvLength "
              << Hex(area.fvLength);
  }
  std::cout << (inUse ? "  [in use]" : "") << "\n";
}

int Info(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram info IMAGE");
  OpenedImage img = OpenImage(args, true);
  ReadSession rs(img);
  DriverSession &s = rs.session;
  EFI_STATUS status = EFI_SUCCESS;
  const size_t count = s.ListVariables(&status).size();
  const std::optional<uint64_t> active = s.ActiveAreaOffset();

  std::cout << "image " << img.path.string() << ": " << Hex(img.bytes.size()) << " bytes at flash "
            << Hex(DriverSession::kFlashBase) << "; " << img.layout.Describe() << "; NvramFlags "
            << Hex(img.layout.flags) << "\n";
  PrintArea(img.areas.main, active && *active == img.areas.main.offset);
  if (img.areas.backup) PrintArea(*img.areas.backup, active && *active == img.areas.backup->offset);
  std::cout << "in use: " << AreaName(img.layout, active) << "\n";
  PrintFigures("non-volatile store (QueryVariableInfo NV,BS)",
               s.Query(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  PrintFigures("volatile store (QueryVariableInfo BS)", s.Query(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  DriverSession::StoreUse use = s.NvStoreUse();
  std::cout << "non-volatile store now:\n"
            << "  records end at         " << Hex(active.value_or(0) + use.recordsEnd) << "\n"
            << "  GUID table slots used  " << use.guidCount << "\n"
            << "  free before compaction " << Figure(use.freeNow) << "\n"
            << "variables: " << count;
  if (EFI_ERROR(status)) std::cout << " (enumeration stopped: " << StatusName(status) << ")";
  std::cout << "\n";
  return kExitOk;
}

// --- check ------------------------------------------------------------------------------------

const char *KindName(Finding::Kind kind) { return kind == Finding::Kind::Damaged ? "damaged   " : "unfinished"; }

size_t PrintWalk(const StoreWalk &walk, const std::string &indent) {
  std::cout << indent << Count(walk.records, "record") << ": " << Count(walk.liveVariables, "variable") << ", "
            << walk.deletedVariables << " deleted, " << Count(walk.supersededValues, "superseded value")
            << "; records end at " << Hex(walk.base + walk.recordsEnd) << ", "
            << Count(static_cast<uint64_t>(walk.guidCount), "GUID table slot") << " in use, "
            << Figure(walk.freeBytes) << " bytes erased between the records and the GUID table\n";
  size_t problems = walk.findings.size();
  for (const Finding &f : walk.findings) {
    std::cout << indent << KindName(f.kind) << " " << Hex(f.offset) << "  " << f.text << "\n";
  }
  for (const StoreWalk &inner : walk.defaults) {
    std::cout << indent << inner.label << " at " << Hex(inner.base) << ":\n";
    problems += PrintWalk(inner, indent + "  ");
  }
  return problems;
}

int Check(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram check IMAGE");
  OpenedImage img = OpenImage(args, false);
  std::cout << "image " << img.path.string() << ": " << Hex(img.bytes.size()) << " bytes; " << img.layout.Describe()
            << "\n";
  const LoadChoice &choice = img.areas.choice;
  const AreaProbe *loadedArea = img.areas.Loaded();
  size_t loadedProblems = 0;
  std::vector<const AreaProbe *> areas = {&img.areas.main};
  if (img.areas.backup) areas.push_back(&*img.areas.backup);
  for (const AreaProbe *area : areas) {
    const bool loaded = loadedArea == area;
    std::cout << area->label << " area at " << Hex(area->offset) << ": " << DescribeState(*area);
    if (area->headerEnd == 0) {
      std::cout << "\n";
      continue;
    }
    std::cout << ", records from " << Hex(area->offset + area->FirstRecordOffset())
              << (loaded ? "  [would be loaded]" : "  [not loaded]") << "\n";
    StoreWalk walk = WalkArea(img.bytes, *area);
    size_t problems = PrintWalk(walk, "  ");
    if (loaded) loadedProblems = problems;
  }

  bool loadable = loadedArea != nullptr && !choice.lengthMismatch;
  if (loadedArea == nullptr) {
    std::cout << "load: no valid area; a boot with flash writes formats the main area empty (every variable is "
                 "lost), a read-only boot fails\n";
  } else {
    std::cout << "load: the " << loadedArea->label << " area";
    if (choice.adopt) std::cout << ", adopted and marked in use by the next boot with flash writes";
    if (choice.lengthMismatch) {
      std::cout << "; but its FvLength " << Hex(loadedArea->fvLength) << " differs from the area size "
                << Hex(img.layout.areaSize) << ", so the load fails";
    }
    std::cout << "\n";
  }
  if (loadable) {
    DriverSession session(img.bytes, img.layout, false, img.defaults);
    if (EFI_ERROR(session.SetupStatus())) {
      std::cout << "driver: read-only boot failed: " << StatusName(session.SetupStatus()) << "\n";
      loadable = false;
    } else {
      EFI_STATUS status = EFI_SUCCESS;
      const size_t count = session.ListVariables(&status).size();
      std::cout << "driver: read-only boot loads " << AreaName(img.layout, session.ActiveAreaOffset())
                << " and enumerates " << Count(count, "variable");
      if (EFI_ERROR(status)) std::cout << " (enumeration stopped: " << StatusName(status) << ")";
      std::cout << "\n";
    }
  }
  if (!loadable) {
    std::cout << "result: no area can be loaded\n";
    return kExitFailed;
  }
  if (loadedProblems == 0) {
    std::cout << "result: clean\n";
    return kExitOk;
  }
  std::cout << "result: " << Count(loadedProblems, "problem") << " in the area that is loaded\n";
  return kExitFailed;
}

// --- export, import ---------------------------------------------------------------------------

Bytes EfivarfsContent(const Variable &v) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v.attributes >> (8 * i));
  out.insert(out.end(), v.data.begin(), v.data.end());
  return out;
}

int Export(const ParsedArgs &args) {
  args.ExpectPositional(2, SIZE_MAX, "nvram export IMAGE DIR [VARIABLE...]");
  OpenedImage img = OpenImage(args, true);
  const fs::path dir = args.Positional()[1];
  std::vector<VariableId> wanted;
  for (size_t i = 2; i < args.Positional().size(); ++i) wanted.push_back(VariableFrom(args, i));
  ReadSession rs(img);
  std::vector<Variable> variables;
  if (wanted.empty()) {
    EFI_STATUS status = EFI_SUCCESS;
    variables = rs.session.ListVariables(&status);
    if (EFI_ERROR(status)) throw RequestFailed("enumeration failed: " + StatusName(status));
  } else {
    for (const VariableId &id : wanted) {
      Variable v;
      v.id = id;
      EFI_STATUS status = rs.session.GetVariable(id, &v.attributes, &v.data);
      if (EFI_ERROR(status)) {
        throw RequestFailed("export " + FormatVariableId(id) + ": " + StatusName(status) + Hint(status));
      }
      variables.push_back(std::move(v));
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) throw UsageError("cannot create the directory " + dir.string());
  for (const Variable &v : variables) {
    std::string fileName = FormatVariableId(v.id);
    if (fileName.find('/') != std::string::npos || fileName.front() == '.') {
      throw UsageError("variable " + fileName + " cannot be named as a file");
    }
    WriteFileAtomically(dir / fileName, EfivarfsContent(v));
  }
  std::cout << "exported " << Count(variables.size(), "variable") << " to " << dir.string() << "\n";
  return kExitOk;
}

int Import(const ParsedArgs &args) {
  args.ExpectPositional(2, SIZE_MAX, "nvram import IMAGE PATH...");
  std::vector<fs::path> files;
  for (size_t i = 1; i < args.Positional().size(); ++i) {
    fs::path p = args.Positional()[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> inDir;
      for (const auto &entry : fs::directory_iterator(p, ec)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') inDir.push_back(entry.path());
      }
      if (ec) throw UsageError("cannot read the directory " + p.string());
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else if (fs::exists(p, ec)) {
      files.push_back(p);
    } else {
      throw UsageError("no such file: " + p.string());
    }
  }
  struct Item {
    fs::path file;
    VariableId id;
    UINT32 attributes;
    Bytes data;
  };
  std::vector<Item> items;
  for (const fs::path &file : files) {
    Bytes content = ReadInputFile(file);
    if (content.size() < 4) {
      throw UsageError(file.string() + " is not an efivarfs file: it is shorter than its 4-byte attributes");
    }
    Item item{file, ParseVariableId(file.filename().string(), std::nullopt), 0, {}};
    item.attributes = static_cast<UINT32>(content[0]) | (static_cast<UINT32>(content[1]) << 8) |
                      (static_cast<UINT32>(content[2]) << 16) | (static_cast<UINT32>(content[3]) << 24);
    item.data.assign(content.begin() + 4, content.end());
    items.push_back(std::move(item));
  }
  OpenedImage img = OpenImage(args, true);
  WriteSession ws(img);
  size_t written = 0;
  for (const Item &item : items) {
    if ((item.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      Note("skipped " + item.file.string() + ": a volatile variable (attributes " +
           FormatAttributeNames(item.attributes) + ")");
      continue;
    }
    EFI_STATUS status = ws.Session().SetVariable(item.id, item.attributes, item.data);
    if (EFI_ERROR(status)) ws.Fail("import " + item.file.string(), status);
    ++written;
  }
  ws.Commit();
  std::cout << "imported " << Count(written, "variable") << "\n";
  return kExitOk;
}


// --- boot -------------------------------------------------------------------------------------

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

// --- dispatch ---------------------------------------------------------------------------------

struct Command {
  const char *name;
  const char *help;
  std::vector<OptionDef> options;
  int (*run)(const ParsedArgs &);
};

const std::vector<Command> &Commands() {
  static const std::vector<Command> commands = {
      {"create", kCreateHelp, With({{"size", 0, true}, {"force", 0, false}}), Create},
      {"list", kListHelp, With({{"json", 0, false}}), List},
      {"get", kGetHelp, With({{"guid", 0, true}, {"hex", 0, false}, {"output", 'o', true}}), Get},
      {"set", kSetHelp,
       With({{"guid", 0, true},
             {"file", 0, true},
             {"hex", 0, true},
             {"string", 0, true},
             {"utf16", 0, true},
             {"attributes", 0, true},
             {"append", 0, false}}),
       Set},
      {"delete", kDeleteHelp, With({{"guid", 0, true}}), Delete},
      {"info", kInfoHelp, With({}), Info},
      {"check", kCheckHelp, With({}), Check},
      {"export", kExportHelp, With({{"guid", 0, true}}), Export},
      {"import", kImportHelp, With({}), Import},
      {"boot", kBootHelp,
       With({{"guid", 0, true}, {"file", 0, true}, {"hex", 0, true}, {"string", 0, true}, {"utf16", 0, true}}), Boot},
  };
  return commands;
}

const Command *FindCommand(const std::string &name) {
  for (const Command &c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

int Help(const std::vector<std::string> &topics) {
  if (topics.empty()) {
    std::cout << kMainHelp;
  } else if (topics[0] == "guids") {
    std::cout << GuidsHelp();
  } else if (topics[0] == "attributes") {
    std::cout << kAttributesHelp;
  } else if (const Command *c = FindCommand(topics[0])) {
    std::cout << c->help;
  } else {
    throw UsageError("no help on \"" + topics[0] + "\" (commands, guids, attributes)");
  }
  return kExitOk;
}

}  // namespace

int RunTool(const std::vector<std::string> &args) {
  try {
    if (args.empty()) {
      std::cerr << kMainHelp;
      return kExitUsage;
    }
    const std::string &name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "help" || name == "--help" || name == "-h") return Help(rest);
    const Command *command = FindCommand(name);
    if (command == nullptr) throw UsageError("unknown command \"" + name + "\" (see nvram --help)");
    ParsedArgs parsed(name, rest, command->options);
    if (parsed.Help()) {
      std::cout << command->help;
      return kExitOk;
    }
    return command->run(parsed);
  } catch (const UsageError &e) {
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitUsage;
  } catch (const RequestFailed &e) {
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception &e) {
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace nvram_tool
