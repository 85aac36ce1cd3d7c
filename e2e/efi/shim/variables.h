// Scenario NVRAM variables:  var GUID NAME ATTRIBUTES KIND VALUE
//   ATTRIBUTES  hexadecimal (7 = non-volatile, boot-service and runtime access)
//   KIND text   the rest of the line as 8-bit bytes, no NUL added
//   KIND utf16  the rest of the line as UTF-16 units, no NUL added
//   KIND hex    the bytes written as pairs of hexadecimal digits
#pragma once
#include "efi/efi.h"

// arguments: the line after "var". Reports what it wrote, or why it could not.
EFI_STATUS SetScenarioVariable(CHAR8 *arguments);

// A GUID in registry form, 8-4-4-4-12 hexadecimal digits.
bool ParseGuid(const CHAR8 *text, EFI_GUID *guid);
