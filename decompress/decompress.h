// The kernel cache's and the boot pictures' decoders and their checksum. Each works only
// on the buffers it is given: no allocation, no firmware calls, no state between calls.
#pragma once
#include "efi/efi.h"

UINT32 ComputeAdler32(const VOID *data, UINT32 length);

// Both decoders take the same arguments so that a caller can pick one by the container's
// compression tag. The produced length is written only on success; source and destination
// must not overlap.
EFI_STATUS DecompressLzss(const VOID *source, UINT32 sourceLength, VOID *destination, UINT32 capacity,
                          UINT32 *producedLength);
EFI_STATUS DecompressLzvn(const VOID *source, UINT32 sourceLength, VOID *destination, UINT32 capacity,
                          UINT32 *producedLength);
