#include "display/console_mode.h"

#include "display/display_state.h"
#include "display/platform_variable.h"
#include "firmware/firmware_refs.h"

EFI_STATUS ConsoleInitialize() {
  UINT32 background = 0;
  if (ReadPlatformVariable(u"BackgroundClear", &background, sizeof background)) gDisplay.backgroundColour = background;

  VOID *interface = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto *control = static_cast<EFI_CONSOLE_CONTROL_PROTOCOL *>(interface);
  gDisplay.consoleControl = control;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  status = control->GetMode(control, &mode, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  gDisplay.consoleMode = mode;

  UINT8 scale = 0;
  if (ReadPlatformVariable(u"UIScale", &scale, sizeof scale)) gDisplay.highDensity = scale >= 2;
  return EFI_SUCCESS;
}

EFI_STATUS SetConsoleMode(bool textMode, bool force) {
  const UINT32 wanted = textMode ? kConsoleModeText : kConsoleModeGraphics;
  if (!force && gDisplay.consoleMode == wanted) return EFI_SUCCESS;
  EFI_CONSOLE_CONTROL_PROTOCOL *control = gDisplay.consoleControl;
  if (!control) return EFI_NOT_READY;  // ConsoleInitialize has not found it
  const EFI_STATUS status = control->SetMode(control, static_cast<EFI_CONSOLE_CONTROL_SCREEN_MODE>(wanted));
  if (EFI_ERROR(status)) return status;
  gDisplay.consoleMode = wanted;
  return EFI_SUCCESS;
}
