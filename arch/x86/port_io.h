// Reads of processor I/O ports. The host build gets them from the simulated firmware's
// port model.
#pragma once
#include "efi/efi_types.h"

UINT16 ArchReadPort16(UINT16 port);
