/*
 * Publishes the vendor interfaces in a fixed order, each through one helper that first asks
 * whether the firmware has it. A real error ends the run, and what was installed before it stays
 * installed.
 */
#include "platform/install.h"

#include "firmware/firmware_refs.h"
#include "platform/console_control.h"
#include "platform/graphics_information.h"
#include "platform/key_state.h"

EFI_STATUS PlatformInstallInterface(const EFI_GUID &guid, void *interface) {
  void *existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &existing)) && existing) return EFI_ALREADY_STARTED;
  // A null handle makes the firmware create a new one.
  EFI_HANDLE handle = nullptr;
  return gBS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS PlatformInstallInterfaces() {
  using Installer = EFI_STATUS();
  Installer *const installers[] = {InstallPlatformConsoleControl, InstallPlatformKeyState,
                                   InstallPlatformGraphicsInformation};
  for (auto install : installers) {
    const EFI_STATUS status = install();
    if (EFI_ERROR(status) && status != EFI_ALREADY_STARTED) return status;
  }
  return EFI_SUCCESS;
}
