// Scenario NVRAM variables. Each setter takes the line after its directive's word and
// reports what it wrote, or why it could not.
#pragma once
#include "efi/efi.h"

// var GUID NAME ATTRIBUTES KIND VALUE
//   ATTRIBUTES  hexadecimal (7 = non-volatile, boot-service and runtime access)
//   KIND text   the rest of the line as 8-bit bytes, no NUL added
//   KIND utf16  the rest of the line as UTF-16 units, no NUL added
//   KIND hex    the bytes written as pairs of hexadecimal digits
EFI_STATUS SetScenarioVariable(CHAR8 *arguments);

// "boot-image", which the kernel leaves when it hibernates, names a partition the shim
// finds only at run time:
//   bootimage PARTITION-GUID TEXT   the partition with that GPT unique GUID, then a
//                                   file-path node holding TEXT ("offset[:volume UUID]")
EFI_STATUS SetBootImageVariable(CHAR8 *arguments);

// The loader's panic log as a machine that panicked a few times would have left it:
//   paniclog AGE1 ... AGE5   "DEVU,PanicInfoLog" with five report times, each AGE seconds
//                            before the firmware's clock now (the last one the newest)
// Its times come from the firmware's own clock, so the loader measures them against the
// same clock it reads.
EFI_STATUS SetPanicLogVariable(CHAR8 *arguments);

// A GUID in registry form, 8-4-4-4-12 hexadecimal digits.
bool ParseGuid(const CHAR8 *text, EFI_GUID *guid);
