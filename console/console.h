// Console text output. Every message of the loader goes through ConsolePrint: formatted
// with the loader's formatter (at most 1023 characters), a line feed written as CR LF and
// a tab as four spaces. Silent without a console.
#pragma once
#include "firmware/format.h"

// Returns the number of characters formatted.
UINTN ConsolePrint(const CHAR8 *format, ...);
UINTN ConsolePrintV(const CHAR8 *format, FormatArgs args);
