/*
 * Carries a command from its parsed arguments to a saved image. OpenImage builds the layout, locks
 * and reads the file, probes the areas and returns an OpenedImage; a WriteSession runs the driver
 * on those bytes, and its Commit or Fail ends the request. The session keeps a reference to the
 * OpenedImage, which must therefore outlive it. Changes stay in the session's flash until Commit
 * hands them to SaveImage. The phase timer is one object for the whole process, marked along this
 * path and reported by RunTool.
 */
#include "tools/nvram/command_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "sim/spi_nor_parts.h"
#include "store/store_info.h"
#include "tools/nvram/files.h"
#include "tools/nvram/scan.h"

namespace nvram_tool {

namespace fs = std::filesystem;

// Built once and returned by reference; RunTool copies the list before it appends a command's own
// options. An option added here is accepted by every command.
const std::vector<OptionDef> &LayoutOptions() {
  static const std::vector<OptionDef> options = {
      {"help", 'h', false},       {"main-offset", 0, true}, {"area-size", 0, true},
      {"backup-offset", 0, true}, {"flags", 0, true},       {"defaults", 0, true},
      {"wait", 0, true},          {"input", 'i', true},     {"scan", 0, false},
      {"timing", 0, false},
      {"chip", 0, true},
  };
  return options;
}

// Options that are not given leave the Layout defaults alone, except the backup offset, which is
// derived. Whether the areas fit the image cannot be known here; OpenImage validates that once it
// has the size.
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
    // Needs both values above in their final form: with --main-offset 0x10000 and --area-size
    // 0x20000 the backup area starts at 0x30000.
    layout.backupOffset = layout.mainOffset + layout.areaSize;
  }
  if (auto v = args.Value("flags")) {
    uint64_t flags = ParseNumber(*v, "--flags");
    // Has to come before the cast to 32 bits, which would turn 0x100000001 into 0x1.
    if (flags > 0xFFFFFFFFull) throw UsageError("--flags: value does not fit 32 bits");
    constexpr uint64_t kDefined = TABLE_FLAG_MANUFACTURING | TABLE_FLAG_REBUILD_FROM_DEFAULTS |
                                  TABLE_FLAG_DEFAULTS_FIRST | TABLE_FLAG_NO_FLASH_WRITES;
    // The four defined bits make 0xF. For --flags 0x12 the message names 0x10 as undefined, since
    // 0x2 is known.
    if ((flags & ~kDefined) != 0) {
      throw UsageError("--flags " + Hex(flags) + ": bits " + Hex(flags & ~kDefined) +
                       " are not defined (0x1 manufacturing mode, 0x2 rebuild from defaults, 0x4 defaults ahead of "
                       "the store, 0x8 no flash writes)");
    }
    layout.flags = static_cast<uint32_t>(flags);
  }
  if (auto v = args.Value("chip")) {
    if (!FindSpiNorModel(*v)) throw UsageError("--chip " + *v + ": no such part (nvram help chips lists them)");
    layout.chip = *v;
  }
  return layout;
}

// No option gives nullopt, while an empty file gives present but empty bytes; the session receives
// this distinction.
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

// The plural is formed by adding "s" to the whole noun, so pass one that takes it at its end. Zero
// is plural: "0 records".
std::string Count(uint64_t n, const std::string &noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string Figure(uint64_t value) { return std::to_string(value) + " (" + Hex(value) + ")"; }

void Note(const std::string &text) { std::cerr << "nvram: note: " << text << "\n"; }

// Judges by the status alone, so the text is general; a caller that knows more passes its own
// explanation to Fail. An unlisted status gives an empty string, and the message then ends with
// the status name.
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


std::string AttributesHex(UINT32 attributes) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", attributes);
  return buf;
}

namespace {

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only differences between two readings mean something.
double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Timing &Timing::Run() {
  static Timing timing;
  return timing;
}

// The first call only sets the starting point and its name is not recorded, since last_ is still
// 0. Names are kept as pointers until Report, so pass string literals. Phases are collected even
// when --timing is off.
void Timing::Mark(const char *name) {
  const double now = NowMs();
  if (last_ != 0) phases_.emplace_back(name, now - last_);
  last_ = now;
}

// Marks at 100.0, 100.4 and 101.6 ms give phases of 0.40 and 1.20 and a total of 1.60. Time after
// the last mark is not counted.
void Timing::Report() const {
  if (!enabled_) return;
  std::string text = "timing:";
  double total = 0;
  char part[64];
  for (const auto &[name, ms] : phases_) {
    std::snprintf(part, sizeof(part), " %s %.2f ms,", name, ms);
    text += part;
    total += ms;
  }
  std::snprintf(part, sizeof(part), " total %.2f ms", total);
  std::cerr << text << part << "\n";
}

namespace {

// Whether both paths name one existing file.
bool SameFile(const fs::path &a, const fs::path &b) {
  // Compares device and inode instead of the spelling, so "./a.bin", a symbolic link and a hard
  // link to a.bin all match. If either path cannot be examined, as with an output file not made
  // yet, the answer is false.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

double WaitFrom(const ParsedArgs &args) {
  auto v = args.Value("wait");
  if (!v) return ImageFile::kDefaultWaitSeconds;
  char *end = nullptr;
  const double seconds = std::strtod(v->c_str(), &end);
  // The end pointer must reach the end of the text, which rejects "30s". Writing !(seconds >= 0)
  // instead of seconds < 0 also rejects NaN, for which every comparison is false; infinity fails
  // the upper limit.
  if (v->empty() || end != v->c_str() + v->size() || !(seconds >= 0) || seconds > 1e6) {
    throw UsageError("--wait " + *v + ": not a number of seconds");
  }
  return seconds;
}

// The order matters: the layout options decide where to look, the lock is taken before the content
// is used, --scan may replace the layout, and only then is it validated against the size and the
// areas probed. The lock lives in the returned img.file.
OpenedImage OpenImage(const ParsedArgs &args, ImageUse use, bool requireLoadable) {
  if (args.Flag("timing")) Timing::Run().Enable();
  Timing::Run().Mark("start");
  OpenedImage img;
  img.path = args.Positional().at(0);
  img.layout = LayoutFrom(args);
  const double wait = WaitFrom(args);
  if (use == ImageUse::kWrite) {
    if (auto out = args.Value("output")) {
      // An --output that is the image itself leaves img.output empty, so the run counts as in
      // place and takes the exclusive lock.
      if (!SameFile(*out, img.path)) img.output = fs::path(*out);
    }
  }
  const bool inPlace = use == ImageUse::kWrite && !img.output;
  img.file = std::make_unique<ImageFile>(img.path, inPlace ? ImageFile::Lock::kExclusive : ImageFile::Lock::kShared,
                                         wait);
  img.bytes = img.file->TakeContent();
  if (args.Flag("scan")) {
    // Checked in pairs because the three offset options may be used together; only --scan excludes
    // each of them.
    args.AtMostOneOf({"scan", "main-offset"});
    args.AtMostOneOf({"scan", "area-size"});
    args.AtMostOneOf({"scan", "backup-offset"});
    img.layout = LayoutOfFoundAreas(FindAreas(img.bytes), img.layout.flags);
    Note("--scan: " + img.layout.Describe());
  }
  // Must precede ProbeImage, which looks into the bytes at the layout's offsets.
  img.layout.Validate(img.bytes.size());
  if (!img.layout.PageAligned()) {
    std::cerr << "nvram: warning: " << img.layout.Describe()
              << ": a reset during an erase can destroy the bytes that share a page with an area\n";
  }
  img.areas = ProbeImage(img.bytes, img.layout);
  if (requireLoadable) RequireLoadableImage(img.areas, img.layout);
  if (requireLoadable) {
    // Backup is optional, hence the null entry. Loaded() can be dereferenced in the message
    // because RequireLoadableImage has just thrown if there was no area to load.
    for (const AreaProbe *area : {&img.areas.main, img.areas.backup ? &*img.areas.backup : nullptr}) {
      if (area != nullptr && area != img.areas.Loaded() && area->DamagedHeaderWithRecords()) {
        Note("the " + area->label + " area holds records but its header is damaged (" + area->headerProblem +
             "), so the driver loads the " + img.areas.Loaded()->label + " area; see nvram check");
      }
    }
  }
  img.defaults = DefaultsFrom(args);
  Timing::Run().Mark("read");
  return img;
}

void RequireSetUp(const DriverSession &session) {
  if (EFI_ERROR(session.SetupStatus())) {
    throw RequestFailed("the driver's store set-up failed: " + StatusName(session.SetupStatus()));
  }
}

namespace {

// Returns its argument so that the check can stand in the constructor's initialiser list, ahead of
// the driver session.
const OpenedImage &RequireFlashWrites(const OpenedImage &img) {
  if (img.layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
    throw UsageError("--flags has the no-flash-writes bit 0x8: the driver would change nothing in the image");
  }
  return img;
}

}  // namespace

// img_ is declared before session_, so the flag check runs before the driver starts. The third
// session argument turns flash writes on; ReadSession passes false.
WriteSession::WriteSession(const OpenedImage &img)
    : img_(RequireFlashWrites(img)), session_(img.bytes, img.layout, true, img.defaults) {
  RequireSetUp(session_);
  // Kept aside before ClearReports, so that Commit can tell rewrites made during set-up from a
  // reclaim caused by the request.
  bootRewrites_ = session_.AreaRewrites();
  session_.ClearReports();
  Timing::Run().Mark("boot");
}

// Does not look at the status of any request: call it only after the driver accepted them. The
// notes come before the save, so they are printed even if saving then throws.
void WriteSession::Commit() {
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
  Timing::Run().Mark("request");
  SaveImage(img_, session_.Flash());
  Timing::Run().Mark("save");
}

// With --output the file is written even if nothing changed, because the caller expects it to
// exist. In place, identical content leaves the image file alone; the four-iterator comparison
// also treats a different length as a change.
void SaveImage(const OpenedImage &img, std::span<const uint8_t> flash) {
  if (img.output) {
    ReplaceFileAtomically(*img.output, flash);
    return;
  }
  if (std::equal(flash.begin(), flash.end(), img.bytes.begin(), img.bytes.end())) return;
  img.file->Replace(flash);
}

// A given explanation replaces the hint, it is not added to it. The path named is the one that
// would have been written: the output file if there is one, else the image.
void WriteSession::Fail(const std::string &what, EFI_STATUS status, const std::string &why) {
  throw RequestFailed(what + ": " + StatusName(status) + (why.empty() ? Hint(status) : why) + "; nothing written to " +
                      img_.output.value_or(img_.path).string());
}

// The index counts from the image, which is positional 0, so the variable of set and delete is 1.
VariableId VariableFrom(const ParsedArgs &args, size_t index) {
  return ParseVariableId(args.Positional().at(index), args.Value("guid"));
}

// At most one source can be present after the first check, so the order of the tests below decides
// nothing. Empty data is returned as it is; Set decides whether it is allowed.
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
  // "A" becomes the four bytes 41 00 00 00: one UTF-16LE unit and the terminator, which --string
  // does not add.
  if (auto v = args.Value("utf16")) return Utf16LeWithNul(Utf8ToUtf16(*v));
  throw UsageError("no data: give --file FILE, --hex HEX, --string TEXT or --utf16 TEXT (see nvram set --help)");
}

// Looks at NV, BS and RT only: 0x6 fails for want of NV, 0x1 for want of an access bit, and 0x47
// passes with its append bit ignored.
void RequireWriteAttributes(UINT32 attributes, const std::string &what) {
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    throw UsageError(what + ": attributes " + FormatAttributeNames(attributes) +
                     " lack NV; a volatile variable would vanish when the tool ends, so nothing is written");
  }
  if ((attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    throw UsageError(what + ": attributes " + FormatAttributeNames(attributes) +
                     " have no access bit (BS or RT), and SetVariable takes a write without them as a delete; give "
                     "NV,BS or NV,BS,RT, or use nvram delete");
  }
}

}  // namespace nvram_tool
