// "testkernel-segment-crc32=NAME" asks for the CRC-32 of the bytes the loader placed for the
// kernel's own segment NAME, found through the Mach-O header at the bottom of __TEXT. The
// scenario compares it with the checksum of the file the segment was made from, so a cache
// that unpacks or places a large segment wrongly shows as a different value.
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportSegmentCrc(const BootArgs &args);
