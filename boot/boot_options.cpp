// The order of the gathering: who may override whom, and which sources a safe, network
// or auxiliary-partition boot skips; and where the load options' kernel options start.
#include "boot/boot_options.h"

#include "state/boot_mode.h"
#include "boot/boot_options_steps.h"
#include "boot/config_file.h"
#include "state/kernel_command_line.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "plist/options.h"

namespace {

constexpr CHAR8 kDefaultKernelPath[] = "System\\Library\\Kernels\\kernel";

bool IsSafeBoot() { return BootModeTest(BOOT_MODE_SAFE) != 0; }

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(CHAR8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The firmware's boot manager puts the image's name first; a first word with '=' after
// it is an option (rd=disk0s2), and one starting with '-' a flag.
const CHAR8 *SkipImageName(const CHAR8 *loadOptions) {
  const CHAR8 *p = loadOptions;
  while (IsBlank(*p)) ++p;
  if (!IsLetter(*p) && *p != '/' && *p != '\\') return p;
  const CHAR8 *end = p;
  while (*end && *end != '=' && !IsBlank(*end)) ++end;
  if (*end == '=') return p;
  while (IsBlank(*end)) ++end;
  return end;
}

EFI_STATUS GatherBootOptions(const CHAR8 *loadOptions, CHAR8 **kernelCommandLineOut,
                             const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                             const EFI_DEVICE_PATH_PROTOCOL *bootFilePath) {
  if (kernelCommandLineOut) *kernelCommandLineOut = nullptr;
  BootFileSettingsRelease();
  BootFileSettings &settings = BootFileSettingsForGathering();
  // Every helper below answers an allocation failure like an absent value; going on would
  // boot without the command line or the kernel path and hide the cause.
  const UINTN poolFailuresBefore = PoolFailureCount();

  PoolPtr<CHAR8> options(StrDup(SkipImageName(loadOptions ? loadOptions : "")));
  if (!options) return EFI_OUT_OF_RESOURCES;
  if (FindCommandLineOption(options.Get(), "-x", nullptr)) BootModeUpdate(BOOT_MODE_SAFE, 0);
  if (DevicePathIsNetwork(bootDevicePath)) BootModeUpdate(BOOT_MODE_NETWORK, 0);
  CheckRecoveryBootMode();

  // A safe boot must not pick up whatever NVRAM says about the kernel.
  PoolPtr<CHAR8> bootArgs;
  bool variableTaken = false;
  if (!IsSafeBoot()) {
    bootArgs.Reset(static_cast<CHAR8 *>(VariableReadPool(u"boot-args", LOADER_VENDOR_VARIABLE_GUID, true, nullptr)));
    variableTaken = ReadBootFileVariables(settings);
  }
  ApplyNetworkDefaults(settings, bootFilePath, variableTaken);

  // On an auxiliary partition the configuration says where the root is, even when safe.
  const CHAR8 *kernelFlags = nullptr;
  if (!IsSafeBoot() || BootModeTest(BOOT_MODE_AUX_PARTITION))
    kernelFlags = LoadBootConfiguration(options.Get(), bootFilePath);

  CHAR8 *commandLine = AssembleKernelCommandLine(options.Get(), bootArgs.Get(), kernelFlags);
  ApplyPathOptions(settings, commandLine, bootFilePath);
  ApplyCommandLineFlags(commandLine);
  ApplySlideOption(commandLine);
  if (!IsLoadFileBoot() && !settings.kernelPath) settings.kernelPath = StrDup(kDefaultKernelPath);
  if (PoolFailureCount() != poolFailuresBefore) {
    PoolFree(commandLine);
    BootFileSettingsRelease();
    return EFI_OUT_OF_RESOURCES;
  }

  if (kernelCommandLineOut)
    *kernelCommandLineOut = commandLine;
  else
    PoolFree(commandLine);
  return EFI_SUCCESS;
}
