// Variable names are UCS-2 at the firmware boundary; the kernel's own are ASCII.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// Widens text into out (capacity code units, the last one kept for the terminating 0).
void AsciiToUcs2(const char *text, uint16_t *out, size_t capacity);
bool Ucs2Equal(const uint16_t *a, const uint16_t *b, size_t limit);
