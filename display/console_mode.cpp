/*
 * Reads the console's mode from the firmware into gDisplay and changes it on request.
 * ConsoleInitialize has to find the console-control interface first, because SetConsoleMode uses
 * the stored pointer. The background colour and the scale come from firmware variables, and one
 * that cannot be read leaves its field as it was.
 */
#include "display/console_mode.h"

#include "display/display_state.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/protocol_lookup.h"
#include "firmware/variables.h"

EFI_STATUS ConsoleInitialize() {
  UINT32 background = 0;
  if (!EFI_ERROR(VariableReadValue(u"BackgroundClear", LOADER_PLATFORM_VARIABLE_GUID, &background)))
    gDisplay.backgroundColour = background;

  EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
  EFI_STATUS status = ProtocolLocate(EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &control);
  if (EFI_ERROR(status)) return status;
  // Stored before the mode is asked for, so SetConsoleMode has its interface even when GetMode
  // fails.
  gDisplay.consoleControl = control;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode = EfiConsoleControlScreenText;
  status = control->GetMode(control, &mode, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  gDisplay.consoleMode = mode;

  UINT8 scale = 0;
  if (!EFI_ERROR(VariableReadValue(u"UIScale", LOADER_PLATFORM_VARIABLE_GUID, &scale)))
    gDisplay.highDensity = scale >= 2;
  return EFI_SUCCESS;
}

EFI_STATUS SetConsoleMode(bool textMode, bool force) {
  const UINT32 wanted = textMode ? kConsoleModeText : kConsoleModeGraphics;
  if (!force && gDisplay.consoleMode == wanted) return EFI_SUCCESS;
  EFI_CONSOLE_CONTROL_PROTOCOL *control = gDisplay.consoleControl;
  if (!control) return EFI_NOT_READY;  // ConsoleInitialize has not found it
  const EFI_STATUS status = control->SetMode(control, static_cast<EFI_CONSOLE_CONTROL_SCREEN_MODE>(wanted));
  if (EFI_ERROR(status)) return status;
  // Recorded only on success, so a refused change reaches the firmware again when it is next
  // requested.
  gDisplay.consoleMode = wanted;
  return EFI_SUCCESS;
}
