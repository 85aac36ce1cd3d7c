/*
 * Keeps the kernel slide as a byte offset, with a mark that tells a drawn value from a given one.
 * SetKernelSlide sets or clears both along with BOOT_MODE_SLIDE. RedrawKernelSlide can later
 * change the offset of a drawn slide, leaving the mark and the mode bit alone.
 */
#include "state/kernel_slide.h"

#include "arch/x86/cpu.h"
#include "state/boot_mode.h"
#include "arch/image_state.h"

namespace {

IMAGE_STATE constinit UINT64 gSlideOffset = 0;
IMAGE_STATE constinit bool gSlideRandom = false;

constexpr UINT32 kRdrandBit = 1u << 30;
constexpr int kRdrandTries = 10;
constexpr UINT32 kSlideStepShift = 21;  // 2 MiB

bool TryRdrand(UINT8 *out) {
  for (int i = 0; i < kRdrandTries; ++i) {
    UINT32 value = 0;
    if (ArchRdrand32(&value) && value != 0) {
      *out = static_cast<UINT8>(value);
      return true;
    }
    ArchPause();
  }
  return false;
}

}  // namespace

UINT8 SlideRandomByte() {
  const bool hasRdrand = (ArchCpuid(1, 0).ecx & kRdrandBit) != 0;
  for (;;) {
    UINT8 byte = 0;
    if (hasRdrand && TryRdrand(&byte)) return byte;
    // Without RDRAND, or when it keeps failing, the counter's low bits vary enough.
    const UINT64 tsc = ArchReadTscFenced();
    byte = static_cast<UINT8>(tsc ^ (tsc >> 8));
    if (byte) return byte;
  }
}

// Value 1 gives 0x200000. Value 128 gives 0x10000000, but on family 6 from model 42 it becomes 257
// and gives 0x20200000.
UINT64 SlideOffset(UINT32 value) {
  UINT64 v = value;
  if (v >= 128) {
    const UINT32 eax = ArchCpuid(1, 0).eax;
    const UINT32 family = (eax >> 8) & 0xF;
    // The extended model is the high hex digit: 2 and 10 make 42.
    const UINT32 model = ((eax >> 4) & 0xF) + ((eax >> 16) & 0xF) * 16;
    if (family == 6 && model >= 42) v += 129;
  }
  return v << kSlideStepShift;
}

void SetKernelSlide(bool enable, UINT32 value) {
  if (!enable) {
    BootModeUpdate(0, BOOT_MODE_SLIDE);
    gSlideOffset = 0;
    gSlideRandom = false;
    return;
  }
  // Noted before value is overwritten, or a drawn slide would pass for a given one.
  gSlideRandom = value == 0;
  if (value == 0) value = SlideRandomByte();
  BootModeUpdate(BOOT_MODE_SLIDE, 0);
  gSlideOffset = SlideOffset(value);
}

UINT64 GetSlideOffset() { return gSlideOffset; }

bool KernelSlideIsRandom() { return gSlideRandom && gSlideOffset != 0; }

void RedrawKernelSlide(UINT32 value) {
  // A slide the user gave is never replaced.
  if (!gSlideRandom || value == 0) return;
  gSlideOffset = SlideOffset(value);
}
