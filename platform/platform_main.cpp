// platform.efi: started by the firmware as \EFI\BOOT\BOOTIA32.EFI on a machine whose
// firmware offers only standard UEFI. It installs the vendor interfaces the loader asks
// for (install.h), then starts the loader. Should the loader return, its status goes
// back to the firmware, which moves on to its next boot option.
#include "console/console.h"
#include "firmware/firmware_refs.h"
#include "platform/install.h"
#include "platform/start_loader.h"

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(imageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  const EFI_HANDLE ownVolume = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle;

  status = PlatformInstallInterfaces();
  if (EFI_ERROR(status)) {
    ConsolePrint("The platform interfaces cannot be installed (status 0x%08X)\n", status);
    return status;
  }
  const EFI_HANDLE loaderVolume = PlatformFindLoaderVolume(ownVolume, kPlatformLoaderPath);
  if (!loaderVolume) {
    ConsolePrint("No volume holds %S\n", kPlatformLoaderPath);
    return EFI_NOT_FOUND;
  }
  // A loader that returns has said why on the console itself.
  return PlatformStartLoader(loaderVolume, kPlatformLoaderPath);
}
