// Byte counts in whole firmware pages: the one rounding every allocation, segment and range
// laid out in pages goes through.
#pragma once
#include "efi/efi_types.h"

// The pages that hold bytes, a partial page counting whole; never overflows.
constexpr UINT64 PagesForBytes(UINT64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0); }

// bytes rounded up to a whole page. It wraps to 0 in the last page below 2^64, so callers
// bound the size before rounding it.
constexpr UINT64 PageRoundUp(UINT64 bytes) { return PagesForBytes(bytes) * EFI_PAGE_SIZE; }

static_assert(PagesForBytes(0) == 0 && PagesForBytes(1) == 1 && PagesForBytes(4096) == 1 && PagesForBytes(4097) == 2);
static_assert(PageRoundUp(4095) == 4096 && PageRoundUp(8192) == 8192);
static_assert(PagesForBytes(~0ULL) == 0x10000000000000ULL, "the largest count does not wrap");
