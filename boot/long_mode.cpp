/*
 * Asks CPUID for long mode, checking first that the extended feature leaf exists, since the answer
 * for an unsupported leaf means nothing.
 */
#include "boot/long_mode.h"

#include "arch/x86/cpu.h"

namespace {
constexpr UINT32 kExtendedLeafMax = 0x80000000u;
constexpr UINT32 kExtendedFeatures = 0x80000001u;
constexpr UINT32 kLongModeBit = 1u << 29;
}  // namespace

EFI_STATUS CheckLongModeSupport() {
  if (ArchCpuid(kExtendedLeafMax, 0).eax < kExtendedFeatures) return EFI_UNSUPPORTED;
  if (!(ArchCpuid(kExtendedFeatures, 0).edx & kLongModeBit)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
