// The last step before the kernel: the command line and the late properties go into the
// tree, the tree into kernel memory, and then the memory map is taken and boot services
// are left (boot_args_memory_map.cpp).
#include "state/boot_mode.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "handoff/boot_args.h"
#include "handoff/boot_args_memory_map.h"
#include "handoff/boot_args_providers.h"
#include "handoff/chosen.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "measure/measure.h"

namespace {

// A null command line gives an empty text, and one that is too long is cut to
// kBootArgsCommandLineSize - 1 characters, which leaves room for the NUL.
void CopyCommandLine(BootArgs *args, const CHAR8 *commandLine) {
  UINTN n = 0;
  if (commandLine)
    for (; n < kBootArgsCommandLineSize - 1 && commandLine[n]; ++n) args->commandLine[n] = commandLine[n];
  args->commandLine[n] = 0;
}

// Without an unlocked volume the record's key store fields stay zero. BootArgsBuildKeyStore
// forgets the keys even when it fails, so the call cannot simply be repeated.
[[nodiscard]] EFI_STATUS PublishKeyStore(BootArgs *args) {
  if (!BootModeTest(BOOT_MODE_VOLUME_UNLOCKED)) return EFI_SUCCESS;
  UINT64 address = 0, size = 0;
  const EFI_STATUS status = BootArgsBuildKeyStore(&address, &size);
  if (EFI_ERROR(status)) return status;
  args->keyStoreAddress = static_cast<UINT32>(address);
  args->keyStoreSize = static_cast<UINT32>(size);
  return EFI_SUCCESS;
}

// After this the tree is gone: nothing can add properties any more.
[[nodiscard]] EFI_STATUS FlattenIntoKernelMemory(BootArgs *args) {
  UINT32 length = 0;
  // With no buffer this only measures; the second call writes. No property may be added in
  // between, or the block would be sized for a smaller tree.
  EFI_STATUS status = DeviceTreeFlatten(nullptr, &length);
  if (EFI_ERROR(status)) return status;
  // A separate copy, because the allocator may change the size it is given while the record needs
  // the tree's own length.
  UINT64 size = length;
  UINT64 virtualAddress = 0;
  const UINT64 physical = KernelMemoryAlloc(&size, &virtualAddress);
  if (!physical) return EFI_OUT_OF_RESOURCES;
  void *buffer = PhysToPtr(physical);
  status = DeviceTreeFlatten(&buffer, &length);
  if (EFI_ERROR(status)) {
    KernelMemoryFree(virtualAddress, physical);
    return status;
  }
  args->deviceTreeAddress = static_cast<UINT32>(physical);
  args->deviceTreeLength = length;
  DeviceTreeReset();
  // The node went with the tree, so the pointer kept since BootArgsCreate must not be used again.
  ChosenSetMemoryMapNode(nullptr);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BootArgsFinalize(BootArgs *bootArgs, const CHAR8 *commandLine, EFI_HANDLE bootDeviceHandle,
                            KernelImageInfo *kernelInfo) {
  if (!bootArgs || !kernelInfo) return EFI_INVALID_PARAMETER;
  CopyCommandLine(bootArgs, commandLine);
  // Measures the copy in the record, so a shortened command line is measured as the kernel will
  // see it.
  MeasureKernelCommandLine(bootArgs->commandLine, BootModeTest(~0u));
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  if (!chosen) return EFI_OUT_OF_RESOURCES;
  // Points into the record, which outlives the tree.
  EFI_STATUS status = DeviceTreeAddProperty(chosen, "boot-args", bootArgs->commandLine,
                                            static_cast<UINT32>(StrLength(bootArgs->commandLine) + 1), false);
  if (EFI_ERROR(status)) return status;

  status = ChosenPublishNetworkBootInfo(bootDeviceHandle);
  if (EFI_ERROR(status)) return status;
  status = PublishFirmwareDescription();
  if (EFI_ERROR(status)) return status;
  status = PublishKeyStore(bootArgs);
  if (EFI_ERROR(status)) return status;
  status = BootArgsPublishDisplayHandoff(bootArgs);
  if (EFI_ERROR(status)) return status;

  // Each step above may still add properties, so flattening comes after all of them.
  status = FlattenIntoKernelMemory(bootArgs);
  if (EFI_ERROR(status)) return status;
  // Comes last because the final map must describe the tree's block, and the runtime mapping reads
  // the tree through the address and length just recorded.
  return BootArgsFinishMemoryMap(bootArgs, kernelInfo);
}
