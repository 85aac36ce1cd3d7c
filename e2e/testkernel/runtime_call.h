// Calls into the firmware's runtime services through the loader's 64-bit tables, in the
// UEFI 64-bit convention, checking on the way back that the callee kept what the
// convention says it keeps.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// What came back changed, as RuntimeCallChecked reports it.
constexpr uint64_t kClobberedRbx = 0x1, kClobberedRbp = 0x2, kClobberedRsi = 0x4, kClobberedRdi = 0x8,
                   kClobberedR12 = 0x10, kClobberedR13 = 0x20, kClobberedR14 = 0x40, kClobberedR15 = 0x80,
                   kInterruptsEnabled = 0x100, kDirectionSet = 0x200, kStackMoved = 0x1000;

extern "C" uint64_t RuntimeCallChecked(uint64_t function, const uint64_t *arguments, uint64_t *clobberedOut);

// The status the service returned. A missing or unmapped entry fails (named by service)
// and returns kNotCalled; so does a call that breaks the convention, after it returned.
constexpr uint64_t kNotCalled = ~0ULL;
uint64_t RuntimeCall(const char *service, uint64_t function, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                     uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0);

template <typename T>
inline uint64_t Arg(T *pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}
