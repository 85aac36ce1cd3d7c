// Console control (which OVMF lacks) and the vendor graphics configuration. Both report
// what the loader asked of them, so scenarios can check the display hand-over.
//   protocol consolecontrol          the console starts in text mode
//   protocol graphicsconfig          offers the vendor graphics configuration
//   protocol graphicsinfo            describes the frame buffer of the console's graphics output
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/vendor_graphics.h"
#include "firmware/firmware_refs.h"

namespace {

constinit EFI_CONSOLE_CONTROL_SCREEN_MODE gScreenMode = EfiConsoleControlScreenText;

EFI_STATUS EFIAPI GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                          BOOLEAN *graphicsExists, BOOLEAN *stdInLocked) {
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = gScreenMode;
  if (graphicsExists) *graphicsExists = 1;
  if (stdInLocked) *stdInLocked = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  gScreenMode = mode;
  ShimReport("console mode %a", mode == EfiConsoleControlScreenText ? "text" : "graphics");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

constinit EFI_CONSOLE_CONTROL_PROTOCOL gConsoleControl = {GetMode, SetMode, LockStdIn};

// The first, middle and last entry of a colour ramp, enough to tell which tables it came from.
VOID ReportRamp(const CHAR8 *name, const UINT16 *ramp, UINT32 count) {
  if (!ramp) {
    ShimReport("graphics configuration %a ramp missing", name);
    return;
  }
  ShimReport("graphics configuration %a 0=%d %d=%d %d=%d", name, ramp[0], count / 2, ramp[count / 2], count - 1,
             ramp[count - 1]);
}

EFI_STATUS EFIAPI Configure(GRAPHICS_CONFIGURATION_PROTOCOL *, UINT32 request, UINT32 count, UINT16 *red,
                            UINT16 *green, UINT16 *blue) {
  ShimReport("graphics configuration request %d, %d entries", request, count);
  if (count) {
    ReportRamp("red", red, count);
    ReportRamp("green", green, count);
    ReportRamp("blue", blue, count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Prepare(GRAPHICS_CONFIGURATION_PROTOCOL *) {
  ShimReport("graphics configuration prepared");
  return EFI_SUCCESS;
}

constinit GRAPHICS_CONFIGURATION_PROTOCOL gGraphicsConfiguration = {{}, Configure, {}, Prepare};

// Answers from the firmware's own graphics output, as a platform that offers both would.
EFI_STATUS EFIAPI GetInformation(GRAPHICS_INFORMATION_PROTOCOL *, UINT64 *frameBufferBase, UINT64 *frameBufferSize,
                                 UINT32 *bytesPerRow, UINT32 *width, UINT32 *height, UINT32 *bitsPerPixel) {
  if (!frameBufferBase || !frameBufferSize || !bytesPerRow || !width || !height || !bitsPerPixel)
    return EFI_INVALID_PARAMETER;
  VOID *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface)) ||
      !interface)
    return EFI_NOT_FOUND;
  const auto *mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface)->Mode;
  if (!mode || !mode->Info || !mode->FrameBufferBase) return EFI_NOT_FOUND;
  *frameBufferBase = mode->FrameBufferBase;
  *frameBufferSize = mode->FrameBufferSize;
  *width = mode->Info->HorizontalResolution;
  *height = mode->Info->VerticalResolution;
  *bitsPerPixel = 32;
  *bytesPerRow = mode->Info->PixelsPerScanLine * 4;
  ShimReport("graphics information asked: %dx%d", *width, *height);
  return EFI_SUCCESS;
}

constinit GRAPHICS_INFORMATION_PROTOCOL gGraphicsInformation = {GetInformation};

}  // namespace

EFI_STATUS InstallGraphicsInformationProtocol(const CHAR8 *) {
  return InstallOnNewHandle(GRAPHICS_INFORMATION_PROTOCOL_GUID, &gGraphicsInformation);
}

EFI_STATUS InstallConsoleControlProtocol(const CHAR8 *) {
  return InstallOnNewHandle(EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &gConsoleControl);
}

EFI_STATUS InstallGraphicsConfigurationProtocol(const CHAR8 *) {
  return InstallOnNewHandle(GRAPHICS_CONFIGURATION_PROTOCOL_GUID, &gGraphicsConfiguration);
}
