// The contributions of other subsystems, each through one function, so that the record's
// code does not depend on how they are built.
#include "handoff/boot_args_providers.h"

#include "display/pictures.h"
#include "netboot/netboot.h"
#include "unlock/key_store.h"
#include "unlock/unlock_state.h"

CHAR8 *ChosenNetworkRootMatching(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  return NetworkRootMatching(bootDevicePath);
}

EFI_STATUS ChosenPublishNetworkBootInfo(EFI_HANDLE bootDeviceHandle) {
  return PublishNetworkBootInfo(bootDeviceHandle);
}

EFI_STATUS BootArgsBuildKeyStore(UINT64 *addressOut, UINT64 *sizeOut) {
  *addressOut = 0;  // the store gets a kernel block of its own
  const EFI_STATUS status = BuildKeyStore(addressOut, sizeOut, true);
  // The kernel's copy is the only one needed from here on.
  UnlockStateForgetKeys();
  return status;
}

EFI_STATUS BootArgsPublishDisplayHandoff(BootArgs *bootArgs) { return PublishDisplayHandoff(bootArgs); }
