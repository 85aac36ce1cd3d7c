/*
 * Supplies 64-bit division and shifts, and the memory block operations, for 32-bit x86 code.
 * Signed division and remainder strip the signs, run the unsigned core and put the sign back.
 * HelperMemmove hands over to HelperMemcpy whenever a forward copy cannot overwrite source bytes
 * still to be read. The shifts keep to registers and end in their own ret, so a plain jump can
 * enter them.
 */
#include "firmware/compiler_helpers.h"

extern "C" {

unsigned long long HelperUDivMod64(unsigned long long dividend, unsigned long long divisor,
                                   unsigned long long *remainder) {
  if (divisor == 0) {
    if (remainder) *remainder = dividend;
    return ~0ULL;
  }
  // Both halves fit a 32-bit division: the processor does it in one instruction.
  if ((dividend >> 32) == 0 && (divisor >> 32) == 0) {
    const UINT32 a = static_cast<UINT32>(dividend), b = static_cast<UINT32>(divisor);
    if (remainder) *remainder = a % b;
    return a / b;
  }
  unsigned long long quotient = 0, rest = 0;
  // Long division in base 2, since a 64-bit / here would call back into this function. Each step
  // starts with rest below divisor, so one subtraction is enough. For 0x100000000 / 3, rest is 1
  // after bit 32, 2 after bit 31 and 4 at bit 30, where 3 comes off and quotient bit 30 is set.
  for (int bit = 63; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= 1ULL << bit;
    }
  }
  if (remainder) *remainder = rest;
  return quotient;
}

// Negating as unsigned keeps the most negative value defined: it becomes 0x8000000000000000.
static unsigned long long Magnitude(long long v) { return v < 0 ? 0 - static_cast<unsigned long long>(v) : v; }

// Rounds toward zero: -7 / 2 divides 7 by 2 and negates the 3.
long long HelperSDiv64(long long dividend, long long divisor) {
  unsigned long long q = HelperUDivMod64(Magnitude(dividend), Magnitude(divisor), nullptr);
  return static_cast<long long>((dividend < 0) != (divisor < 0) ? 0 - q : q);
}

// The sign follows the dividend alone: -7 % 2 is -1 and 7 % -2 is 1.
long long HelperSRem64(long long dividend, long long divisor) {
  unsigned long long r = 0;
  HelperUDivMod64(Magnitude(dividend), Magnitude(divisor), &r);
  return static_cast<long long>(dividend < 0 ? 0 - r : r);
}

// String instructions keep the compiler from turning these loops back into calls of themselves.
void *HelperMemcpy(void *dst, const void *src, UINTN n) {
  void *d = dst;
  __asm__ volatile("cld; rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory", "cc");
  return dst;
}

void *HelperMemmove(void *dst, const void *src, UINTN n) {
  auto *d = static_cast<UINT8 *>(dst);
  const auto *s = static_cast<const UINT8 *>(src);
  // A zero n always leaves here, so the n - 1 below cannot wrap.
  if (d <= s || d >= s + n) return HelperMemcpy(dst, src, n);
  // Overlap with the destination above the source: copy backwards.
  void *dEnd = d + n - 1;
  const void *sEnd = s + n - 1;
  // The direction flag must be clear again on return, as compiled code expects.
  __asm__ volatile("std; rep movsb; cld" : "+D"(dEnd), "+S"(sEnd), "+c"(n) : : "memory", "cc");
  return dst;
}

void *HelperMemset(void *dst, int value, UINTN n) {
  void *d = dst;
  __asm__ volatile("cld; rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory", "cc");
  return dst;
}

// The volatile reads keep the loop from being compiled into a memcmp call, which would recurse.
// Bytes compare unsigned, so 0x80 ranks above 0x7F.
int HelperMemcmp(const void *a, const void *b, UINTN n) {
  const auto *x = static_cast<const volatile UINT8 *>(a);
  const auto *y = static_cast<const volatile UINT8 *>(b);
  for (UINTN i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Counts of 64 or more leave 0 (or the sign) like a full-width shift would.
__attribute__((naked)) void HelperAllShl() {
  // shldl must run first, because it takes its incoming bits from the unshifted EAX. A count of 40
  // goes to label 1, which moves EAX to EDX and shifts it by 8.
  __asm__ volatile(
      "cmpb $64, %cl\n\t"
      "jae 2f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 1f\n\t"
      "shldl %cl, %eax, %edx\n\t"
      "shll %cl, %eax\n\t"
      "ret\n"
      "1:\n\t"
      "movl %eax, %edx\n\t"
      "xorl %eax, %eax\n\t"
      "andb $31, %cl\n\t"
      "shll %cl, %edx\n\t"
      "ret\n"
      "2:\n\t"
      "xorl %eax, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "ret");
}

// From 32 up, EAX takes the high half before EDX is reduced to copies of the sign bit.
__attribute__((naked)) void HelperAllShr() {
  __asm__ volatile(
      "cmpb $64, %cl\n\t"
      "jae 2f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 1f\n\t"
      "shrdl %cl, %edx, %eax\n\t"
      "sarl %cl, %edx\n\t"
      "ret\n"
      "1:\n\t"
      "movl %edx, %eax\n\t"
      "sarl $31, %edx\n\t"
      "andb $31, %cl\n\t"
      "sarl %cl, %eax\n\t"
      "ret\n"
      "2:\n\t"
      "sarl $31, %edx\n\t"
      "movl %edx, %eax\n\t"
      "ret");
}

// Same paths as HelperAllShr, but zeros fill the vacated bits.
__attribute__((naked)) void HelperAullShr() {
  __asm__ volatile(
      "cmpb $64, %cl\n\t"
      "jae 2f\n\t"
      "cmpb $32, %cl\n\t"
      "jae 1f\n\t"
      "shrdl %cl, %edx, %eax\n\t"
      "shrl %cl, %edx\n\t"
      "ret\n"
      "1:\n\t"
      "movl %edx, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "andb $31, %cl\n\t"
      "shrl %cl, %eax\n\t"
      "ret\n"
      "2:\n\t"
      "xorl %eax, %eax\n\t"
      "xorl %edx, %edx\n\t"
      "ret");
}

}  // extern "C"
