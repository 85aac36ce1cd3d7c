// The kernel command line: options from several sources, the first naming an option wins.
#pragma once
#include "efi/efi.h"

// A new line (pool memory) from the words of the three texts, in this order (any may be
// null), followed by the flags BootMode implies ("-x", "-s", "-v", "srv=1"). A word is
// added, as a blank and the word, only when the line does not name its option yet. Null
// when memory runs out.
CHAR8 *AssembleKernelCommandLine(const CHAR8 *loadOptions, const CHAR8 *bootArgs, const CHAR8 *kernelFlags);
