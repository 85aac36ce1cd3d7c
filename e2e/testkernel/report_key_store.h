// The key store of an unlocked volume, as a hex block ("keystore"), or "keystore none".
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportKeyStore(const BootArgs &args);
