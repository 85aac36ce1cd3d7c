#include "display/display_state.h"

#include "arch/image_state.h"

IMAGE_STATE constinit DisplayState gDisplay{};

bool FrameBufferDirectlyDrawable() {
  constexpr UINT64 kReachable = 1ull << 32;
  const DisplayState &d = gDisplay;
  if (!d.frameBufferBase || d.frameBufferBase >= kReachable) return false;
  // Some firmware reports no size; the rows are what is drawn then.
  const UINT64 extent = d.frameBufferSize ? d.frameBufferSize : static_cast<UINT64>(d.bytesPerRow) * d.height;
  return extent <= kReachable - d.frameBufferBase;
}
