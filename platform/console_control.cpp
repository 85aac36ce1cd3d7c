/*
 * Answers console-control calls from one remembered mode: SetMode stores it, GetMode reports it,
 * and neither touches the display itself. Graphics support is looked up afresh whenever a call
 * needs it, so a change on the console-output handle shows at the next call. Installing puts the
 * mode back to text before the interface is published.
 */
#include "platform/console_control.h"

#include "efi/protocols/graphics_output.h"
#include "firmware/firmware_refs.h"
#include "platform/install.h"

namespace {

constinit EFI_CONSOLE_CONTROL_SCREEN_MODE gScreenMode = EfiConsoleControlScreenText;

bool ConsoleHasGraphics() {
  const EFI_GUID *const kinds[] = {&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &EFI_UGA_DRAW_PROTOCOL_GUID};
  for (const EFI_GUID *kind : kinds) {
    void *interface = nullptr;
    // Success with a null interface counts as absent, like an error.
    if (gST->ConsoleOutHandle && !EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, kind, &interface)) && interface)
      return true;
  }
  return false;
}

EFI_STATUS EFIAPI GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                          BOOLEAN *graphicsExists, BOOLEAN *stdInLocked) {
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = gScreenMode;
  // The mode pointer is required; the other two results may be null.
  if (graphicsExists) *graphicsExists = ConsoleHasGraphics();
  if (stdInLocked) *stdInLocked = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  // A refused request leaves gScreenMode alone, so GetMode keeps reporting the last accepted mode.
  if (mode == EfiConsoleControlScreenGraphics && !ConsoleHasGraphics()) return EFI_UNSUPPORTED;
  gScreenMode = mode;
  return EFI_SUCCESS;
}

// Locking the console input behind a password is a firmware feature standard UEFI has no
// form of; the loader never asks for it.
EFI_STATUS EFIAPI LockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

constinit EFI_CONSOLE_CONTROL_PROTOCOL gConsoleControl = {GetMode, SetMode, LockStdIn};

}  // namespace

EFI_CONSOLE_CONTROL_PROTOCOL *PlatformConsoleControl() { return &gConsoleControl; }

EFI_STATUS InstallPlatformConsoleControl() {
  gScreenMode = EfiConsoleControlScreenText;
  return PlatformInstallInterface(EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &gConsoleControl);
}
