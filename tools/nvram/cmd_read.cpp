// nvram list and nvram get: the variables as the driver enumerates and reads them.
#include "tools/nvram/command_support.h"

#include <iostream>

#include "tools/nvram/decode.h"
#include "tools/nvram/files.h"

namespace nvram_tool {

namespace {

const char kListHelp[] = R"(usage: nvram list IMAGE [--json] [--decode] [layout options]

Lists every variable the driver enumerates (GetNextVariableName over all stores, the defaults
stores included), in enumeration order, one per line:

  GUID  NAME  ATTRIBUTES  SIZE
  8be4df61-93ca-11d2-aa0d-00e098032b8c  BootOrder  0x00000007  4

--json prints a JSON array instead, one object per variable:
  {"guid": "...", "name": "BootOrder", "attributes": 7, "attribute_names": "NV,BS,RT",
   "size": 4, "data": "01000200"}
Names are escaped as \uXXXX outside printable ASCII; data is lower-case hex. The text form
prints names as they are (UTF-8), so scripts should read --json.

--decode adds the decoded form of the well-known variables: under each line in the text form,
as a "decoded" member in the JSON form. Decoded are Boot####, Driver####, SysPrep#### and
PlatformRecovery#### load options (attributes, description, device path in the UEFI text form,
optional data), BootOrder, DriverOrder, SysPrepOrder, BootCurrent, BootNext, Timeout, Lang,
PlatformLang, LangCodes, PlatformLangCodes, SecureBoot, SetupMode, AuditMode, DeployedMode,
VendorKeys, HwErrRecSupport, the console device paths (ConIn, ConOut, ErrOut and their *Dev),
and the signature lists of PK, KEK, db, dbx, dbt, dbr and their *Default (types, owners, hashes,
X.509 subjects).

A variable that the driver enumerates but cannot read is named on stderr with its EFI status
(in --json: an object with "guid", "name" and "status"); the others are listed all the same,
and the exit status is 1.
)";

const char kGetHelp[] = R"(usage: nvram get IMAGE VARIABLE [--guid GUID] [--hex | --decode | --json | --output FILE] [layout options]

Reads a variable with GetVariable. The data go raw to stdout, or as a hex dump with --hex
(preceded by a line with the attributes and size), or into FILE with --output.

  --guid GUID      the vendor GUID, when VARIABLE is a bare name
  --hex            hex dump
  --decode         the decoded form of a well-known variable (see nvram list --help), or a hex dump
  --json           one JSON object as nvram list --json --decode prints it
  --output, -o F   write the data into F: a regular file (or a new one) is replaced atomically,
                   anything else (a device, a FIFO) written into; "-" is standard output
)";

// Prints nothing for a variable the tool cannot decode. List relies on that to leave such lines
// bare, and Get prints a hex dump itself in that case.
void PrintDecoded(const Variable &v, const std::string &indent) {
  if (std::optional<Decoded> d = DecodeVariable(v.id, v.data)) {
    for (const std::string &line : d->lines) std::cout << indent << line << "\n";
  }
}

int List(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram list IMAGE [--json]");
  OpenedImage img = OpenImage(args, ImageUse::kRead);
  ReadSession rs(img);
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<Variable> variables = rs.session.ListVariables(&status);
  // Thrown before anything goes to stdout, so a failed enumeration never leaves a half-written
  // JSON array. This differs from a single unreadable variable, which does not stop the listing.
  if (EFI_ERROR(status)) throw RequestFailed("enumeration failed: " + StatusName(status));
  const bool decode = args.Flag("decode");
  // A variable that cannot be read is named with its status (in --json as an object with a
  // "status" instead of the value); the others are listed all the same.
  size_t unreadable = 0;
  if (args.Flag("json")) {
    std::cout << "[";
    for (size_t i = 0; i < variables.size(); ++i) {
      const Variable &v = variables[i];
      // The separator goes in front of each object, not after it, so the early continue below
      // cannot leave a missing or trailing comma. Two variables give "[", newline, first, comma,
      // newline, second, newline, "]".
      std::cout << (i == 0 ? "\n" : ",\n") << "  {\"guid\": " << JsonString(FormatGuid(v.id.guid))
                << ", \"name\": " << JsonString(std::u16string_view(v.id.name));
      // An unreadable variable has no attributes or data to show, so its object ends after the
      // status and is closed here, before the continue skips the shared closing brace.
      if (EFI_ERROR(v.readStatus)) {
        std::cout << ", \"status\": " << JsonString(StatusName(v.readStatus)) << "}";
        continue;
      }
      std::cout << ", \"attributes\": " << v.attributes
                << ", \"attribute_names\": " << JsonString(FormatAttributeNames(v.attributes))
                << ", \"size\": " << v.data.size() << ", \"data\": " << JsonString(HexString(v.data));
      if (decode) {
        // The decoded form is JSON already and is inserted as it stands; passing it through
        // JsonString would turn it into a quoted string. The member is left out when the variable
        // has no decoded form.
        if (std::optional<Decoded> d = DecodeVariable(v.id, v.data)) std::cout << ", \"decoded\": " << d->json;
      }
      std::cout << "}";
    }
    // An empty store prints "[]" on one line, because the newline before the closing bracket is
    // wanted only after an object.
    std::cout << (variables.empty() ? "]\n" : "\n]\n");
  } else {
    for (const Variable &v : variables) {
      // The text form has no line for an unreadable variable; it appears only in the stderr loop
      // below.
      if (EFI_ERROR(v.readStatus)) continue;
      std::cout << FormatGuid(v.id.guid) << "  " << Utf16ToUtf8(v.id.name) << "  " << AttributesHex(v.attributes)
                << "  " << v.data.size() << "\n";
      if (decode) PrintDecoded(v, "    ");
    }
  }
  // Runs after either output form and writes to stderr alone, so stdout holds nothing but the
  // listing. The count made here decides the exit status for both forms.
  for (const Variable &v : variables) {
    if (EFI_ERROR(v.readStatus)) {
      ++unreadable;
      std::cerr << "nvram: list: " << FormatVariableId(v.id) << " cannot be read: " << StatusName(v.readStatus)
                << Hint(v.readStatus) << "\n";
    }
  }
  return unreadable == 0 ? kExitOk : kExitFailed;
}

int Get(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram get IMAGE VARIABLE [--guid GUID] [--hex | --output FILE]");
  // The four options choose one output form between them. Without this check the if chain below
  // would silently take the first that matches and ignore the others.
  args.AtMostOneOf({"hex", "output", "decode", "json"});
  // Resolved before the image is opened, so a bad variable argument is reported without touching
  // the file. Index 1 is VARIABLE, as IMAGE is positional 0.
  VariableId id = VariableFrom(args, 1);
  OpenedImage img = OpenImage(args, ImageUse::kRead);
  ReadSession rs(img);
  UINT32 attributes = 0;
  Bytes data;
  EFI_STATUS status = rs.session.GetVariable(id, &attributes, &data);
  // Nothing has been printed or written at this point, so a failed read leaves stdout empty and an
  // existing --output file as it was.
  if (EFI_ERROR(status)) throw RequestFailed("get " + FormatVariableId(id) + ": " + StatusName(status) + Hint(status));
  if (args.Flag("json")) {
    std::cout << "{\"guid\": " << JsonString(FormatGuid(id.guid)) << ", \"name\": "
              << JsonString(std::u16string_view(id.name)) << ", \"attributes\": " << attributes
              << ", \"attribute_names\": " << JsonString(FormatAttributeNames(attributes)) << ", \"size\": " << data.size()
              << ", \"data\": " << JsonString(HexString(data));
    // Decoding needs no flag here, unlike in List: the object is meant to match what nvram list
    // --json --decode prints for the same variable.
    if (std::optional<Decoded> d = DecodeVariable(id, data)) std::cout << ", \"decoded\": " << d->json;
    std::cout << "}\n";
  } else if (args.Flag("decode")) {
    std::cout << FormatVariableId(id) << ": attributes " << AttributesHex(attributes) << " ("
              << FormatAttributeNames(attributes) << "), " << Count(data.size(), "byte") << "\n";
    // Either this dump or the lines of PrintDecoded follow the heading, never both: when decoding
    // gives nothing here, it gives nothing in PrintDecoded either.
    if (!DecodeVariable(id, data)) std::cout << "  (not a variable the tool decodes)\n" << HexDump(data);
    PrintDecoded(Variable{id, attributes, data}, "  ");
  } else if (args.Flag("hex")) {
    std::cout << FormatVariableId(id) << ": attributes " << AttributesHex(attributes) << " ("
              << FormatAttributeNames(attributes) << "), " << Count(data.size(), "byte") << "\n"
              << HexDump(data);
  } else {
    // Without --output the data go to "-", standard output, raw and without a heading or a final
    // newline, so they can be piped unchanged.
    WriteOutputFile(args.Value("output").value_or("-"), data);
  }
  return kExitOk;
}

}  // namespace

Command ListCommand() {
  // Each option entry holds the long name, a one-letter form or 0 for none, and whether the option
  // takes a value. List and Get look their flags up by these names, so both places must change
  // together.
  return {"list", "list IMAGE", "one line per variable: GUID, name, attributes, size (--json: with data)", kListHelp,
          {{"json", 0, false}, {"decode", 0, false}}, List};
}

Command GetCommand() {
  return {"get", "get IMAGE VARIABLE", "a variable's data: raw to stdout, --hex dump, or --output FILE", kGetHelp,
          {{"guid", 0, true}, {"hex", 0, false}, {"output", 'o', true}, {"decode", 0, false}, {"json", 0, false}},
          Get};
}

}  // namespace nvram_tool
