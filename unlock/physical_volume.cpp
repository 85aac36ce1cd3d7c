// The physical volume of an encrypted root: the partition just before the boot partition.
#include "firmware/device_path.h"
#include "unlock/wipe_key.h"

EFI_HANDLE FindPhysicalVolume(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  const INT32 bootPartition = GetGptPartitionNumber(bootDevicePath);
  // Partitions are numbered from 1: the first one has none before it, and a number too
  // large for INT32 comes back negative.
  if (bootPartition <= 1) return nullptr;
  return FindPartitionHandle(bootDevicePath, bootPartition - 1);
}
