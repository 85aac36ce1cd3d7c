// "reportwaits": every WaitForEvent of the started image is announced on the debug console
// ("SHIM: waiting for N events") before the firmware waits. A wait is a moment at which
// the image has finished drawing, so the harness can take a screenshot there.
#pragma once
#include "efi/efi.h"

EFI_STATUS ReportWaits();
