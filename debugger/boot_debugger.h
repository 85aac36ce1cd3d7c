// The boot debugger: a KD target inside the loader, started from "boot-windbg-args".
#pragma once
#include "efi/efi.h"

// Starts the transport the options name ("/debug=1394" before "/debug=usb"), hooks the
// trap vectors, announces the debugger and reports the loader's image. Without options or
// without a "/debug=" option the debugger stays off and this succeeds.
[[nodiscard]] EFI_STATUS BootDebuggerStart(const CHAR8 *options);
// Reports the image unloaded, puts every breakpoint's byte back and releases the
// transport and the vectors. Called immediately before control passes to the kernel.
void BootDebuggerStop();
// Formats the text (the loader's formatter) and sends it to the host as KD debug output.
// Returns the length printed; 0 while the debugger is off.
UINTN BootDebuggerPrint(const CHAR8 *format, ...);
bool BootDebuggerActive();
