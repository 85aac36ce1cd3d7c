#include "display/builtin_pictures.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/pictures.h"
#include "firmware/firmware_refs.h"
#include "arch/image_state.h"
#include "firmware/memory.h"

namespace {

constexpr UINT64 kFramePeriod = 1000000;  // 100 ms in 100 ns units

struct BootAnimation {
  UINT32 *frames;  // frameCount frames of size x size pixels; kept once decoded
  UINT32 size;
  UINT32 verticalOffset;  // below the screen's centre line
  UINT32 frameCount;
  UINT32 nextFrame;
  EFI_EVENT event;  // null when not running
};

IMAGE_STATE constinit BootAnimation gAnimation{};

// Runs in the firmware's timer notification: touches only the animation and the screen.
// A non-null context clears the square instead of drawing.
void EFIAPI AnimationTick(EFI_EVENT, void *context) {
  BootAnimation &a = gAnimation;
  const UINTN x = (gDisplay.width - a.size) / 2;
  const UINTN y = (gDisplay.height - a.size) / 2 + a.verticalOffset;
  if (context) {
    (void)FillRectangle(x, y, a.size, a.size, gDisplay.backgroundColour);
    return;
  }
  (void)BlitToScreen(x, y, a.size, a.size, a.frames + static_cast<UINTN>(a.nextFrame) * a.size * a.size);
  a.nextFrame = (a.nextFrame + 1) % a.frameCount;
}

}  // namespace

EFI_STATUS StartBootAnimation() {
  BootAnimation &a = gAnimation;
  if (a.event) return EFI_SUCCESS;
  const BuiltInPicture &picture = BuiltInSpinner(gDisplay.highDensity);
  if (a.frames && a.size != picture.width) {
    PoolFree(a.frames);
    a.frames = nullptr;
  }
  if (!a.frames) {
    EFI_STATUS status = DecodeBuiltInPicture(picture, &a.frames);
    if (EFI_ERROR(status)) return status;
  }
  a.size = picture.width;
  a.verticalOffset = gDisplay.highDensity ? 400 : 200;
  a.frameCount = picture.frames;
  a.nextFrame = 0;
  AnimationTick(nullptr, nullptr);

  EFI_EVENT event = nullptr;
  EFI_STATUS status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AnimationTick, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  status = gBS->SetTimer(event, TimerPeriodic, kFramePeriod);
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(event);
    return status;
  }
  a.event = event;
  return EFI_SUCCESS;
}

EFI_STATUS StopBootAnimation() {
  BootAnimation &a = gAnimation;
  if (!a.event) return EFI_SUCCESS;
  // Closed first, so no tick can draw over the cleared square.
  gBS->CloseEvent(a.event);
  a.event = nullptr;
  static constexpr UINT8 kClear = 1;
  AnimationTick(nullptr, const_cast<UINT8 *>(&kClear));
  return EFI_SUCCESS;
}
