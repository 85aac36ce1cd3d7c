// The contributions of other subsystems. Where one is not in this build yet, its function
// does what a loader without that subsystem does; the comment names the operation that replaces it.
#include "handoff/boot_args_providers.h"

#include "display/pictures.h"
#include "netboot/netboot.h"

CHAR8 *ChosenNetworkRootMatching(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  return NetworkRootMatching(bootDevicePath);
}

EFI_STATUS ChosenPublishNetworkBootInfo(EFI_HANDLE bootDeviceHandle) {
  return PublishNetworkBootInfo(bootDeviceHandle);
}

// Becomes BuildKeyStore(slot holding 0, size, publish). Only the unlock dialogue marks a
// volume unlocked, so this is not reached before it exists; if it were, the kernel could
// not mount the root without the keys, and the boot ends.
EFI_STATUS BootArgsBuildKeyStore(UINT64 *addressOut, UINT64 *sizeOut) {
  *addressOut = 0;
  *sizeOut = 0;
  return EFI_UNSUPPORTED;
}

EFI_STATUS BootArgsPublishDisplayHandoff(BootArgs *bootArgs) { return PublishDisplayHandoff(bootArgs); }
