// The boot-arguments record the kernel is entered with, and the operations that create,
// configure and finish it together with the /chosen node of the device tree.
#pragma once
#include "display/graphics.h"
#include "devicetree/chosen_memory_map.h"
#include "efi/efi.h"
#include "loader/kernel_image_info.h"

constexpr UINT16 kBootArgsRevision = 0;
constexpr UINT16 kBootArgsVersion = 2;
constexpr UINTN kBootArgsCommandLineSize = 1024;  // 1023 characters and the NUL

// flags
constexpr UINT16 BOOT_ARGS_FLAG_CREATED = 0x1;
constexpr UINT16 BOOT_ARGS_FLAG_HIGH_DENSITY = 0x2;
constexpr UINT16 BOOT_ARGS_FLAG_CSR_NORMAL = 0x8;
constexpr UINT16 BOOT_ARGS_FLAG_CSR_RECOVERY = 0x30;  // recovery and installer boots

// One page of kernel memory, zero-filled; whatever the loader does not set stays 0. The
// layout is the kernel's: every offset below is fixed.
struct BootArgs {
  UINT16 revision;
  UINT16 version;
  UINT8 addressBits;  // 64 for a kernel above 4 GiB, else 32
  UINT8 reserved5;
  UINT16 flags;
  CHAR8 commandLine[kBootArgsCommandLineSize];
  UINT32 memoryMapAddress;
  UINT32 memoryMapSize;
  UINT32 memoryMapDescriptorSize;
  UINT32 memoryMapDescriptorVersion;
  BootVideo video;
  UINT32 deviceTreeAddress;
  UINT32 deviceTreeLength;
  UINT32 kernelAddress;  // lowest physical address of kernel memory
  UINT32 kernelSize;     // up to the highest physical end of kernel memory
  UINT32 runtimePageStart;
  UINT32 runtimePageCount;
  UINT64 runtimeVirtualPageStart;
  UINT32 systemTableAddress;  // as relocated by the runtime mapping
  UINT32 kernelSlide;         // low 32 bits of the slide offset
  UINT8 reserved1112[8];
  UINT32 keyStoreAddress;
  UINT32 keyStoreSize;
  UINT8 reserved1128[16];
  UINT64 physicalMemorySize;
  UINT64 fsbFrequency;
  UINT64 pciConfigBase;
  UINT32 pciStartBus;
  UINT32 pciEndBus;
  UINT32 csrActiveConfig;
  UINT32 csrCapabilities;
  UINT32 reserved1184;
  UINT8 reserved1188[2908];
};
static_assert(sizeof(BootArgs) == 4096);
static_assert(__builtin_offsetof(BootArgs, revision) == 0);
static_assert(__builtin_offsetof(BootArgs, version) == 2);
static_assert(__builtin_offsetof(BootArgs, addressBits) == 4);
static_assert(__builtin_offsetof(BootArgs, reserved5) == 5);
static_assert(__builtin_offsetof(BootArgs, flags) == 6);
static_assert(__builtin_offsetof(BootArgs, commandLine) == 8);
static_assert(__builtin_offsetof(BootArgs, memoryMapAddress) == 1032);
static_assert(__builtin_offsetof(BootArgs, memoryMapSize) == 1036);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorSize) == 1040);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorVersion) == 1044);
static_assert(__builtin_offsetof(BootArgs, video) == 1048);
static_assert(__builtin_offsetof(BootArgs, deviceTreeAddress) == 1072);
static_assert(__builtin_offsetof(BootArgs, deviceTreeLength) == 1076);
static_assert(__builtin_offsetof(BootArgs, kernelAddress) == 1080);
static_assert(__builtin_offsetof(BootArgs, kernelSize) == 1084);
static_assert(__builtin_offsetof(BootArgs, runtimePageStart) == 1088);
static_assert(__builtin_offsetof(BootArgs, runtimePageCount) == 1092);
static_assert(__builtin_offsetof(BootArgs, runtimeVirtualPageStart) == 1096);
static_assert(__builtin_offsetof(BootArgs, systemTableAddress) == 1104);
static_assert(__builtin_offsetof(BootArgs, kernelSlide) == 1108);
static_assert(__builtin_offsetof(BootArgs, reserved1112) == 1112);
static_assert(__builtin_offsetof(BootArgs, keyStoreAddress) == 1120);
static_assert(__builtin_offsetof(BootArgs, keyStoreSize) == 1124);
static_assert(__builtin_offsetof(BootArgs, reserved1128) == 1128);
static_assert(__builtin_offsetof(BootArgs, physicalMemorySize) == 1144);
static_assert(__builtin_offsetof(BootArgs, fsbFrequency) == 1152);
static_assert(__builtin_offsetof(BootArgs, pciConfigBase) == 1160);
static_assert(__builtin_offsetof(BootArgs, pciStartBus) == 1168);
static_assert(__builtin_offsetof(BootArgs, pciEndBus) == 1172);
static_assert(__builtin_offsetof(BootArgs, csrActiveConfig) == 1176);
static_assert(__builtin_offsetof(BootArgs, csrCapabilities) == 1180);
static_assert(__builtin_offsetof(BootArgs, reserved1184) == 1184);
static_assert(__builtin_offsetof(BootArgs, reserved1188) == 1188);

// Once the kernel is in memory: allocates the record, fills its early fields and adds the
// /chosen basics (root volume, boot files, booter, RAM disk, random seed). commandLine is
// read only for "rd". *bootArgsOut is cleared first and set on success.
[[nodiscard]] EFI_STATUS BootArgsCreate(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                        const EFI_DEVICE_PATH_PROTOCOL *loaderFilePath, EFI_HANDLE bootDeviceHandle,
                                        const CHAR8 *commandLine, BootArgs **bootArgsOut);
// The system-integrity configuration from "csr-active-config", created when missing.
[[nodiscard]] EFI_STATUS BootArgsSetCsrConfig(BootArgs *bootArgs);
// The last step before the kernel: the command line, the late properties, the flattened
// tree, the final memory map, the exit from boot services and the runtime mapping. On
// success no boot service may be called any more.
[[nodiscard]] EFI_STATUS BootArgsFinalize(BootArgs *bootArgs, const CHAR8 *commandLine, EFI_HANDLE bootDeviceHandle,
                                          KernelImageInfo *kernelInfo);

constexpr UINTN kRootUuidTextSize = 37;  // 36 characters and the NUL
// The two ways of naming the root volume: from the volume header's identifier, and from
// the GPT partition's GUID. Null (and nothing written) when there is no such name or the
// buffer holds fewer than 37 bytes.
CHAR8 *VolumeUuidText(EFI_HANDLE bootDeviceHandle, CHAR8 *buffer, UINTN size);
CHAR8 *PartitionGuidText(EFI_HANDLE bootDeviceHandle, CHAR8 *buffer, UINTN size);
