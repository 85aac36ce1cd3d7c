// Console control and graphics information (which OVMF lacks) as platform.efi derives them,
// and the vendor graphics configuration. Each reports what the loader asked of it, so
// scenarios can check the display hand-over.
//   protocol consolecontrol          the console starts in text mode; graphics mode only
//                                    with graphics output (or UGA) on the console
//   protocol graphicsconfig          offers the vendor graphics configuration
//   protocol graphicsinfo            describes the frame buffer of a graphics output
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/vendor_graphics.h"
#include "firmware/firmware_refs.h"
#include "platform/console_control.h"
#include "platform/graphics_information.h"

namespace {

// The platform's console control (platform/console_control.h), with each mode change reported.
EFI_STATUS EFIAPI ReportingSetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  EFI_CONSOLE_CONTROL_PROTOCOL *platform = PlatformConsoleControl();
  const EFI_STATUS status = platform->SetMode(platform, mode);
  if (!EFI_ERROR(status)) ShimReport("console mode %a", mode == EfiConsoleControlScreenText ? "text" : "graphics");
  return status;
}

constinit EFI_CONSOLE_CONTROL_PROTOCOL gConsoleControl = {};

// The first, middle and last entry of a colour ramp, enough to tell which tables it came from.
void ReportRamp(const CHAR8 *name, const UINT16 *ramp, UINT32 count) {
  if (!ramp) {
    ShimReport("graphics configuration %a ramp missing", name);
    return;
  }
  ShimReport("graphics configuration %a 0=%d %d=%d %d=%d", name, ramp[0], count / 2, ramp[count / 2], count - 1,
             ramp[count - 1]);
}

EFI_STATUS EFIAPI Configure(GRAPHICS_CONFIGURATION_PROTOCOL *, UINT32 request, UINT32 count, UINT16 *red, UINT16 *green,
                            UINT16 *blue) {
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

// The platform's graphics information (platform/graphics_information.h), each answer reported.
EFI_STATUS EFIAPI ReportingGetInformation(GRAPHICS_INFORMATION_PROTOCOL *, UINT64 *frameBufferBase,
                                          UINT64 *frameBufferSize, UINT32 *bytesPerRow, UINT32 *width, UINT32 *height,
                                          UINT32 *bitsPerPixel) {
  GRAPHICS_INFORMATION_PROTOCOL *platform = PlatformGraphicsInformation();
  const EFI_STATUS status =
      platform->GetInformation(platform, frameBufferBase, frameBufferSize, bytesPerRow, width, height, bitsPerPixel);
  if (!EFI_ERROR(status)) ShimReport("graphics information asked: %dx%d", *width, *height);
  return status;
}

constinit GRAPHICS_INFORMATION_PROTOCOL gGraphicsInformation = {ReportingGetInformation};

}  // namespace

EFI_STATUS InstallGraphicsInformationProtocol(const CHAR8 *) {
  return InstallOnNewHandle(GRAPHICS_INFORMATION_PROTOCOL_GUID, &gGraphicsInformation);
}

EFI_STATUS InstallConsoleControlProtocol(const CHAR8 *) {
  gConsoleControl = *PlatformConsoleControl();
  gConsoleControl.SetMode = ReportingSetMode;
  return InstallOnNewHandle(EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &gConsoleControl);
}

EFI_STATUS InstallGraphicsConfigurationProtocol(const CHAR8 *) {
  return InstallOnNewHandle(GRAPHICS_CONFIGURATION_PROTOCOL_GUID, &gGraphicsConfiguration);
}
