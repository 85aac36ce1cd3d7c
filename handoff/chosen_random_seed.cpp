// The kernel's first entropy: time-stamp counter bytes taken at moments spaced by the
// power-management timer, so that each byte waits a varying number of timer ticks.
#include "arch/x86/cpu.h"
#include "arch/x86/port_io.h"
#include "handoff/chosen.h"

namespace {

constexpr UINT16 kPmTimerPort = 0x408;
constexpr UINT32 kSpacingMask = 0x2F;  // 0 to 47 ticks between two bytes

}  // namespace

void GatherRandomSeed(UINT8 seed[kRandomSeedSize]) {
  UINT32 sum = 0;
  UINT32 threshold = 0;
  for (UINTN i = 0; i < kRandomSeedSize;) {
    const UINT32 timer = ArchReadPort16(kPmTimerPort);
    if (timer < threshold) continue;
    const UINT64 tsc = ArchReadTsc();
    seed[i++] = static_cast<UINT8>(tsc ^ (tsc >> 8) ^ (tsc >> 10));
    sum = (sum & kSpacingMask) + timer;
    threshold = sum & 0xFFFF;
  }
}
