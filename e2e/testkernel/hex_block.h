// A block of memory in the report, 32 bytes a line:
//   KERNEL: TAG OOOOOOOO: HEX...
//   KERNEL: TAG end length=N crc32=0xCCCCCCCC
// so that the harness can put the bytes back together and tell whether it got them all.
#pragma once
#include "e2e/testkernel/kernel_types.h"

void ReportHexBlock(const char *tag, const void *bytes, size_t length);
