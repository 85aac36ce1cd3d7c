// Loads the loader from the shim's own volume (or the one the scenario names) and starts it as the firmware would,
// with the scenario's load options in its loaded-image record; starts the platform's
// drivers the same way.
#pragma once
#include "efi/efi.h"

struct LoaderRequest {
  const CHAR8 *path;     // on the volume of device
  const CHAR8 *options;  // UTF-8; sent as UTF-16 with a NUL unit; null for none
  EFI_HANDLE device;     // the shim's own volume unless the scenario names another
};

// The loader's own status goes to *loaderStatus; the result says whether it ran at all.
EFI_STATUS StartLoader(const LoaderRequest &request, EFI_STATUS *loaderStatus);

// A driver on the shim's volume (driver PATH), started before the loader; it must stay.
EFI_STATUS StartDriver(EFI_HANDLE device, const CHAR8 *path);
