/*
 * Builds a message in a caller's BOARD_LINE and sends it to the firmware console as one string.
 * LineText and LineHex append through Put, and PrintLine ends the line and empties it for reuse.
 * The shared gConsole decides whether anything is shown.
 */
#include "qemu/board_console.h"

#include "qemu/board_interfaces.h"

namespace {

constinit EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gConsole = nullptr;

void Put(BOARD_LINE *Line, CHAR16 C) {
  // Stops at 157 characters and drops the rest, which keeps three of the 160 places for the CR, LF
  // and NUL that PrintLine adds unchecked.
  if (Line->Length + 3 < sizeof(Line->Text) / sizeof(Line->Text[0])) Line->Text[Line->Length++] = C;
}

}  // namespace

void AttachBoardConsole(EFI_SYSTEM_TABLE *SystemTable) {
  gConsole = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(SystemTable->ConOut);
}

void DetachBoardConsole() { gConsole = nullptr; }

void LineText(BOARD_LINE *Line, const char *Text) {
  while (*Text != '\0') Put(Line, static_cast<CHAR16>(*Text++));
}

void LineHex(BOARD_LINE *Line, UINT64 Value) {
  Put(Line, u'0');
  Put(Line, u'x');
  // Leading zero digits are skipped, but never the last digit: 0 prints as 0x0 and 0x1A0 as 0x1A0.
  int Shift = 60;
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) Shift -= 4;
  for (; Shift >= 0; Shift -= 4) Put(Line, static_cast<CHAR16>(u"0123456789ABCDEF"[(Value >> Shift) & 0xF]));
}

void PrintLine(BOARD_LINE *Line) {
  Line->Text[Line->Length++] = u'\r';
  Line->Text[Line->Length++] = u'\n';
  Line->Text[Line->Length] = 0;
  if (gConsole != nullptr && gConsole->OutputString != nullptr) gConsole->OutputString(gConsole, Line->Text);
  Line->Length = 0;
}
