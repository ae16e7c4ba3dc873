// What the commands of the nvram tool share: the command table entry, the errors they throw,
// opening an image under the layout options, driver sessions that read or write it, and the
// wording of figures, counts and refusals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/nvram/areas.h"
#include "tools/nvram/cli.h"
#include "tools/nvram/commands.h"
#include "tools/nvram/image.h"
#include "tools/nvram/image_file.h"
#include "tools/nvram/session.h"
#include "tools/nvram/text.h"

namespace nvram_tool {

// One command of the tool. The layout options and --help are added to every command's options.
struct Command {
  const char *name;
  const char *synopsis;  // "get IMAGE VARIABLE", for the command list of the main help
  const char *summary;   // one line, for the same list
  const char *help;      // the text of nvram COMMAND --help
  std::vector<OptionDef> options;
  int (*run)(const ParsedArgs &);
};

// A request that the driver refused: printed with its EFI status, exit status 1.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr UINT32 kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The layout options every command takes, and --help.
const std::vector<OptionDef> &LayoutOptions();

Layout LayoutFrom(const ParsedArgs &args);
std::optional<Bytes> DefaultsFrom(const ParsedArgs &args);

// "the main area (0x0)", "no area".
std::string AreaName(const Layout &layout, std::optional<uint64_t> offset);
// "1 record", "3 records".
std::string Count(uint64_t n, const std::string &noun);
// "4096 (0x1000)".
std::string Figure(uint64_t value);
// "0x00000007".
std::string AttributesHex(UINT32 attributes);
// A line on standard error that is not an error.
void Note(const std::string &text);
// What a refusal of SetVariable usually means, as a parenthesised remark with a leading space.
std::string Hint(EFI_STATUS status);

// The phases of a run for --timing: what the tool spends around the driver's work.
class Timing {
 public:
  static Timing &Run();
  void Enable() { enabled_ = true; }
  // Ends the phase now running under Name and starts the next.
  void Mark(const char *name);
  // "timing: read 0.4 ms, boot 1.2 ms, ..." on standard error, when enabled.
  void Report() const;

 private:
  bool enabled_ = false;
  double last_ = 0;
  std::vector<std::pair<const char *, double>> phases_;
};

// An opened image with its layout, checked to hold a loadable area, and its file, locked for the
// whole run.
struct OpenedImage {
  std::unique_ptr<ImageFile> file;
  std::filesystem::path path;
  // Where a command that writes saves the image: none for the image itself (in place), or the
  // file of --output, which the input then only shares the lock of.
  std::optional<std::filesystem::path> output;
  Bytes bytes;
  Layout layout;
  ImageAreas areas;
  std::optional<Bytes> defaults;
};

// How a command uses the image: reading takes the shared lock, writing the exclusive one.
enum class ImageUse { kRead, kWrite };

// The --wait option in seconds.
double WaitFrom(const ParsedArgs &args);

// Opens and locks the image named by the first positional argument (--wait), reads it under the
// layout options and, with RequireLoadable, throws UsageError unless an area can be loaded.
OpenedImage OpenImage(const ParsedArgs &args, ImageUse use, bool requireLoadable = true);

// Saves Flash: into the --output file (always), or over the image when it changed.
void SaveImage(const OpenedImage &img, std::span<const uint8_t> flash);

// The --output option of the commands that write an image.
inline const OptionDef kImageOutputOption = {"output", 'o', true};

// Throws RequestFailed when the driver's store set-up failed.
void RequireSetUp(const DriverSession &session);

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
  explicit WriteSession(const OpenedImage &img);

  DriverSession &Session() { return session_; }

  // Says what the driver did to the flash besides the request, then saves the image.
  void Commit();

  // A refused request: nothing is saved. Why is a parenthesised explanation with a leading
  // space (ExplainRefusal); without it, the status's usual meaning.
  [[noreturn]] void Fail(const std::string &what, EFI_STATUS status, const std::string &why = "");

 private:
  const OpenedImage &img_;
  DriverSession session_;
  size_t bootRewrites_ = 0;
};

// The variable named by positional argument Index (with --guid).
VariableId VariableFrom(const ParsedArgs &args, size_t index);
// The data of --file, --hex, --string or --utf16.
Bytes DataFrom(const ParsedArgs &args);
// Throws UsageError when the attributes of a write lack NV, or every access bit (which would make
// the write a delete).
void RequireWriteAttributes(UINT32 attributes, const std::string &what);

// The commands, one group per file.
Command CreateCommand();
Command ListCommand();
Command GetCommand();
Command SetCommand();
Command DeleteCommand();
Command InfoCommand();
Command CheckCommand();
Command ExportCommand();
Command ImportCommand();
Command BootCommand();
Command EditCommand();
Command ScanCommand();
Command GpnvCommand();
Command SecureBootCommand();
Command EnrollCommand();

}  // namespace nvram_tool
