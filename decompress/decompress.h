// The kernel cache's and the boot pictures' decoders and their checksum. Each works only
// on the buffers it is given: no allocation, no firmware calls, no state between calls.
#pragma once
#include "efi/efi.h"

UINT32 ComputeAdler32(const void *data, UINT32 length);

// Both decoders take the same arguments so that a caller can pick one by the container's
// compression tag. The produced length is written only on success; source and destination
// must not overlap.
[[nodiscard]] EFI_STATUS DecompressLzss(const void *source, UINT32 sourceLength, void *destination, UINT32 capacity,
                                        UINT32 *producedLength);
[[nodiscard]] EFI_STATUS DecompressLzvn(const void *source, UINT32 sourceLength, void *destination, UINT32 capacity,
                                        UINT32 *producedLength);
