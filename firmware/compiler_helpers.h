// The compiler runtime the 32-bit target needs, written here because the image links
// against nothing. The cores are plain functions so the host tests can reach them; the
// symbols the compiler calls (memcpy, _aulldiv, ...) are defined on the target only.
#pragma once
#include "efi/efi_types.h"

extern "C" {
// Unsigned 64-bit division by shift and subtract; a zero divisor gives quotient and
// remainder of all ones and the dividend (the hardware would trap; we never divide by 0).
unsigned long long HelperUDivMod64(unsigned long long dividend, unsigned long long divisor,
                                   unsigned long long *remainder);
long long HelperSDiv64(long long dividend, long long divisor);
long long HelperSRem64(long long dividend, long long divisor);

void *HelperMemcpy(void *dst, const void *src, UINTN n);
void *HelperMemmove(void *dst, const void *src, UINTN n);
void *HelperMemset(void *dst, int value, UINTN n);
int HelperMemcmp(const void *a, const void *b, UINTN n);

// Register-convention shifts (value in EDX:EAX, count in CL, result in EDX:EAX).
void HelperAllShl();
void HelperAllShr();
void HelperAullShr();
}
