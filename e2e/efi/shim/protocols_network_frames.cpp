// Watching the network animation from outside the loader: every frame is one picture of
// the spinner's size put on the screen, so the shim counts such pictures at the screen's
// drawing interfaces. When the loader leaves boot services the shim waits a few frame
// periods: a stopped animation draws nothing in that time.
#include "e2e/efi/shim/protocols_network.h"

#include "e2e/qemu_debug_ports.h"
#include "efi/efi_guids.h"
#include "efi/protocols/graphics_output.h"
#include "firmware/firmware_refs.h"
#include "firmware/format.h"
#include "firmware/handle_list.h"
#include "firmware/protocol_lookup.h"

namespace {

constexpr UINTN kMaxScreens = 4;
constexpr UINTN kWaitMicroseconds = 350000;  // three and a half frame periods
// Long enough for the harness, which watches the debug console, to stop the machine and
// take its shot while the frame is still on the screen.
constexpr UINTN kHoldMicroseconds = 3000000;

using BltFunction = decltype(EFI_GRAPHICS_OUTPUT_PROTOCOL::Blt);
using ExitBootServicesFunction = decltype(EFI_BOOT_SERVICES::ExitBootServices);

struct FrameWatch {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *screens[kMaxScreens];
  BltFunction blts[kMaxScreens];
  UINTN screenCount;
  volatile UINT32 frames;
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *lastFrame;  // the pixels of the frame counted last
  ExitBootServicesFunction firmwareExitBootServices;
  bool checked;
  bool holdAsked;
  bool held;
};

constinit FrameWatch gWatch{};

// The spinner's two sizes: 32 and, on a high-density screen, 64 pixels square.
bool IsSpinnerFrame(EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN width, UINTN height) {
  return operation == EfiBltBufferToVideo && width == height && (width == 32 || width == 64);
}

EFI_STATUS EFIAPI CountingBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                              EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY,
                              UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta) {
  for (UINTN i = 0; i < gWatch.screenCount; ++i) {
    if (gWatch.screens[i] != self) continue;
    // The console's screen passes each picture on to the real one, both watched: a frame
    // counts once. Two frames in a row never come from the same pixels.
    if (IsSpinnerFrame(operation, width, height) && buffer != gWatch.lastFrame) {
      gWatch.lastFrame = buffer;
      gWatch.frames = gWatch.frames + 1;
    }
    return gWatch.blts[i](self, buffer, operation, sourceX, sourceY, destinationX, destinationY, width, height, delta);
  }
  return EFI_DEVICE_ERROR;  // not reached: only watched screens carry this function
}

// The memory map the loader took must stay as it is: this line goes to the debug console
// only, never through the console's drawing or a pool allocation.
void ReportQuietly(const CHAR8 *what, UINT32 first, UINT32 second) {
  CHAR8 line[96];
  FormatString(line, sizeof line, "SHIM: animation %a frames=%d then=%d\n", what, first, second);
  DebugConsoleWrite(line);
}

void SetExitBootServicesSlot(ExitBootServicesFunction function) {
  const EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->ExitBootServices = function;
  gBS->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &crc);
  gBS->Hdr.CRC32 = crc;
  gBS->RestoreTPL(old);
}

EFI_STATUS EFIAPI CheckingExitBootServices(EFI_HANDLE image, UINTN mapKey) {
  if (!gWatch.checked) {
    gWatch.checked = true;
    // Timer events reach the animation only below their own priority level.
    const EFI_TPL caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(caller);
    const UINT32 before = gWatch.frames;
    gBS->Stall(kWaitMicroseconds);
    const UINT32 after = gWatch.frames;
    if (caller >= TPL_CALLBACK)
      ReportQuietly("unknown (priority too high)", before, after);
    else
      ReportQuietly(after == before ? "stopped" : "still drawing", before, after);
  }
  return gWatch.firmwareExitBootServices(image, mapKey);
}

}  // namespace

UINT32 AnimationFramesDrawn() { return gWatch.frames; }

void HoldAnimationForAShot() { gWatch.holdAsked = true; }

void HoldAnimationIfAsked(UINT32 framesDuringTheFile) {
  if (!gWatch.holdAsked || gWatch.held || !framesDuringTheFile) return;
  gWatch.held = true;
  // No tick can be half-way through a frame here: the loader called in at a lower
  // priority, and the ticks that come due now wait until the priority is restored.
  const EFI_TPL caller = gBS->RaiseTPL(TPL_NOTIFY);
  CHAR8 line[64];
  FormatString(line, sizeof line, "SHIM: animation held frames=%d\n", gWatch.frames);
  DebugConsoleWrite(line);
  gBS->Stall(kHoldMicroseconds);
  gBS->RestoreTPL(caller);
}

void WatchAnimationFrames() {
  HandleList handles;
  if (!EFI_ERROR(HandleListByProtocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &handles))) {
    for (EFI_HANDLE handle : handles) {
      if (gWatch.screenCount >= kMaxScreens) break;
      EFI_GRAPHICS_OUTPUT_PROTOCOL *screen = nullptr;
      if (EFI_ERROR(ProtocolFromHandle(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &screen))) continue;
      bool seen = false;
      for (UINTN j = 0; j < gWatch.screenCount; ++j) seen = seen || gWatch.screens[j] == screen;
      if (seen || screen->Blt == CountingBlt) continue;
      gWatch.screens[gWatch.screenCount] = screen;
      gWatch.blts[gWatch.screenCount++] = screen->Blt;
      screen->Blt = CountingBlt;
    }
  }
  gWatch.firmwareExitBootServices = gBS->ExitBootServices;
  SetExitBootServicesSlot(CheckingExitBootServices);
}
