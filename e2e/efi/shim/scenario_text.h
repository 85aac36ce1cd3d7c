// \scenario.txt: one directive a line, words split by blanks, '#' starts a comment line.
// The text is cut into lines and words in place.
#pragma once
#include "efi/efi.h"
#include "firmware/guards.h"

// Reads a whole file from the volume on device into a NUL-terminated pool block.
EFI_STATUS ReadVolumeFile(EFI_HANDLE device, const CHAR16 *path, PoolPtr<CHAR8> &contentOut);

struct LineCursor {
  CHAR8 *next;
  UINTN number;  // of the line last returned, from 1
};

// The next line without its end-of-line characters, or null at the end of the text.
CHAR8 *NextLine(LineCursor &cursor);
// The next blank-separated word of *rest (null when none is left); *rest moves past it
// and the one blank after it, so what remains keeps any further blanks as written.
CHAR8 *NextWord(CHAR8 *&rest);
