// nvram set and nvram delete: one SetVariable request, the image saved when it was accepted.
#include "tools/nvram/command_support.h"

#include "board/board_data_hooks.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_request.h"
#include "secureboot/secure_boot_modes.h"
#include "tools/nvram/refusals.h"

namespace nvram_tool {

namespace {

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
                   variable's present attributes, NV,BS,RT for a new one. NV is required,
                   except for AuditMode and DeployedMode (below).

  --append         append the data to the present value (APPEND_WRITE)

A time-based authenticated update (with TA, e.g. a .auth file made by efitools' sign-efi-sig-list
or sbsigntool's sbvarsign) is checked as firmware checks it: the timestamp, the signature against
PK, KEK or the first signer, the signature lists of key variables. As efi-updatevar -f does:
  nvram set flash.bin db --guid security --file db.auth --attributes NV,BS,RT,TA [--append]
  --guid GUID      the vendor GUID, when VARIABLE is a bare name

AuditMode and DeployedMode (global) are written as firmware callers write them, one byte with
BS,RT (the default for them): the driver's mode machine takes the request, moves the Secure Boot
mode (AuditMode 1: into Audit mode, which deletes PK; DeployedMode 1: from User into Deployed
mode) and keeps the mode in DeploymentModeNv, so the change lasts. Before a write of these or of a
key variable (PK, KEK, db, dbx, ...) the tool starts the Secure Boot modes as a boot does, which
may store DeploymentModeNv and VendorKeysNv when the image lacks them.

A name under the board data GUID (91b89306-5bac-4ae0-aab3-207ec12e989b) that is not one of the
board's protected variables (MFG0, CNFG, CAL0 ... CA13, Col1, Col2, ...) is answered EFI_SUCCESS by
the driver and not stored, as board software expects; the tool says that nothing was stored and
exits with status 1, the image unchanged.
)";

const char kDeleteHelp[] = R"(usage: nvram delete IMAGE VARIABLE [--guid GUID] [layout options]

Deletes a variable through SetVariable (no data, attributes 0) and saves the image.
)";

// Any failed GetVariable, not just EFI_NOT_FOUND, gives nullopt, and Set then treats the variable
// as a new one. The value is read only because the attributes come with it, and is dropped here.
std::optional<UINT32> PresentAttributes(DriverSession &session, const VariableId &id) {
  UINT32 present = 0;
  Bytes current;
  if (session.GetVariable(id, &present, &current) != EFI_SUCCESS) return std::nullopt;
  return present;
}

// AuditMode and DeployedMode: volatile requests that the mode machine turns into a stored mode.
bool IsModeVariable(const VariableId &id) {
  // Both GUID and name must match, and the name is compared case by case: "auditmode", or
  // AuditMode under another GUID, takes the ordinary path with its NV requirement.
  return GuidEqual(&id.guid, &EFI_GLOBAL_VARIABLE) && (id.name == u"AuditMode" || id.name == u"DeployedMode");
}

// Tells whether an EFI_SUCCESS from the driver for this name means nothing. Names under another
// GUID are never dropped; under the board data GUID the answer is true unless the name is in the
// protected list. Set and Delete ask only after the driver has accepted the request, so a real
// refusal is reported as such first.
bool IsDroppedBoardData(const VariableId &id) {
  const EFI_GUID boardData = BOARD_DATA_GUID_INIT;
  if (!GuidEqual(&id.guid, &boardData)) return false;
  const EFI_GUID *guid = nullptr;
  // The index runs until BoardProtectedVariable returns a null name, which is the end of the list.
  // Each entry brings its own GUID, so a protected name counts only when that GUID is the board
  // data one too.
  for (UINTN i = 0; const CHAR16 *name = BoardProtectedVariable(i, &guid); ++i) {
    if (GuidEqual(guid, &boardData) && id.name == name) return false;
  }
  return true;
}

// Checks what the arguments alone can show before OpenImage, so that a usage error costs neither a
// lock nor a driver start. The attributes are then settled from the option, the present variable
// or the default, in that order, and the request is made in the session's flash. The file is
// touched only by Commit at the end; each failure on the way throws past it.
int Set(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram set IMAGE VARIABLE (--file F | --hex H | --string S | --utf16 S)");
  VariableId id = VariableFrom(args, 1);
  Bytes data = DataFrom(args);
  // Stays empty while no --attributes was given, which is how the later steps know that they may
  // fill in a value.
  std::optional<UINT32> attributes;
  if (auto v = args.Value("attributes")) attributes = ParseAttributes(*v);
  const bool append = args.Flag("append");
  // SetVariable takes an empty write without the append bit as a delete. An empty append is let
  // through to the driver.
  if (data.empty() && !append) {
    throw UsageError("empty data would delete the variable; use nvram delete");
  }
  const bool modeVariable = IsModeVariable(id);
  if (modeVariable) {
    // Only the length is checked here; whether the byte is 0 or 1 is left to the driver.
    if (data.size() != 1 || append) throw UsageError(FormatVariableId(id) + " takes one byte, 0 or 1, and no --append");
    // Filled in now so that the fallback to present or default attributes below, which would add
    // NV for a new variable, does not apply.
    if (!attributes) attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  // Catches a bad --attributes before the image is opened. The same check after the session has
  // started covers attributes taken from the present variable.
  if (attributes && !modeVariable) RequireWriteAttributes(*attributes, "set " + FormatVariableId(id));
  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  WriteSession ws(img);
  // The mode machine acts on these requests only from the mode a boot settles on.
  if (modeVariable || IsKeyClass(ClassifyAuthRequest(id.name.c_str(), &id.guid))) ws.Session().StartSecureBoot();
  // Read after the Secure Boot start, which may itself store variables, so the attributes are
  // those the request will meet.
  std::optional<UINT32> present = PresentAttributes(ws.Session(), id);
  // A variable that is not there gets NV, BS and RT: 0x1 + 0x2 + 0x4 = 0x7. With --append the next
  // line makes that 0x47.
  if (!attributes) attributes = present.value_or(kDefaultAttributes);
  if (append) *attributes |= EFI_VARIABLE_APPEND_WRITE;
  if (!modeVariable) RequireWriteAttributes(*attributes, "set " + FormatVariableId(id));
  // Any other authenticated write (a .auth file as sbvarsign writes it for a variable of its own)
  // is checked by the Secure Boot state of the image too.
  if (*attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) ws.Session().StartSecureBoot();
  EFI_STATUS status = ws.Session().SetVariable(id, *attributes, data);
  if (EFI_ERROR(status)) {
    std::string why = modeVariable && status == EFI_WRITE_PROTECTED
                          ? "the Secure Boot mode locks it: AuditMode in Audit and Deployed mode, DeployedMode in "
                            "Setup and Audit mode and, without the key override, in Deployed mode"
                          : ExplainRefusal(ws.Session(), id, *attributes, data.size(), status, present);
    // Fail does not return, so what follows runs only for a request the driver accepted.
    ws.Fail("set " + FormatVariableId(id), status, why);
  }
  // The board's driver takes unlisted names under its board data GUID and keeps nothing of them.
  if (IsDroppedBoardData(id)) {
    // Thrown before Commit, so an --output file is not made either. RequestFailed gives exit
    // status 1 although the driver reported success.
    throw RequestFailed("set " + FormatVariableId(id) +
                        ": nothing was stored: the driver answers EFI_SUCCESS for a name under the board data GUID "
                        "that is not one of its protected board variables and drops the data; the image is unchanged");
  }
  ws.Commit();
  return kExitOk;
}

// Asks the driver directly, without looking first whether the variable exists: a missing one comes
// back as EFI_NOT_FOUND, and Fail adds "(no such variable)" from Hint. The Secure Boot modes are
// not started here.
int Delete(const ParsedArgs &args) {
  args.ExpectPositional(2, 2, "nvram delete IMAGE VARIABLE [--guid GUID]");
  VariableId id = VariableFrom(args, 1);
  OpenedImage img = OpenImage(args, ImageUse::kWrite);
  WriteSession ws(img);
  EFI_STATUS status = ws.Session().SetVariable(id, 0, {});
  if (EFI_ERROR(status)) ws.Fail("delete " + FormatVariableId(id), status);
  if (IsDroppedBoardData(id)) {
    // Without this the command would save and exit with 0 for a delete that removed nothing.
    throw RequestFailed("delete " + FormatVariableId(id) +
                        ": nothing was deleted: the driver answers EFI_SUCCESS for a name under the board data GUID "
                        "that is not one of its protected board variables and leaves the store alone");
  }
  ws.Commit();
  return kExitOk;
}

}  // namespace

// The last field of an option says whether it takes a value: true for those read with Value, false
// for append, which is read with Flag. An option missing from this list cannot reach Set, and
// RunTool adds the layout options.
Command SetCommand() {
  return {"set", "set IMAGE VARIABLE DATA", "create or update a variable; DATA is --file, --hex, --string or --utf16",
          kSetHelp,
          {{"guid", 0, true},
           {"file", 0, true},
           {"hex", 0, true},
           {"string", 0, true},
           {"utf16", 0, true},
           {"attributes", 0, true},
           {"append", 0, false},
           kImageOutputOption},
          Set};
}

Command DeleteCommand() {
  return {"delete", "delete IMAGE VARIABLE", "delete a variable", kDeleteHelp, {{"guid", 0, true}, kImageOutputOption},
          Delete};
}

}  // namespace nvram_tool
