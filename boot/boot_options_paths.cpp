// The options that name boot files, the flags and the slide, from the assembled line
// (and, for the named options, the configuration).
#include "state/boot_mode.h"
#include "boot/boot_options_steps.h"
#include "state/kernel_slide.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/options.h"
#include "plist/plist.h"

namespace {

struct PathOption {
  const CHAR8 *name;
  // The first word of a name of two words: an entry of only that word is not this option.
  const CHAR8 *firstWord;
  CHAR8 *BootFileSettings::*path;
  EFI_DEVICE_PATH_PROTOCOL *BootFileSettings::*devicePath;
};

constexpr PathOption kPathOptions[] = {
    {"Kernel", nullptr, &BootFileSettings::kernelPath, &BootFileSettings::kernelDevicePath},
    {"Kernel Cache", "Kernel", &BootFileSettings::kernelCachePath, &BootFileSettings::kernelCacheDevicePath},
    {"RAM Disk", "RAM", &BootFileSettings::ramDiskPath, &BootFileSettings::ramDiskDevicePath},
};

struct FlagOption {
  const CHAR8 *name;
  UINT32 bits;
};

constexpr FlagOption kFlagOptions[] = {
    {"-v", BOOT_MODE_VERBOSE},
    {"-x", BOOT_MODE_SAFE},
    {"-s", BOOT_MODE_SINGLE_USER | BOOT_MODE_VERBOSE},
    {"-no_panic_dialog", BOOT_MODE_NO_PANIC_DIALOG},
};

constexpr INT32 kLargestSlide = 255;

// The line lookup compares an entry only as far as the entry's own name goes, so the entry
// "Kernel=x" would also answer for "Kernel Cache" and make the kernel a named cache. Such a
// hit is passed over; a quoted entry that spells the whole name still counts.
const CHAR8 *FindPathOption(const CHAR8 *commandLine, const PathOption &option, UINTN *lengthOut) {
  for (const CHAR8 *from = commandLine; from;) {
    UINTN length = 0;
    const CHAR8 *value = FindCommandLineOption(from, option.name, &length);
    if (!value) break;
    if (!option.firstWord || FindCommandLineOption(from, option.firstWord, nullptr) != value) {
      *lengthOut = length;
      return value;
    }
    from = value + length;
    if (*from == '"') ++from;
  }
  return PlistGetString(ConfigDictionary, option.name, lengthOut);
}

// The value as a boot-volume path: a copy with "\" for every "/".
CHAR8 *CopyAsPath(const CHAR8 *value, UINTN length) {
  auto *copy = static_cast<CHAR8 *>(PoolAlloc(length + 1));
  if (!copy) return nullptr;
  MemCopy(copy, value, length);
  copy[length] = 0;
  StrReplaceChar(copy, '/', '\\');
  return copy;
}

bool NamesDefaultKernel(const CHAR8 *path) {
  if (path[0] == '\\') ++path;
  return StrCompare(path, "kernel") == 0;
}

}  // namespace

void ApplyPathOptions(BootFileSettings &settings, const CHAR8 *commandLine,
                      const EFI_DEVICE_PATH_PROTOCOL *bootFilePath) {
  for (const PathOption &option : kPathOptions) {
    UINTN length = 0;
    const CHAR8 *value = FindPathOption(commandLine, option, &length);
    if (!value || length == 0) continue;
    CHAR8 *path = CopyAsPath(value, length);
    if (!path) continue;
    ReplaceSettingText(settings.*option.path, path);
    // Over the network every file is fetched by a device path beside the loader.
    if (IsLoadFileBoot())
      ReplaceSettingPath(settings.*option.devicePath, MakeSiblingFilePath(bootFilePath, path, true));
    if (option.path == &BootFileSettings::kernelPath && !NamesDefaultKernel(path))
      BootModeUpdate(BOOT_MODE_CUSTOM_KERNEL, 0);
    if (option.path == &BootFileSettings::kernelCachePath) settings.kernelCacheNamed = true;
  }
}

void ApplyCommandLineFlags(const CHAR8 *commandLine) {
  for (const FlagOption &flag : kFlagOptions)
    if (FindCommandLineOption(commandLine, flag.name, nullptr)) BootModeUpdate(flag.bits, 0);
}

void ApplySlideOption(const CHAR8 *commandLine) {
  if (BootModeTest(BOOT_MODE_SAFE) && BootModeTest(BOOT_MODE_SLIDE)) SetKernelSlide(false, 0);
  if (!BootModeTest(BOOT_MODE_SLIDE)) return;
  UINTN length = 0;
  const CHAR8 *value = GetOptionValue(commandLine, "slide", &length, true);
  if (!value) return;
  // The value ends at a blank, '=', a quote or the NUL, so the parse stays inside it.
  const INT32 slide = length ? ParseDecimal32(value) : 0;
  if (slide < 0 || slide > kLargestSlide) return;
  if (length && slide == 0)
    SetKernelSlide(false, 0);
  else
    SetKernelSlide(true, static_cast<UINT32>(slide));
}
