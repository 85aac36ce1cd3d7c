// The record's early part and the /chosen basics, made once the kernel is in memory and
// before the extensions are loaded, so their memory-map entries have a node to go to.
#include "arch/x86/cpu.h"
#include "state/boot_mode.h"
#include "state/boot_file_settings.h"
#include "state/kernel_slide.h"
#include "firmware/device_path.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "machine/acpi.h"
#include "handoff/boot_args.h"
#include "handoff/chosen.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"

namespace {

constexpr CHAR8 kRootIdentity[] = "ACPI";
constexpr CHAR8 kBooterName[] = "dida.zur";
constexpr CHAR8 kInstallerBooterName[] = "zezuzari.efi";
constexpr CHAR8 kBooterVersion[] = "version:307";
constexpr CHAR8 kBooterBuildTime[] = "Fri Sep  4 15:34:00 PDT 2015";

constexpr UINT16 kPmTimerPort = 0x408;
constexpr UINT32 kSpacingMask = 0x2F;  // 0 to 47 ticks between two bytes

// Without the NUL, as the kernel expects the three booter texts.
template <UINTN N>
constexpr UINT32 TextLength(const CHAR8 (&)[N]) {
  return N - 1;
}

// Counts the terminator, so "boot-file" reaches the tree as a closed string, unlike the booter
// texts measured by TextLength.
UINT32 WithNul(const CHAR8 *text) { return static_cast<UINT32>(StrLength(text) + 1); }

// Yields 0 when the property is absent or shorter than four bytes, so a missing frequency never
// stops the boot.
UINT64 FsbFrequency() {
  const DeviceTreeNode *platform = DeviceTreeFindNode("/efi/platform", false);
  UINT32 length = 0;
  const void *value = DeviceTreeGetProperty(platform, "FSBFrequency", &length);
  UINT64 frequency = 0;
  // The wider size is tested first because an 8-byte value also passes the 4-byte test and would
  // lose its upper half there. Length 8 copies all eight bytes, length 4 is widened, length 3
  // leaves 0.
  if (value && length >= sizeof(UINT64)) {
    MemCopy(&frequency, value, sizeof(UINT64));
  } else if (value && length >= sizeof(UINT32)) {
    UINT32 narrow = 0;
    MemCopy(&narrow, value, sizeof narrow);
    frequency = narrow;
  }
  return frequency;
}

void FillPlatformNumbers(BootArgs *args) {
  args->revision = kBootArgsRevision;
  args->version = kBootArgsVersion;
  // Any bit at or above bit 32 in the base means a 64-bit kernel: 0xFFFFFF8000000000 shifts to
  // 0xFFFFFF80 and gives 64, while 0x00200000 shifts to 0 and gives 32.
  args->addressBits = (GetKernelVirtualBase() >> 32) ? 64 : 32;
  args->reserved5 = 0;
  // A plain assignment that drops earlier bits, so it has to run before BootArgsSetCsrConfig,
  // which ORs its own flag in.
  args->flags = BOOT_ARGS_FLAG_CREATED;
  args->physicalMemorySize = GetInstalledMemorySize();
  args->kernelSlide = static_cast<UINT32>(GetSlideOffset());
  args->fsbFrequency = FsbFrequency();
  UINT64 base = 0;
  UINT32 startBus = 0, endBus = 0;
  // Without a PCI configuration space the three fields keep the zeros BootArgsCreate filled in,
  // and the boot goes on.
  if (!EFI_ERROR(GetPciConfigSpace(&base, &startBus, &endBus))) {
    args->pciConfigBase = base;
    args->pciStartBus = startBus;
    args->pciEndBus = endBus;
  }
  args->reserved1184 = 0;
}

// What the kernel is told about the files of this boot. Failures end the creation.
[[nodiscard]] EFI_STATUS PublishBootFiles(DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                          const EFI_DEVICE_PATH_PROTOCOL *loaderFilePath) {
  // A safe boot loads the bare kernel, never the cache.
  const CHAR8 *bootFile = BootModeTest(BOOT_MODE_SAFE) ? GetKernelPath() : GetKernelCachePath();
  EFI_STATUS status = EFI_SUCCESS;
  // A null path is no error: the property is left out and status stays EFI_SUCCESS.
  if (bootFile) status = DeviceTreeAddProperty(chosen, "boot-file", bootFile, WithNul(bootFile), false);
  if (EFI_ERROR(status)) return status;
  status = DeviceTreeAddProperty(chosen, "boot-device-path", bootDevicePath,
                                 static_cast<UINT32>(DevicePathSize(bootDevicePath)), false);
  if (EFI_ERROR(status)) return status;
  status = DeviceTreeAddProperty(chosen, "boot-file-path", loaderFilePath,
                                 static_cast<UINT32>(DevicePathSize(loaderFilePath)), false);
  if (EFI_ERROR(status)) return status;
  // The property has no value; its presence alone carries the message.
  if (BootModeTest(BOOT_MODE_AUX_PARTITION)) return DeviceTreeAddProperty(chosen, "bootroot-active", nullptr, 0, false);
  return EFI_SUCCESS;
}

// Failures here do not matter to the boot.
// Properties the kernel can do without: failing to add one is ignored.
void PublishBooterAndSeed(DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  if (BootModeTest(BOOT_MODE_INSTALLER))
    (void)DeviceTreeAddProperty(chosen, "booter-name", kInstallerBooterName, TextLength(kInstallerBooterName), false);
  else
    (void)DeviceTreeAddProperty(chosen, "booter-name", kBooterName, TextLength(kBooterName), false);
  (void)DeviceTreeAddProperty(chosen, "booter-version", kBooterVersion, TextLength(kBooterVersion), false);
  (void)DeviceTreeAddProperty(chosen, "booter-build-time", kBooterBuildTime, TextLength(kBooterBuildTime), false);
  PublishRamDiskProperties(chosen, bootDevicePath);
  // This array ends with the function, unlike the constant texts above, and its property is the
  // only one here added with a final true.
  UINT8 seed[kRandomSeedSize];
  GatherRandomSeed(seed);
  (void)DeviceTreeAddProperty(chosen, "random-seed", seed, sizeof seed, true);
}

[[nodiscard]] EFI_STATUS PublishChosen(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                       const EFI_DEVICE_PATH_PROTOCOL *loaderFilePath, EFI_HANDLE bootDeviceHandle,
                                       const CHAR8 *commandLine) {
  DeviceTreeNode *root = DeviceTreeFindNode("/", false);
  if (!root) return EFI_OUT_OF_RESOURCES;
  // sizeof keeps the NUL, so the value is five bytes for a four-letter text.
  EFI_STATUS status = DeviceTreeAddProperty(root, "compatible", kRootIdentity, sizeof kRootIdentity, false);
  if (EFI_ERROR(status)) return status;
  status = DeviceTreeAddProperty(root, "model", kRootIdentity, sizeof kRootIdentity, false);
  if (EFI_ERROR(status)) return status;
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  // Looked up only when /chosen exists, so the single null test below covers both nodes.
  DeviceTreeNode *memoryMap = chosen ? DeviceTreeFindNode("/chosen/memory-map", true) : nullptr;
  if (!memoryMap) return EFI_OUT_OF_RESOURCES;
  // Stays set for later memory-map entries until FlattenIntoKernelMemory clears it along with the
  // tree.
  ChosenSetMemoryMapNode(memoryMap);

  PublishRootVolume(root, chosen, bootDevicePath, bootDeviceHandle, commandLine);
  status = PublishBootFiles(chosen, bootDevicePath, loaderFilePath);
  if (EFI_ERROR(status)) return status;
  PublishBooterAndSeed(chosen, bootDevicePath);
  return EFI_SUCCESS;
}

}  // namespace

// The kernel's first entropy: time-stamp counter bytes taken at moments spaced by the
// power-management timer, so that each byte waits a varying number of timer ticks.
void GatherRandomSeed(UINT8 seed[kRandomSeedSize]) {
  // Suppose the first reading is 0x1234: it passes the zero threshold and becomes the next one. A
  // reading of 0x1236 then passes, and the sum becomes (0x1234 & 0x2F) + 0x1236 = 0x24 + 0x1236 =
  // 0x125A, so the third byte waits for the timer to reach 0x125A.
  UINT32 sum = 0;
  UINT32 threshold = 0;
  for (UINTN i = 0; i < kRandomSeedSize;) {
    const UINT32 timer = ArchReadPort16(kPmTimerPort);
    // The index moves only on an accepted reading, so this polls the port until the threshold is
    // reached.
    if (timer < threshold) continue;
    const UINT64 tsc = ArchReadTsc();
    // Folds bits 8 to 17 of the counter into the low byte. For 0x12345 that is 0x45 ^ 0x23 ^ 0x48
    // = 0x2E.
    seed[i++] = static_cast<UINT8>(tsc ^ (tsc >> 8) ^ (tsc >> 10));
    sum = (sum & kSpacingMask) + timer;
    // Readings are 16 bits wide, so the threshold must wrap as they do: 0xFFF0 plus 0x20 would be
    // 0x10010, which no reading can reach, and becomes 0x0010.
    threshold = sum & 0xFFFF;
  }
}

EFI_STATUS BootArgsCreate(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                          const EFI_DEVICE_PATH_PROTOCOL *loaderFilePath, EFI_HANDLE bootDeviceHandle,
                          const CHAR8 *commandLine, BootArgs **bootArgsOut) {
  // Past this check the output is null on every failure, so the caller sees a record only with
  // EFI_SUCCESS.
  if (!bootArgsOut) return EFI_INVALID_PARAMETER;
  *bootArgsOut = nullptr;
  ReadFirmwareFeatures();

  UINT64 size = sizeof(BootArgs);
  UINT64 virtualAddress = 0;
  const UINT64 physical = KernelMemoryAlloc(&size, &virtualAddress);
  if (!physical) return EFI_OUT_OF_RESOURCES;
  // Covers the failure return below. Only the record's memory is given back; properties already
  // added to the tree are not removed here.
  ScopeExit giveBack([&] { KernelMemoryFree(virtualAddress, physical); });
  auto *args = static_cast<BootArgs *>(PhysToPtr(physical));
  // Fields that are not set later, or whose source fails, read as zero because of this, so it must
  // come before FillPlatformNumbers.
  MemFill(args, 0, sizeof *args);
  FillPlatformNumbers(args);

  const EFI_STATUS status = PublishChosen(bootDevicePath, loaderFilePath, bootDeviceHandle, commandLine);
  if (EFI_ERROR(status)) return status;
  // From here the caller owns the record, so the guard must no longer free it.
  giveBack.Dismiss();
  *bootArgsOut = args;
  return EFI_SUCCESS;
}
