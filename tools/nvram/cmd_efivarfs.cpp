// nvram export and nvram import: variables as efivarfs files (Name-GUID: attributes, then data).
#include "tools/nvram/command_support.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "tools/nvram/files.h"
#include "tools/nvram/refusals.h"

namespace nvram_tool {

namespace {

namespace fs = std::filesystem;

// Moves variables between an image and ordinary files whose name holds the identity and whose
// first four bytes hold the attributes. Export gathers all variables and checks every file name
// before it creates the directory. Import works the other way round: it reads and parses all files
// into a list, then opens the image, applies the list in one write session and commits once.
// EfivarfsContent and the decoding in Import must agree on the byte order.
const char kExportHelp[] = R"(usage: nvram export IMAGE DIR [VARIABLE...] [--guid GUID] [layout options]

Writes variables into DIR (created when missing) as efivarfs files: the file name is Name-GUID,
the content the 4-byte little-endian attributes followed by the data. Without VARIABLE arguments
every variable that list shows is exported.
)";

const char kImportHelp[] = R"(usage: nvram import IMAGE PATH... [layout options]

Sets a variable from each efivarfs file (named Name-GUID, content: 4-byte little-endian attributes
then the data); a directory stands for every file in it (hidden files left out), in name order.
Files of volatile variables (no NV attribute) are skipped. A file of only the 4 attribute bytes
deletes the variable, as writing it into efivarfs does ("deleted NAME"). Either every variable
is written and the image saved once, or nothing is written.
)";

// The longest file name of the usual Linux file systems, in bytes.
constexpr size_t kMaxFileName = 255;

// Shifts the attributes out lowest byte first, whatever the host's byte order: 0x7 becomes 07 00
// 00 00, with the data right behind it.
Bytes EfivarfsContent(const Variable &v) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v.attributes >> (8 * i));
  out.insert(out.end(), v.data.begin(), v.data.end());
  return out;
}

int Export(const ParsedArgs &args) {
  args.ExpectPositional(2, SIZE_MAX, "nvram export IMAGE DIR [VARIABLE...]");
  OpenedImage img = OpenImage(args, ImageUse::kRead);
  const fs::path dir = args.Positional()[1];
  std::vector<VariableId> wanted;
  // Positionals 0 and 1 are the image and the directory, so variables start at 2. A malformed name
  // fails here, before the read session is set up.
  for (size_t i = 2; i < args.Positional().size(); ++i) wanted.push_back(VariableFrom(args, i));
  ReadSession rs(img);
  std::vector<Variable> variables;
  if (wanted.empty()) {
    EFI_STATUS status = EFI_SUCCESS;
    variables = rs.session.ListVariables(&status);
    if (EFI_ERROR(status)) throw RequestFailed("enumeration failed: " + StatusName(status));
    for (const Variable &v : variables) {
      // The listing can succeed as a whole while a single variable could not be read. Such a
      // variable stops the export, so that it is not written out with incomplete content.
      if (EFI_ERROR(v.readStatus)) {
        throw RequestFailed("export " + FormatVariableId(v.id) + ": " + StatusName(v.readStatus) + Hint(v.readStatus));
      }
    }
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
  // Every name is checked before the first file is written, so that a refusal leaves no part.
  for (const Variable &v : variables) {
    const std::string fileName = FormatVariableId(v.id);
    // The limit counts bytes of the whole name, GUID included. A hyphen and a 36-character GUID
    // take 37 of the 255, which leaves 218 bytes for the variable name. A leading dot is refused
    // because Import leaves such files out when it reads a directory.
    if (fileName.find('/') != std::string::npos || fileName.front() == '.' || fileName.size() > kMaxFileName) {
      throw UsageError("variable " + Utf16ToUtf8(v.id.name) + " cannot be named as a file (" +
                       (fileName.size() > kMaxFileName ? "longer than " + std::to_string(kMaxFileName) + " bytes"
                                                       : std::string("a / or a leading dot")) +
                       "); nothing exported");
    }
  }
  std::error_code ec;
  // A directory that already exists is not an error, so an export can add to one.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) throw UsageError("cannot create the directory " + dir.string());
  for (const Variable &v : variables) ReplaceFileAtomically(dir / FormatVariableId(v.id), EfivarfsContent(v));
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
        // Subdirectories are not descended into. The hidden-file rule holds only here: a dot file
        // named directly on the command line is still taken.
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') inDir.push_back(entry.path());
      }
      if (ec) throw UsageError("cannot read the directory " + p.string());
      // Directory iteration has no specified order, so sorting makes the write order repeatable.
      // Each directory is sorted by itself, which keeps the order of the arguments.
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
    // The last path component alone identifies the variable. There is no fallback GUID, so a bare
    // name has nothing to complete it.
    Item item{file, ParseVariableId(file.filename().string(), std::nullopt), 0, {}};
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would run into the sign bit at << 24. The bytes 27 00 00 00 give 0x27.
    item.attributes = static_cast<UINT32>(content[0]) | (static_cast<UINT32>(content[1]) << 8) |
                      (static_cast<UINT32>(content[2]) << 16) | (static_cast<UINT32>(content[3]) << 24);
    item.data.assign(content.begin() + 4, content.end());
    items.push_back(std::move(item));
  }
  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  WriteSession ws(img);
  size_t written = 0;
  std::vector<std::string> deleted;
  for (const Item &item : items) {
    // This test comes before the deletion case, so a file of four bytes without the NV bit is
    // skipped and deletes nothing.
    if ((item.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      Note("skipped " + item.file.string() + ": a volatile variable (attributes " +
           FormatAttributeNames(item.attributes) + ")");
      continue;
    }
    EFI_STATUS status = ws.Session().SetVariable(item.id, item.attributes, item.data);
    if (EFI_ERROR(status)) {
      ws.Fail("import " + item.file.string(), status,
              ExplainRefusal(ws.Session(), item.id, item.attributes, item.data.size(), status, std::nullopt));
    }
    // Attributes without data delete the variable, as a write of such a file to efivarfs does.
    if (item.data.empty() && (item.attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
      deleted.push_back(FormatVariableId(item.id));
    } else {
      ++written;
    }
  }
  ws.Commit();
  for (const std::string &name : deleted) std::cout << "deleted " << name << "\n";
  // A run that only deleted prints no "imported" line. If every file was skipped, the line still
  // appears with a count of zero, so the command is never silent.
  if (written != 0 || deleted.empty()) std::cout << "imported " << Count(written, "variable") << "\n";
  return kExitOk;
}

}  // namespace

Command ExportCommand() {
  return {"export", "export IMAGE DIR [VAR...]", "write variables into DIR as efivarfs files named Name-GUID",
          kExportHelp, {{"guid", 0, true}}, Export};
}

Command ImportCommand() {
  return {"import", "import IMAGE PATH...", "set variables from efivarfs files, or from directories of them",
          kImportHelp, {kImageOutputOption}, Import};
}

}  // namespace nvram_tool
