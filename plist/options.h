// Options in a boot command line: entries of a name alone or of a name, '=' and a value,
// separated by blanks; a name or a value may be quoted to hold blanks.
#pragma once
#include "efi/efi.h"

// The value of option name (compared without case) in commandLine, not NUL-terminated,
// with its length in *lengthOut; for an option without a value the pointer is just past
// the name and the length 0. Null when the option is absent.
const CHAR8 *FindCommandLineOption(const CHAR8 *commandLine, const CHAR8 *name, UINTN *lengthOut);
// As above, with the configuration dictionary's string of that name as fall-back.
const CHAR8 *GetOptionValue(const CHAR8 *commandLine, const CHAR8 *name, UINTN *lengthOut, bool useConfig);
