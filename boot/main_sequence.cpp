// The order of the boot stages, the conditions under which each runs and what its
// failure does to the boot. Stages whose subsystem is not in this build yet are named
// on the console and skipped; the sequence then stops before the kernel would be entered.
#include "boot/main_sequence.h"

#include "boot/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_volume.h"
#include "boot/chain_load.h"
#include "boot/debugger_args.h"
#include "boot/hot_keys.h"
#include "boot/kernel_slide.h"
#include "boot/long_mode.h"
#include "boot/recovery_loader.h"
#include "display/console.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "display/graphics_configuration.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "handoff/device_tree.h"
#include "handoff/platform.h"

namespace {

constexpr CHAR8 kRunImageOption[] = "/runimage=";
constexpr UINTN kRunImageOptionLength = sizeof kRunImageOption - 1;

constexpr UINT32 kNoPanicCheck =
    BOOT_MODE_SAFE | BOOT_MODE_RECOVERY_VOLUME | BOOT_MODE_HIBERNATE_RESUME | BOOT_MODE_NO_PANIC_DIALOG;

VOID SkipStage(const CHAR8 *stage) { ConsolePrint("skipped: %a (not built yet)\n", stage); }

const CHAR8 *TextOrNone(const CHAR8 *text) { return text ? text : "(none)"; }

// The image's load options as UTF-8: one byte per UTF-16 unit is all the room there is.
EFI_STATUS ConvertLoadOptions(const EFI_LOADED_IMAGE_PROTOCOL *image, PoolPtr<CHAR8> &optionsOut) {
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
VOID PrepareBootDisplay() {
  if (!BootModeTest(BOOT_MODE_VOLUME_UNLOCKED)) PrepareDisplay(false, false);
  if (BootModeTest(BOOT_MODE_VERBOSE)) {
    SetConsoleMode(true, false);
  } else if (!EFI_ERROR(InitializeGraphics())) {
    SkipStage("boot logo");
  } else {
    // Graphics were switched on before the screen turned out to have no drawing
    // interface: go back to text so the console stays readable.
    SetConsoleMode(true, false);
  }
}

// An installer or a recovery folder changes what the kernel is told about this boot; a
// recovery volume is already the recovery that was asked for.
VOID NoteBootFolderKind(const EFI_DEVICE_PATH_PROTOCOL *filePath) {
  PoolPtr<CHAR8> text(DevicePathToFileText(filePath, true));
  if (!text) return;
  ConsolePrint("trace: loader path \"%a\"\n", text.Get());
  if (StrFind(text.Get(), "\\.IABootFiles") || StrFind(text.Get(), "\\VU R Install Data"))
    BootModeUpdate(BOOT_MODE_INSTALLER, 0);
  else if (StrFind(text.Get(), "com.dadoz.recovery.boot"))
    BootModeUpdate(BOOT_MODE_RECOVERY_VOLUME, BOOT_MODE_RECOVERY_REQUESTED | BOOT_MODE_AUX_PARTITION);
}

// Until the kernel reports what it received, the boot's choices are shown here.
VOID TraceBootChoices(const CHAR8 *commandLine) {
  ConsolePrint("trace: boot mode 0x%05x, slide offset 0x%llx\n", BootModeTest(0xFFFFFFFFu), GetSlideOffset());
  if (commandLine)
    ConsolePrint("trace: kernel command line \"%a\"\n", commandLine);
  else
    ConsolePrint("trace: kernel command line (none)\n");
  ConsolePrint("trace: boot files kernel %a, kernel cache %a%a, RAM disk %a\n", TextOrNone(GetKernelPath()),
               TextOrNone(GetKernelCachePath()), IsKernelCacheNamed() ? " (named)" : "", TextOrNone(GetRamDiskPath()));
}

EFI_STATUS RunMainSequence() {
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  PoolPtr<CHAR8> debuggerArgs(ReadDebuggerArguments());
  if (debuggerArgs && StrFind(debuggerArgs.Get(), "/debug=")) SkipStage("boot debugger start");

  if (debuggerArgs) {
    if (const CHAR8 *runImage = StrFind(debuggerArgs.Get(), kRunImageOption))
      return ChainLoadFromAnyVolume(runImage + kRunImageOptionLength);
  }

  SkipStage("runtime-services thunk");
  EFI_STATUS status = ConsoleInitialize();
  if (EFI_ERROR(status)) {
    ConsolePrint("The console cannot be initialised (status 0x%x)\n", status);
    return status;
  }
  ProvideRomAndMlb();
  status = DeviceTreeInitialize();
  if (EFI_ERROR(status)) {
    ConsolePrint("The device tree cannot be created (status 0x%x)\n", status);
    return status;
  }
  ScanSmbios();
  status = PublishPlatformNode();
  if (EFI_ERROR(status)) {
    ConsolePrint("The platform node cannot be published (status 0x%x)\n", status);
    return status;
  }
  SkipStage("hibernation check");
  SetKernelSlide(true, 0);
  status = ReadHotKeys();
  if (EFI_ERROR(status)) {
    ConsolePrint("The keys held at start cannot be read (status 0x%x)\n", status);
    return status;
  }

  VOID *interface = nullptr;
  status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  const auto *image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(interface);
  PoolPtr<CHAR8> loadOptions;
  status = ConvertLoadOptions(image, loadOptions);
  if (EFI_ERROR(status)) {
    ConsolePrint("The load options cannot be read as text (status 0x%x)\n", status);
    return status;
  }

  EFI_HANDLE deviceHandle = image->DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *filePath = image->FilePath;
  const bool detectBoot = debuggerArgs && StrFind(debuggerArgs.Get(), "/detectboot");
  status = OpenBootVolumeOrDetect(&deviceHandle, &filePath, detectBoot);
  if (EFI_ERROR(status)) {
    ConsolePrint("No boot folder was found on the boot volume (status 0x%x)\n", status);
    return status;
  }

  const EFI_DEVICE_PATH_PROTOCOL *devicePath = GetHandleDevicePath(deviceHandle);
  if (!devicePath) {
    ConsolePrint("The boot device has no device path\n");
    return EFI_DEVICE_ERROR;
  }

  CHAR8 *assembledLine = nullptr;
  status = GatherBootOptions(loadOptions.Get(), &assembledLine, devicePath, filePath);
  PoolPtr<CHAR8> commandLine(assembledLine);
  if (EFI_ERROR(status)) {
    ConsolePrint("The boot options cannot be gathered (status 0x%x)\n", status);
    return status;
  }

  status = CheckLongModeSupport();
  if (EFI_ERROR(status)) {
    ConsolePrint("This processor cannot run the 64-bit kernel\n");
    return EFI_UNSUPPORTED;
  }

  NoteBootFolderKind(filePath);
  if (!BootModeTest(kNoPanicCheck)) SkipStage("panic log");
  // If the recovery loader comes back, whatever it did, this boot goes on.
  if (BootModeTest(BOOT_MODE_RECOVERY_REQUESTED))
    ConsolePrint("trace: recovery loader status 0x%x\n", StartRecoveryLoader(devicePath, filePath));
  PrepareBootDisplay();
  SkipStage("kernel cache");
  SkipStage("kernel");
  SkipStage("boot arguments");
  SkipStage("RAM disk");
  SkipStage("system-integrity configuration");
  SkipStage("boot-arguments finish");
  TraceBootChoices(commandLine.Get());
  ConsolePrint("The kernel was not entered: its loading stages are not built yet (status 0x%x)\n", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LoaderMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  return RunMainSequence();
}
