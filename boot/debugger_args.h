#pragma once
#include "efi/efi.h"

// "boot-windbg-args" from NVRAM as NUL-terminated 8-bit text in pool memory, or null
// when the variable is missing or unreadable (which is no failure).
CHAR8 *ReadDebuggerArguments();
