// The symbols clang emits calls to for the IA32 Windows-style target. Division helpers
// take their operands on the stack, pop them (stdcall) and return in EDX:EAX; the shift
// helpers take EDX:EAX and CL. The names are given verbatim to bypass decoration.
#include "firmware/compiler_helpers.h"

#define STDCALL __attribute__((stdcall))

extern "C" {

void *memcpy(void *dst, const void *src, UINTN n) { return HelperMemcpy(dst, src, n); }
void *memmove(void *dst, const void *src, UINTN n) { return HelperMemmove(dst, src, n); }
void *memset(void *dst, int value, UINTN n) { return HelperMemset(dst, value, n); }
int memcmp(const void *a, const void *b, UINTN n) { return HelperMemcmp(a, b, n); }

STDCALL unsigned long long AullDiv(unsigned long long a, unsigned long long b) __asm__("__aulldiv");
STDCALL unsigned long long AullDiv(unsigned long long a, unsigned long long b) {
  return HelperUDivMod64(a, b, nullptr);
}

STDCALL unsigned long long AullRem(unsigned long long a, unsigned long long b) __asm__("__aullrem");
STDCALL unsigned long long AullRem(unsigned long long a, unsigned long long b) {
  unsigned long long r = 0;
  HelperUDivMod64(a, b, &r);
  return r;
}

STDCALL long long AllDiv(long long a, long long b) __asm__("__alldiv");
STDCALL long long AllDiv(long long a, long long b) { return HelperSDiv64(a, b); }

STDCALL long long AllRem(long long a, long long b) __asm__("__allrem");
STDCALL long long AllRem(long long a, long long b) { return HelperSRem64(a, b); }

__attribute__((naked)) void AllShl() __asm__("__allshl");
__attribute__((naked)) void AllShl() { __asm__ volatile("jmp _HelperAllShl"); }
__attribute__((naked)) void AllShr() __asm__("__allshr");
__attribute__((naked)) void AllShr() { __asm__ volatile("jmp _HelperAllShr"); }
__attribute__((naked)) void AullShr() __asm__("__aullshr");
__attribute__((naked)) void AullShr() { __asm__ volatile("jmp _HelperAullShr"); }

// The linker wants this marker when any floating-point type is seen; the loader uses none.
int _fltused = 0;
}
