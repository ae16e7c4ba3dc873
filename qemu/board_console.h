// Boot-time messages of the board layer on the firmware's console (the UEFI shell's screen and
// serial line). Nothing is printed after ExitBootServices.
#pragma once

#include "platform/uefi_tables.h"

// Remembers the console of SystemTable; until then, and once the boot services end, printing
// does nothing.
void AttachBoardConsole(EFI_SYSTEM_TABLE *SystemTable);
void DetachBoardConsole();

// A line assembled from pieces, printed with a CR LF at the end.
struct BOARD_LINE {
  CHAR16 Text[160];
  UINT32 Length;
};
void LineText(BOARD_LINE *Line, const char *Text);
void LineHex(BOARD_LINE *Line, UINT64 Value);
void PrintLine(BOARD_LINE *Line);
