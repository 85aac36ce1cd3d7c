/*
 * Holds the flag word the boot stages share, tested and changed by bit masks.
 */
#include "state/boot_mode.h"

#include "arch/image_state.h"

namespace {
IMAGE_STATE constinit UINT32 gBootMode = 0;
}

UINT32 BootModeTest(UINT32 mask) { return gBootMode & mask; }

UINT32 BootModeUpdate(UINT32 setBits, UINT32 clearBits) {
  gBootMode |= setBits;
  const UINT32 afterSet = gBootMode;
  // Clearing comes last, so a bit in both masks ends up clear.
  gBootMode &= ~clearBits;
  return afterSet;
}
