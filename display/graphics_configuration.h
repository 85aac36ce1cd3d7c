// The platform's graphics-configuration interface, which takes part in handing the screen
// over: to another loader, to the login prompt, to a resumed system.
#pragma once
#include "efi/efi.h"

// first and second select the interface's two preparations. Returns the status of the
// last one made (0 when there is no interface or none was asked for) and refreshes
// graphicsRestoreStatus from NVRAM.
[[nodiscard]] EFI_STATUS PrepareDisplay(bool first, bool second);
// Hands colour ramps of count 16-bit entries to the interface that PrepareDisplay found;
// 0 without one.
[[nodiscard]] EFI_STATUS ApplyColourTables(UINT32 count, UINT16 *red, UINT16 *green, UINT16 *blue);
