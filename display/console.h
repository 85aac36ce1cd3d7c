// Console text output. Every message of the loader goes through ConsolePrint.
#pragma once
#include "firmware/format.h"

UINTN ConsolePrint(const CHAR8 *format, ...);
UINTN ConsolePrintV(const CHAR8 *format, FormatArgs args);
