// nvram edit: several writes in one run and one replacement of the image, all or nothing.
#include "tools/nvram/command_support.h"

#include <cmath>
#include <iostream>

#include "tools/nvram/files.h"
#include "tools/nvram/json.h"
#include "tools/nvram/refusals.h"

namespace nvram_tool {

namespace {

// Turns command-line options and JSON documents into one ordered list of Edit records, then plays
// that list against a single driver session. EditFromOption and EditFromJson are the two parsers,
// and both produce the same record, so RunEdit need not know where an edit came from. RunEdit
// parses and checks the whole list before it opens the image, applies the edits in order, and
// commits once at the end. An edit therefore sees the effect of those before it, while the saved
// image changes only if the loop runs to its end.
const char kEditHelp[] = R"(usage: nvram edit IMAGE EDIT... [-o OUT] [layout options]

Runs several writes through SetVariable in one boot of the driver and saves the image once. The
edits run in the order given; if the driver refuses any of them, nothing is written at all.

EDIT is one of:
  --set VARIABLE=DATA      create or update a variable
  --append VARIABLE=DATA   append DATA to a variable (APPEND_WRITE)
  --delete VARIABLE        delete a variable
  --json FILE              the edits of a JSON document ("-" for stdin), see below

DATA is hex digits (spaces and colons allowed), or hex:HEX, string:TEXT (UTF-8 bytes),
utf16:TEXT (UTF-16LE with its NUL) or file:PATH (the bytes of a file).

  --attributes A   for the --set and --append edits: the attributes (default: the variable's
                   present ones, NV,BS,RT for a new one)
  --guid GUID      the vendor GUID of VARIABLEs given as bare names
  --output, -o F   write the result into F; IMAGE is only read

The JSON document is an array of edits, or an object with such an array as "edits" or
"variables". An edit is an object:
  {"op": "set", "name": "Timeout", "guid": "global", "attributes": "NV,BS,RT", "data": "0500"}
"op" is "set" (the default), "append" or "delete"; the variable is "name" and "guid" (a GUID or
a well-known name) or "variable" as Name-GUID; "attributes" (or "attr") is a number or names;
the data is "data" (hex), "string", "utf16" or "file". The output of nvram list --json is such a
document: nvram list A.bin --json > vars.json; nvram edit B.bin --json vars.json copies every
variable of A.bin into B.bin.
)";

// One write, independent of its source. Attributes stay unset when the user gave none, because the
// default depends on what the store holds when the edit runs.
struct Edit {
  // The numeric values index the counts array in RunEdit, so set, append and delete must stay 0, 1
  // and 2.
  enum class Kind { kSet, kAppend, kDelete };
  Kind kind = Kind::kSet;
  VariableId id;
  std::optional<UINT32> attributes;
  Bytes data;
  std::string where;  // for messages: "--set X" or "vars.json edit 3"
};

const char *KindName(Edit::Kind kind) {
  switch (kind) {
    case Edit::Kind::kSet:
      return "set";
    case Edit::Kind::kAppend:
      return "append";
    case Edit::Kind::kDelete:
      return "delete";
  }
  return "";
}

// DATA of --set and --append: hex, or a form:value.
Bytes ParseEditData(const std::string &text) {
  // Returns the text behind a matching prefix. The optional keeps "no match" apart from "matched
  // with nothing behind it": "string:" yields an empty string and so empty data, and does not fall
  // through to the hex parser.
  auto after = [&](const char *prefix) -> std::optional<std::string> {
    const std::string p = prefix;
    if (text.compare(0, p.size(), p) == 0) return text.substr(p.size());
    return std::nullopt;
  };
  if (auto v = after("hex:")) return ParseHexBytes(*v);
  if (auto v = after("string:")) return Bytes(v->begin(), v->end());
  if (auto v = after("utf16:")) return Utf16LeWithNul(Utf8ToUtf16(*v));
  if (auto v = after("file:")) return ReadInputFile(*v);
  return ParseHexBytes(text);
}

Edit EditFromOption(const std::string &option, const std::string &value, const ParsedArgs &args) {
  Edit e;
  e.where = "--" + option + " " + value;
  if (option == "delete") {
    e.kind = Edit::Kind::kDelete;
    // The whole value is the variable here. It is not split at '=', and --attributes is not
    // consulted for a delete.
    e.id = ParseVariableId(value, args.Value("guid"));
    return e;
  }
  e.kind = option == "append" ? Edit::Kind::kAppend : Edit::Kind::kSet;
  // Only the first '=' separates, so the data may contain more of them: "X=string:a=b" gives the
  // variable X and the data "string:a=b".
  const size_t eq = value.find('=');
  if (eq == std::string::npos) throw UsageError("--" + option + " " + value + ": give VARIABLE=DATA");
  // Narrowed to the part before '=', so that later messages name the variable without repeating
  // its data.
  e.where = "--" + option + " " + value.substr(0, eq);
  e.id = ParseVariableId(value.substr(0, eq), args.Value("guid"));
  e.data = ParseEditData(value.substr(eq + 1));
  if (auto a = args.Value("attributes")) e.attributes = ParseAttributes(*a);
  return e;
}

// Reads a member that must be a string and converts it to UTF-8. The key serves only the error
// message.
std::string AsText(const JsonValue &v, const std::string &where, const char *key) {
  if (v.type != JsonValue::Type::kString) throw UsageError(where + ": \"" + key + "\" must be a string");
  return Utf16ToUtf8(v.string);
}

// Builds an edit from one JSON object. Members are collected in a first pass and checked together
// afterwards, so "op" may stand after the data it applies to. An unknown member is an error, which
// keeps a misspelt key from being dropped silently.
Edit EditFromJson(const JsonValue &item, const std::string &where) {
  if (item.type != JsonValue::Type::kObject) throw UsageError(where + ": an edit must be an object");
  Edit e;
  e.where = where;
  std::optional<std::u16string> name;
  std::optional<std::string> guid;
  int dataForms = 0;
  for (const auto &[key, value] : item.members) {
    if (key == "op") {
      const std::string op = AsText(value, where, "op");
      if (op == "set") e.kind = Edit::Kind::kSet;
      else if (op == "append") e.kind = Edit::Kind::kAppend;
      else if (op == "delete") e.kind = Edit::Kind::kDelete;
      else throw UsageError(where + ": unknown op \"" + op + "\" (set, append, delete)");
    } else if (key == "name") {
      if (value.type != JsonValue::Type::kString) throw UsageError(where + ": \"name\" must be a string");
      name = value.string;
    } else if (key == "guid") {
      guid = AsText(value, where, "guid");
    } else if (key == "variable") {
      VariableId id = ParseVariableId(AsText(value, where, "variable"), std::nullopt);
      // Fills the same two locals as "name" and "guid", so whichever member is visited last wins.
      // The GUID goes back to text so that both spellings pass through the one ParseGuid call
      // below.
      name = id.name;
      guid = FormatGuid(id.guid);
    } else if (key == "attributes" || key == "attr") {
      if (value.type == JsonValue::Type::kNumber) {
        // The range and the whole-number test come before the cast, since converting an
        // out-of-range floating-point value to an integer is undefined. For example 7 passes,
        // while -1, 7.5 and 4294967296 are refused.
        if (value.number < 0 || value.number > 0xFFFFFFFF || std::floor(value.number) != value.number) {
          throw UsageError(where + ": \"" + key + "\" is not a 32-bit attribute value");
        }
        e.attributes = static_cast<UINT32>(value.number);
      } else {
        e.attributes = ParseAttributes(AsText(value, where, key.c_str()));
      }
    } else if (key == "data") {
      e.data = ParseHexBytes(AsText(value, where, "data"));
      ++dataForms;
    } else if (key == "string") {
      e.data = Bytes();
      const std::string s = AsText(value, where, "string");
      e.data.assign(s.begin(), s.end());
      ++dataForms;
    } else if (key == "utf16") {
      if (value.type != JsonValue::Type::kString) throw UsageError(where + ": \"utf16\" must be a string");
      e.data = Utf16LeWithNul(value.string);
      ++dataForms;
    } else if (key == "file") {
      e.data = ReadInputFile(AsText(value, where, "file"));
      ++dataForms;
    } else if (key == "size" || key == "attribute_names" || key == "decoded") {
      // What nvram list --json adds; the data and attributes say it all.
    } else {
      throw UsageError(where + ": unknown member \"" + key + "\"");
    }
  }
  if (!name || !guid) throw UsageError(where + ": an edit names its variable by \"name\" and \"guid\", or \"variable\"");
  if (name->empty()) throw UsageError(where + ": empty variable name");
  e.id.name = *name;
  e.id.guid = ParseGuid(*guid);
  // This counts the forms given, not the bytes. An empty "data" string counts as one form and
  // passes here; RunEdit then refuses it for a set but lets an append through.
  if (dataForms > 1) throw UsageError(where + ": give one of \"data\", \"string\", \"utf16\" and \"file\"");
  if (e.kind == Edit::Kind::kDelete && dataForms != 0) throw UsageError(where + ": a delete takes no data");
  if (e.kind != Edit::Kind::kDelete && dataForms == 0) throw UsageError(where + ": no data");
  return e;
}

void EditsFromJson(const std::string &file, std::vector<Edit> *edits) {
  Bytes bytes;
  if (file == "-") {
    bytes = ReadInputFile("/dev/stdin");
  } else {
    bytes = ReadInputFile(file);
  }
  const JsonValue doc = ParseJson(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), file);
  // Points into doc and owns nothing. A bare array is used as it is; in an object "edits" is
  // preferred, and "variables" is looked up only when "edits" is absent.
  const JsonValue *list = &doc;
  if (doc.type == JsonValue::Type::kObject) {
    list = doc.Find("edits");
    if (list == nullptr) list = doc.Find("variables");
    if (list == nullptr) throw UsageError(file + ": the document has no \"edits\" or \"variables\" array");
  }
  if (list->type != JsonValue::Type::kArray) throw UsageError(file + ": the edits must be an array");
  for (size_t i = 0; i < list->array.size(); ++i) {
    // Numbered from 1 for the messages, so the first element of vars.json is "vars.json edit 1".
    edits->push_back(EditFromJson(list->array[i], file + " edit " + std::to_string(i + 1)));
  }
}

int RunEdit(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram edit IMAGE (--set V=DATA | --append V=DATA | --delete V | --json FILE)...");
  std::vector<Edit> edits;
  // Command-line order is kept, and a JSON document's edits land at the place where its option
  // stood. Whatever is not "json" is taken as an edit, so Sequence() must carry only the edit
  // options and not --guid or --attributes.
  for (const auto &[option, value] : args.Sequence()) {
    if (option == "json") {
      EditsFromJson(value, &edits);
    } else {
      edits.push_back(EditFromOption(option, value, args));
    }
  }
  if (edits.empty()) throw UsageError("no edits: give --set, --append, --delete or --json (see nvram edit --help)");
  for (const Edit &e : edits) {
    // SetVariable treats empty data without the append bit as a delete, so a set with nothing to
    // store is stopped before the image is opened. An empty append is not refused here.
    if (e.kind == Edit::Kind::kSet && e.data.empty()) {
      throw UsageError(e.where + ": empty data would delete the variable; use --delete");
    }
    // Only attributes given explicitly can be checked this early. Defaults depend on the stored
    // variable and are checked in the write loop.
    if (e.attributes) RequireWriteAttributes(*e.attributes, e.where);
  }

  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  WriteSession ws(img);
  size_t counts[3] = {0, 0, 0};
  for (const Edit &e : edits) {
    UINT32 present = 0;
    Bytes current;
    // Read afresh for each edit, so that it reflects the earlier ones: an append after a set of
    // the same new variable finds it present and takes over the attributes just written.
    const bool exists = ws.Session().GetVariable(e.id, &present, &current) == EFI_SUCCESS;
    UINT32 attributes = 0;
    if (e.kind != Edit::Kind::kDelete) {
      // Explicit attributes win, then the present ones, then the default. An append adds its own
      // bit: a variable stored with 0x7 is written with 0x47. A delete skips this block and goes
      // to SetVariable with attributes 0 and no data, which is how UEFI expresses a deletion.
      attributes = e.attributes.value_or(exists ? present : kDefaultAttributes);
      if (e.kind == Edit::Kind::kAppend) attributes |= EFI_VARIABLE_APPEND_WRITE;
      RequireWriteAttributes(attributes, e.where);
    }
    const EFI_STATUS status = ws.Session().SetVariable(e.id, attributes, e.data);
    if (EFI_ERROR(status)) {
      // Fail must not return, or the refused edit would be counted and the loop would run on to
      // Commit. The explanation is given the attributes found before the write, or nothing if the
      // variable could not be read.
      ws.Fail(e.where + " (" + KindName(e.kind) + " " + FormatVariableId(e.id) + ")", status,
              ExplainRefusal(ws.Session(), e.id, attributes, e.data.size(), status,
                             exists ? std::optional<UINT32>(present) : std::nullopt));
    }
    ++counts[static_cast<int>(e.kind)];
  }
  ws.Commit();
  std::cout << "edited " << img.output.value_or(img.path).string() << ": " << counts[0] << " set, " << counts[1]
            << " appended, " << counts[2] << " deleted\n";
  return kExitOk;
}

}  // namespace

// The fourth value, true, is set on just the four options that RunEdit expects from Sequence().
// The attributes and guid options lack it and are read with Value() instead, so one value serves
// all the option edits.
Command EditCommand() {
  return {"edit", "edit IMAGE EDIT...", "several writes (--set, --append, --delete, --json) in one run, all or nothing",
          kEditHelp,
          {{"set", 0, true, true},
           {"append", 0, true, true},
           {"delete", 0, true, true},
           {"json", 0, true, true},
           {"attributes", 0, true},
           {"guid", 0, true},
           kImageOutputOption},
          RunEdit};
}

}  // namespace nvram_tool
