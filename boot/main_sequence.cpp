// The order of the boot stages, the conditions under which each runs and what its
// failure does to the boot.
#include "boot/main_sequence.h"

#include "arch/x86/cpu.h"
#include "state/boot_mode.h"
#include "state/boot_observer.h"
#include "boot/boot_options.h"
#include "boot/boot_volume.h"
#include "boot/chain_load.h"
#include "firmware/exit_failure.h"
#include "boot/hot_keys.h"
#include "state/kernel_slide.h"
#include "boot/recovery_loader.h"
#include "crypto/wipe.h"
#include "debugger/boot_debugger.h"
#include "console/console.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "display/graphics_configuration.h"
#include "display/pictures.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/physical.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"
#include "handoff/boot_args.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "hibernate/hibernate.h"
#include "loader/extensions.h"
#include "loader/kernel_cache.h"
#include "loader/runtime_thunk.h"
#include "panic/panic_log.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

namespace {

constexpr CHAR8 kRunImageOption[] = "/runimage=";
constexpr UINTN kRunImageOptionLength = sizeof kRunImageOption - 1;

constexpr UINT32 kNoPanicCheck =
    BOOT_MODE_SAFE | BOOT_MODE_RECOVERY_VOLUME | BOOT_MODE_HIBERNATE_RESUME | BOOT_MODE_NO_PANIC_DIALOG;

constexpr UINT32 kExtendedLeafMax = 0x80000000u;
constexpr UINT32 kExtendedFeatures = 0x80000001u;
constexpr UINT32 kLongModeBit = 1u << 29;

// The image's load options as UTF-8: one byte per UTF-16 unit is all the room there is.
[[nodiscard]] EFI_STATUS ConvertLoadOptions(const EFI_LOADED_IMAGE_PROTOCOL *image, PoolPtr<CHAR8> &optionsOut) {
  const UINTN units = image->LoadOptionsSize / 2;
  PoolPtr<CHAR8> options = PoolPtr<CHAR8>::Allocate(units + 1);
  if (!options) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status =
      Utf16ToUtf8(static_cast<const CHAR16 *>(image->LoadOptions), units, options.Get(), units + 1);
  if (EFI_ERROR(status)) return status;
  optionsOut = static_cast<PoolPtr<CHAR8> &&>(options);
  return EFI_SUCCESS;
}

// Text console in verbose mode, else graphics with the logo. Nothing here ends the boot.
void PrepareBootDisplay() {
  if (!BootModeTest(BOOT_MODE_VOLUME_UNLOCKED)) (void)PrepareDisplay(false, false);
  if (BootModeTest(BOOT_MODE_VERBOSE)) {
    (void)SetConsoleMode(true, false);
  } else if (!EFI_ERROR(InitializeGraphics())) {
    (void)DrawLogo(true);  // a screen without the logo still boots
  } else {
    // Graphics were switched on before the screen turned out to have no drawing
    // interface: go back to text so the console stays readable.
    (void)SetConsoleMode(true, false);
  }
}

// An installer or a recovery folder changes what the kernel is told about this boot; a
// recovery volume is already the recovery that was asked for.
void NoteBootFolderKind(const EFI_DEVICE_PATH_PROTOCOL *filePath) {
  PoolPtr<CHAR8> text(DevicePathToFileText(filePath, true));
  if (!text) return;
  if (StrFind(text.Get(), "\\.IABootFiles") || StrFind(text.Get(), "\\VU R Install Data"))
    BootModeUpdate(BOOT_MODE_INSTALLER, 0);
  else if (StrFind(text.Get(), "com.dadoz.recovery.boot"))
    BootModeUpdate(BOOT_MODE_RECOVERY_VOLUME, BOOT_MODE_RECOVERY_REQUESTED | BOOT_MODE_AUX_PARTITION);
}

// Ends the boot with status, saying on the console what could not be done.
[[nodiscard]] EFI_STATUS StageFailed(const CHAR8 *what, EFI_STATUS status) {
  ConsolePrint("%a (status 0x%x)\n", what, status);
  return status;
}

// A hibernated system whose image key needs a volume key resumes once that key is known
// (never coming back); without it the ordinary boot goes on.
void ResumeIfVolumeKeyFound(const UINT8 volume[16]) {
  UINT8 volumeKey[16] = {};
  if (FindVolumeKey(volume, volumeKey, sizeof volumeKey)) ResumeWithVolumeKey(volumeKey, sizeof volumeKey);
  SecureWipe(volumeKey, sizeof volumeKey);
  HibernateForgetImageKey();
}

// What the stages of one boot hand on to each other.
struct BootContext {
  PoolPtr<CHAR8> debuggerArgs;
  PoolPtr<CHAR8> loadOptions;
  PoolPtr<CHAR8> commandLine;
  EFI_HANDLE deviceHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
  KernelImageInfo kernel = {};
  BootArgs *bootArgs = nullptr;
  bool hibernated = false;  // a hibernated system waits for the key of hibernatedVolume
  UINT8 hibernatedVolume[16] = {};
};

// The firmware-facing groundwork: thunk, console, platform facts and the device tree.
[[nodiscard]] EFI_STATUS PrepareFirmwareStages() {
  EFI_STATUS status = PrepareRuntimeThunk();
  if (EFI_ERROR(status)) return StageFailed("The runtime-services thunk cannot be prepared", status);
  status = ConsoleInitialize();
  if (EFI_ERROR(status)) return StageFailed("The console cannot be initialised", status);
  (void)ProvideRomAndMlb();  // always succeeds: a value it cannot provide is left out
  status = DeviceTreeInitialize();
  if (EFI_ERROR(status)) return StageFailed("The device tree cannot be created", status);
  (void)ScanSmbios();  // always succeeds: what it cannot read stays unknown
  status = PublishPlatformNode();
  if (EFI_ERROR(status)) return StageFailed("The platform node cannot be published", status);
  return EFI_SUCCESS;
}

// Keys, load options, boot volume and folder, and the kernel command line.
[[nodiscard]] EFI_STATUS ChooseBoot(BootContext &boot) {
  // May resume at once or restart the machine instead of answering.
  boot.hibernated = CheckHibernation(boot.hibernatedVolume);
  if (boot.hibernated) BootModeUpdate(BOOT_MODE_HIBERNATE_RESUME, 0);
  SetKernelSlide(true, 0);
  EFI_STATUS status = ReadHotKeys();
  if (EFI_ERROR(status)) return StageFailed("The keys held at start cannot be read", status);

  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  status = ProtocolFromHandle(gImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
  if (EFI_ERROR(status)) return status;
  status = ConvertLoadOptions(image, boot.loadOptions);
  if (EFI_ERROR(status)) return StageFailed("The load options cannot be read as text", status);

  boot.deviceHandle = image->DeviceHandle;
  boot.filePath = image->FilePath;
  const bool detectBoot = boot.debuggerArgs && StrFind(boot.debuggerArgs.Get(), "/detectboot");
  status = OpenBootVolumeOrDetect(&boot.deviceHandle, &boot.filePath, detectBoot);
  if (EFI_ERROR(status)) return StageFailed("No boot folder was found on the boot volume", status);

  boot.devicePath = GetHandleDevicePath(boot.deviceHandle);
  if (!boot.devicePath) {
    ConsolePrint("The boot device has no device path\n");
    return EFI_DEVICE_ERROR;
  }

  CHAR8 *assembledLine = nullptr;
  status = GatherBootOptions(boot.loadOptions.Get(), &assembledLine, boot.devicePath, boot.filePath);
  boot.commandLine.Reset(assembledLine);
  if (status == EFI_OUT_OF_RESOURCES) return StageFailed("The boot options cannot be gathered: out of memory", status);
  if (EFI_ERROR(status)) return StageFailed("The boot options cannot be gathered", status);

  if (EFI_ERROR(CheckLongModeSupport())) {
    ConsolePrint("This processor cannot run the 64-bit kernel\n");
    return EFI_UNSUPPORTED;
  }
  NoteBootFolderKind(boot.filePath);
  return EFI_SUCCESS;
}

// The kernel (from a cache or bare, with its extensions), the record and the RAM disk.
[[nodiscard]] EFI_STATUS LoadKernel(BootContext &boot) {
  EFI_STATUS status = LoadKernelCache(&boot.kernel, boot.devicePath);
  ObserveKernelCacheLoaded(status);
  const bool fromCache = !EFI_ERROR(status);
  if (!fromCache) {
    if (IsKernelCacheNamed()) return StageFailed("The kernel cache cannot be loaded", status);
    boot.kernel = {};
    status = LoadKernelFile(&boot.kernel);
    if (EFI_ERROR(status)) return StageFailed("The kernel cannot be loaded", status);
  }
  if (!boot.kernel.entryPhysical) return StageFailed("The kernel has no entry point", EFI_LOAD_ERROR);

  status = BootArgsCreate(boot.devicePath, boot.filePath, boot.deviceHandle, boot.commandLine.Get(), &boot.bootArgs);
  if (EFI_ERROR(status)) return StageFailed("The boot arguments cannot be created", status);
  if (!fromCache) {
    status = LoadKernelExtensions();
    if (EFI_ERROR(status)) return StageFailed("The kernel extensions cannot be loaded", status);
  }
  (void)LoadRamDisk();        // a boot without its RAM disk goes on
  (void)StopBootAnimation();  // a frame left on the screen harms nothing
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS RunMainSequence() {
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  BootContext boot;
  boot.debuggerArgs.Reset(ReadDebuggerArguments());
  // The debugger says itself why it could not start.
  EFI_STATUS status = BootDebuggerStart(boot.debuggerArgs.Get());
  if (EFI_ERROR(status)) return status;
  if (boot.debuggerArgs) {
    if (const CHAR8 *runImage = StrFind(boot.debuggerArgs.Get(), kRunImageOption))
      return ChainLoadFromAnyVolume(runImage + kRunImageOptionLength);
  }

  status = PrepareFirmwareStages();
  if (EFI_ERROR(status)) return status;
  status = ChooseBoot(boot);
  if (EFI_ERROR(status)) return status;

  if (!BootModeTest(kNoPanicCheck)) {
    CHAR8 *line = boot.commandLine.Release();
    CheckPanicLogAndRereadKeys(&line);  // may shut the machine down
    boot.commandLine.Reset(line);
  }
  // If the recovery loader comes back, whatever it did, this boot goes on.
  // A recovery loader that returns, and an unlock that fails, leave this boot to go on.
  if (BootModeTest(BOOT_MODE_RECOVERY_REQUESTED)) (void)StartRecoveryLoader(boot.devicePath, boot.filePath);
  // Whatever the unlock ends with, the boot goes on; the kernel then finds the keys or not.
  if (BootModeTest(BOOT_MODE_AUX_PARTITION)) (void)UnlockEncryptedRoot(boot.devicePath, boot.hibernated);
  PrepareBootDisplay();
  if (boot.hibernated) ResumeIfVolumeKeyFound(boot.hibernatedVolume);

  status = LoadKernel(boot);
  if (EFI_ERROR(status)) return status;
  status = BootArgsSetCsrConfig(boot.bootArgs);
  if (EFI_ERROR(status)) return StageFailed("The system-integrity configuration cannot be applied", status);
  status = BootArgsFinalize(boot.bootArgs, boot.commandLine.Get(), boot.deviceHandle, &boot.kernel);
  // Once boot services are left the console is gone too, and there is no firmware to return to.
  if (EFI_ERROR(status)) {
    if (!gBS) FailAfterBootServices(status);
    return StageFailed("The kernel's hand-off cannot be finished", status);
  }
  BootDebuggerStop();
  ArchEnterKernel(static_cast<UINT32>(boot.kernel.entryPhysical), static_cast<UINT32>(PtrToPhys(boot.bootArgs)));
}

}  // namespace

EFI_STATUS CheckLongModeSupport() {
  if (ArchCpuid(kExtendedLeafMax, 0).eax < kExtendedFeatures) return EFI_UNSUPPORTED;
  if (!(ArchCpuid(kExtendedFeatures, 0).edx & kLongModeBit)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI LoaderMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = RunMainSequence();
  // The animation's timer calls into this image, which the firmware unloads once it is back.
  if (gBS) (void)StopBootAnimation();
  return status;
}
