// How the kernel finds its root volume: a matching dictionary from the configuration or
// the network, or a UUID from the configuration, the volume header or the partition.
#include "firmware/guards.h"
#include "firmware/text.h"
#include "handoff/boot_args.h"
#include "handoff/boot_args_providers.h"
#include "handoff/chosen.h"
#include "plist/options.h"
#include "plist/plist.h"

namespace {

// One byte more than is offered, so the text always ends in a NUL.
constexpr UINTN kUuidBufferSize = 65;
constexpr UINTN kUuidBufferOffered = 64;

}  // namespace

void PublishRootVolume(DeviceTreeNode *root, DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                       EFI_HANDLE bootDeviceHandle, const CHAR8 *commandLine) {
  // "rd" names the root device outright; the kernel needs nothing else.
  if (GetOptionValue(commandLine, "rd", nullptr, false)) return;

  PoolPtr<CHAR8> matching(PlistValueToXml("Root Match", nullptr));
  const CHAR8 *uuid = nullptr;
  CHAR8 uuidBuffer[kUuidBufferSize];
  if (!matching) {
    uuid = PlistGetString(nullptr, "Root UUID", nullptr);
    if (!uuid) {
      matching.Reset(ChosenNetworkRootMatching(bootDevicePath));
      if (matching) (void)DeviceTreeAddProperty(root, "net-boot", nullptr, 0, false);
    }
    if (!matching && !uuid) {
      MemFill(uuidBuffer, 0, sizeof uuidBuffer);
      uuid = VolumeUuidText(bootDeviceHandle, uuidBuffer, kUuidBufferOffered);
      if (!uuid) uuid = PartitionGuidText(bootDeviceHandle, uuidBuffer, kUuidBufferOffered);
    }
  }
  if (uuid) (void)DeviceTreeAddProperty(chosen, "boot-uuid", uuid, static_cast<UINT32>(StrLength(uuid) + 1), true);
  if (matching)
    (void)DeviceTreeAddProperty(chosen, "root-matching", matching.Get(),
                                static_cast<UINT32>(StrLength(matching.Get()) + 1), true);
}
