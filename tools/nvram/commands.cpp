// The command table of the nvram tool, the main help and the dispatch. A command group lives in a
// file of its own (cmd_*.cpp) and is entered in the table below.
#include "tools/nvram/commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "sim/spi_nor_parts.h"
#include "tools/nvram/command_support.h"
#include "tools/nvram/files.h"

namespace nvram_tool {

namespace {

const char kVersion[] = "nvram 1.0";

// Ends right after "Commands:" because MainHelp puts the rows of the command table there and then
// adds the tail.
const char kMainHelp[] = R"(usage: nvram COMMAND IMAGE [ARGUMENTS] [OPTIONS]
       nvram --help | --version

Reads, writes and checks the UEFI variables of a raw SPI flash image. Every request runs through
the NVRAM driver's own code (store set-up, GetVariable, GetNextVariableName, SetVariable,
QueryVariableInfo) on the simulated platform, with the image file as the flash device.

Commands:
)";

const char kMainHelpTail[] = R"(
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
  --chip PART          the SPI flash part the image is the content of, by model or JEDEC
                       identification (W25Q128, EF4018; see nvram help chips); its size must be
                       the image's                                       (default: a Winbond 25Q of the image's size)
  --wait SECONDS       how long to wait for another nvram run on the image     (default 30)
  --input, -i IN       the image, given as an option instead of the first argument
  --scan               find the areas in the image (a whole flash dump) as nvram scan does
  --timing             the time of each phase on standard error (read, boot, request, save)

Commands that write (set, delete, import, edit, boot) take --output, -o OUT: the image IN is
only read, and the result is written into OUT (atomically), which is made or replaced.

Runs on one image serialise: a command that writes holds the image's lock alone from its read
to its replacement of the file, commands that read share it.

Numbers are decimal, 0x-hex, or with a K or M suffix (128K). The default image is 0x40000 bytes:
main area at 0, backup area at 0x20000, 0x20000 bytes each.

Exit status: 0 success; 1 the driver refused a request (its EFI status is printed) or check found
damage; 2 bad input (options, arguments, files, an image that does not fit the layout).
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

// Each row is formatted into a fixed buffer; snprintf would cut a longer one, newline included, so
// keep the names and aliases short.
std::string GuidsHelp() {
  std::string text = "Well-known GUIDs, accepted wherever a GUID is expected (names are case-insensitive):\n";
  for (const GuidName &g : WellKnownGuids()) {
    char line[200];
    std::snprintf(line, sizeof(line), "  %-18s %s  %s\n", g.name, FormatGuid(*g.guid).c_str(), g.aliases);
    text += line;
  }
  return text;
}

// The order here is the order of the main help. The table is static, so the pointers FindCommand
// returns stay valid while a command runs. A new command needs its entry here as well as its
// declaration in command_support.h.
const std::vector<Command> &Commands() {
  static const std::vector<Command> commands = {
      CreateCommand(), ListCommand(),   GetCommand(),    SetCommand(),    DeleteCommand(),
      InfoCommand(),   CheckCommand(),  ExportCommand(), ImportCommand(), BootCommand(),
      EditCommand(),   ScanCommand(),   SecureBootCommand(), EnrollCommand(), GpnvCommand(),
  };
  return commands;
}

std::string MainHelp() {
  std::string text = kMainHelp;
  char line[200];
  for (const Command &c : Commands()) {
    std::snprintf(line, sizeof(line), "  %-26s %s\n", c.synopsis, c.summary);
    text += line;
  }
  // "help" is handled by RunTool itself and has no Command entry, so its row is made by hand with
  // the same column width.
  std::snprintf(line, sizeof(line), "  %-26s %s\n", "help [TOPIC]", "this text, a command's help, \"guids\" or \"attributes\"");
  return text + line + kMainHelpTail;
}

// Names must match exactly, including case; there are no abbreviations. Null means unknown, and
// both callers turn that into a UsageError.
const Command *FindCommand(const std::string &name) {
  for (const Command &c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The chip models --chip accepts: model, JEDEC identification, size, part-table name.
std::string ChipsHelp() {
  std::ostringstream out;
  out << "SPI flash parts for --chip (by model or by JEDEC identification):\n";
  char line[160];
  for (const SpiNorModel &m : SpiNorCatalogue()) {
    // The three identification bytes are joined as --chip accepts them, EF 40 18 giving EF4018.
    // Sizes are shown in KiB: a part of 16777216 bytes prints as 16384.
    std::snprintf(line, sizeof line, "  %-13s %02X%02X%02X  %6llu KiB  %s\n", m.key.c_str(), m.part.id[0], m.part.id[1],
                  m.part.id[2], static_cast<unsigned long long>(m.part.size / 1024), m.part.name.c_str());
    out << line;
  }
  out << "Without --chip the board has a Winbond 25Q part of the image's size (a power of two from 64 KiB\n"
         "to 128 MiB); an image of another size has no part the flash library knows.\n";
  return out.str();
}

// Only the first topic is used; further ones are ignored. The fixed topics are tested before the
// command table, so a command called "guids", "attributes" or "chips" would have no help reachable
// this way. An unknown topic throws, so the call belongs inside RunTool's try block.
int Help(const std::vector<std::string> &topics) {
  if (topics.empty()) {
    std::cout << MainHelp();
  } else if (topics[0] == "guids") {
    std::cout << GuidsHelp();
  } else if (topics[0] == "attributes") {
    std::cout << kAttributesHelp;
  } else if (topics[0] == "chips") {
    std::cout << ChipsHelp();
  } else if (const Command *c = FindCommand(topics[0])) {
    std::cout << c->help;
  } else {
    throw UsageError("no help on \"" + topics[0] + "\" (commands, guids, attributes, chips)");
  }
  return kExitOk;
}

}  // namespace

// Turns one command line into an exit status: it finds the command, parses the rest against the
// layout options plus the command's own, runs it and maps exceptions to status codes. Commands
// report trouble by throwing and need not print errors themselves.
int RunTool(const std::vector<std::string> &args) {
  // Declared outside the try block, so it is still alive while the handlers below run.
  CheckedStandardOutput output;
  try {
    if (args.empty()) {
      // Help nobody asked for goes to standard error with the usage status, so a script reading
      // standard output does not take it for a result. Requested help goes to standard output with
      // status 0.
      std::cerr << MainHelp();
      return kExitUsage;
    }
    const std::string &name = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (name == "help" || name == "--help" || name == "-h") {
      Help(rest);
      // Each path that wrote to standard output finishes it inside the try block, so an exception
      // raised there becomes an exit status too.
      FinishStandardOutput();
      return kExitOk;
    }
    if (name == "--version" || name == "version") {
      std::cout << kVersion << "\n";
      FinishStandardOutput();
      return kExitOk;
    }
    const Command *command = FindCommand(name);
    if (command == nullptr) throw UsageError("unknown command \"" + name + "\" (see nvram --help)");
    // A copy, since the list LayoutOptions returns is shared and must not grow with one command's
    // options.
    std::vector<OptionDef> options = LayoutOptions();
    options.insert(options.end(), command->options.begin(), command->options.end());
    ParsedArgs parsed(name, rest, options);
    // Makes the image positional 0 however it was given: "set -i flash.bin Boot0001" is seen by
    // Set as flash.bin, Boot0001. It has to happen before run, because the commands count their
    // positional arguments.
    if (auto input = parsed.Value("input")) parsed.PrependPositional(*input);
    // Answered before run, so --help works without an image or a variable name. The options have
    // been parsed by then.
    if (parsed.Help()) {
      std::cout << command->help;
      FinishStandardOutput();
      return kExitOk;
    }
    // Held back until the output is finished: if that throws, the handler's status replaces the
    // command's own.
    const int status = command->run(parsed);
    FinishStandardOutput();
    // Reached only when the command returned; a run that ends in an exception prints no timing.
    Timing::Run().Report();
    return status;
  } catch (const UsageError &e) {
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitUsage;
  } catch (const RequestFailed &e) {
    // The one handler that gives status 1. It must stay ahead of the std::exception handler, which
    // would otherwise catch RequestFailed as its base class and return the usage status.
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception &e) {
    // Whatever else was thrown, for instance by the standard library, counts as bad input, status
    // 2.
    std::cerr << "nvram: " << e.what() << "\n";
    return kExitUsage;
  }
}

}  // namespace nvram_tool
