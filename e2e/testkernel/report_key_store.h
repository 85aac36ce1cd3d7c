// The key store of an unlocked volume, as a hex block ("keystore"), then its records walked
// and checked ("keystore-record ...", "keystore-records count=N"; the passphrase's owner
// against /chosen, "keystore-passphrase owner=..."), or "keystore none".
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportKeyStore(const BootArgs &args);
