// The boot's entry into the unlock: only a boot partition with a partition before it can
// belong to an encrypted root, and only a loadable wipe-key file leads to the dialogue.
#include "state/boot_mode.h"
#include "display/graphics_configuration.h"
#include "firmware/device_path.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

// The physical volume of an encrypted root: the partition just before the boot partition.
EFI_HANDLE FindPhysicalVolume(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  const INT32 bootPartition = GetGptPartitionNumber(bootDevicePath);
  // Partitions are numbered from 1: the first one has none before it, and a number too
  // large for INT32 comes back negative.
  if (bootPartition <= 1) return nullptr;
  return FindPartitionHandle(bootDevicePath, bootPartition - 1);
}

EFI_STATUS UnlockEncryptedRoot(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath, bool resuming) {
  EFI_HANDLE physicalVolume = FindPhysicalVolume(bootDevicePath);
  if (!physicalVolume) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = LoadWipeKey(physicalVolume);
  if (EFI_ERROR(status)) return status;
  // From here on the key store goes to the kernel, and the dialogue owns the display.
  BootModeUpdate(BOOT_MODE_VOLUME_UNLOCKED, 0);
  (void)PrepareDisplay(true, resuming);
  return UnlockVolume();
}
