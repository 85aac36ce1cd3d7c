/*
 * Calls the platform's graphics-configuration interface, which is looked up once and kept in
 * gDisplay. PrepareDisplay does the lookup, makes the requested preparations and then refreshes
 * the saved restore status. ApplyColourTables only uses the stored pointer, so before the first
 * PrepareDisplay it does nothing and reports success.
 */
#include "display/graphics_configuration.h"

#include "display/display_state.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/protocol_lookup.h"
#include "firmware/variables.h"

namespace {

GRAPHICS_CONFIGURATION_PROTOCOL *FindGraphicsConfiguration() {
  if (!gDisplay.graphicsConfigurationSought) {
    // Set before the lookup, so a failed search is not repeated either.
    gDisplay.graphicsConfigurationSought = true;
    GRAPHICS_CONFIGURATION_PROTOCOL *configuration = nullptr;
    if (!EFI_ERROR(ProtocolLocate(GRAPHICS_CONFIGURATION_PROTOCOL_GUID, &configuration)))
      gDisplay.graphicsConfiguration = configuration;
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
  // With both preparations, the colour tables are also sent with a count of 0 and no ramps; the
  // result does not affect the returned status.
  if (first && second) ApplyColourTables(0, nullptr, nullptr, nullptr);

  INT32 restoreStatus = 0;
  // A variable that cannot be read keeps the earlier value, -1 at first.
  if (!EFI_ERROR(VariableReadValue(u"gfx-saved-config-restore-status", LOADER_PLATFORM_VARIABLE_GUID, &restoreStatus)))
    gDisplay.graphicsRestoreStatus = restoreStatus;
  return status;
}

EFI_STATUS ApplyColourTables(UINT32 count, UINT16 *red, UINT16 *green, UINT16 *blue) {
  GRAPHICS_CONFIGURATION_PROTOCOL *configuration = gDisplay.graphicsConfiguration;
  if (!configuration) return EFI_SUCCESS;
  return configuration->Configure(configuration, GRAPHICS_CONFIGURATION_COLOUR_TABLES, count, red, green, blue);
}
