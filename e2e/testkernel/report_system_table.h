// The 64-bit system table the record names, its runtime-services table and its
// configuration entries: signatures, header checksums, the addresses of the services.
#pragma once
#include "e2e/testkernel/boot_args.h"
#include "e2e/testkernel/efi64.h"

// The runtime-services table to call through, or null when it is not usable.
const EfiRuntimeServices64 *ReportSystemTable(const BootArgs &args);
