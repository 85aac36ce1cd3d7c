// "testkernel-tpm=pcrs": the kernel reads PCRs 8 and 9 of the SHA-256 bank from the TPM
// itself, over the TIS interface at 0xFED40000 (locality 0), and reports them, so that a
// scenario can check what the loader measured without trusting the firmware's event log.
// Without a TPM it says "tpm absent".
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportTpm(const BootArgs &args);
