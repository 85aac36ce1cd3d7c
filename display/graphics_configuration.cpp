#include "display/graphics_configuration.h"

#include "display/display_state.h"
#include "display/platform_variable.h"
#include "firmware/firmware_refs.h"

namespace {

GRAPHICS_CONFIGURATION_PROTOCOL *FindGraphicsConfiguration() {
  if (!gDisplay.graphicsConfigurationSought) {
    gDisplay.graphicsConfigurationSought = true;
    VOID *interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&GRAPHICS_CONFIGURATION_PROTOCOL_GUID, nullptr, &interface)))
      gDisplay.graphicsConfiguration = static_cast<GRAPHICS_CONFIGURATION_PROTOCOL *>(interface);
  }
  return gDisplay.graphicsConfiguration;
}

}  // namespace

EFI_STATUS PrepareDisplay(bool first, bool second) {
  EFI_STATUS status = EFI_SUCCESS;
  if (GRAPHICS_CONFIGURATION_PROTOCOL *configuration = FindGraphicsConfiguration()) {
    if (first) status = configuration->Prepare(configuration);
    // The interface is handed its whole argument list even for the plain request, so that
    // it never reads arguments that were not passed.
    if (second)
      status = configuration->Configure(configuration, GRAPHICS_CONFIGURATION_PLAIN, 0, nullptr, nullptr, nullptr);
  }
  if (first && second) (void)ApplyColourTables(0, nullptr, nullptr, nullptr);

  INT32 restoreStatus = 0;
  if (ReadPlatformVariable(u"gfx-saved-config-restore-status", &restoreStatus, sizeof restoreStatus))
    gDisplay.graphicsRestoreStatus = restoreStatus;
  return status;
}

EFI_STATUS ApplyColourTables(UINT32 count, UINT16 *red, UINT16 *green, UINT16 *blue) {
  GRAPHICS_CONFIGURATION_PROTOCOL *configuration = gDisplay.graphicsConfiguration;
  if (!configuration) return EFI_SUCCESS;
  return configuration->Configure(configuration, GRAPHICS_CONFIGURATION_COLOUR_TABLES, count, red, green, blue);
}
