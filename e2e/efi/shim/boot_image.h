// "boot-image", which the kernel leaves when it hibernates, names a partition the shim
// finds only at run time:
//   bootimage PARTITION-GUID TEXT   the partition with that GPT unique GUID, then a
//                                   file-path node holding TEXT ("offset[:volume UUID]")
#pragma once
#include "efi/efi.h"

// arguments: the line after "bootimage". Reports what it wrote, or why it could not.
EFI_STATUS SetBootImageVariable(CHAR8 *arguments);
