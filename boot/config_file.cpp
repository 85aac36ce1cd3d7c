#include "boot/config_file.h"

#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "plist/options.h"
#include "plist/plist.h"
#include "measure/measure.h"

namespace {

constexpr CHAR8 kConfigFileName[] = "com.dadoz.Boot.plist";
constexpr CHAR8 kDefaultConfigName[] = "com.dadoz.Boot";
constexpr CHAR8 kConfigFolder[] = "Library\\Preferences\\SystemConfiguration\\";
constexpr CHAR8 kConfigSuffix[] = ".plist";

// The configuration beside the loader, as a whole-volume path. Over the network the
// read itself puts the name beside the loader; the whole path would put the loader's
// folder in front twice.
CHAR8 *ConfigBesideLoader(const EFI_DEVICE_PATH_PROTOCOL *bootFilePath) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> sibling(MakeSiblingFilePath(bootFilePath, kConfigFileName, true));
  if (!sibling) return nullptr;
  return IsLoadFileBoot() ? StrDup(kConfigFileName) : DevicePathToFileText(sibling.Get(), true);
}

}  // namespace

EFI_STATUS ReadConfigFile(const EFI_DEVICE_PATH_PROTOCOL *bootFilePath, const CHAR8 *path,
                          const CHAR8 **kernelFlagsOut) {
  if (kernelFlagsOut) *kernelFlagsOut = nullptr;
  void *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadWholeFile(bootFilePath, path, &buffer, &size, true);
  if (EFI_ERROR(status)) return status;
  MeasureFile(path, buffer, size);
  PoolPtr<CHAR8> text(static_cast<CHAR8 *>(buffer));
  status = PlistParse(text.Get(), nullptr);
  if (EFI_ERROR(status)) return status;
  if (kernelFlagsOut) *kernelFlagsOut = PlistGetString(nullptr, "Kernel Flags", nullptr);
  return EFI_SUCCESS;
}

bool BuildNamedConfigPath(const CHAR8 *loadOptions, CHAR8 *buffer, UINTN bufferSize) {
  UINTN nameLength = 0;
  const CHAR8 *name = FindCommandLineOption(loadOptions, "config", &nameLength);
  if (!name || nameLength == 0) {
    name = kDefaultConfigName;
    nameLength = sizeof kDefaultConfigName - 1;
  }
  // Over the network the name is fetched from beside the loader as it stands.
  const bool inConfigFolder = !IsLoadFileBoot() && name[0] != '/' && name[0] != '\\';
  const UINTN folderLength = inConfigFolder ? sizeof kConfigFolder - 1 : 0;
  const UINTN suffixLength = sizeof kConfigSuffix - 1;
  if (nameLength >= bufferSize || folderLength + nameLength + suffixLength + 1 > bufferSize) return false;
  MemCopy(buffer, kConfigFolder, folderLength);
  MemCopy(buffer + folderLength, name, nameLength);
  MemCopy(buffer + folderLength + nameLength, kConfigSuffix, suffixLength + 1);
  // A volume's file system separates names only with backslashes and refuses '/'.
  if (!IsLoadFileBoot()) StrReplaceChar(buffer, '/', '\\');
  return true;
}

const CHAR8 *LoadBootConfiguration(const CHAR8 *loadOptions, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath) {
  const CHAR8 *kernelFlags = nullptr;
  PoolPtr<CHAR8> besideLoader(ConfigBesideLoader(bootFilePath));
  if (besideLoader && !EFI_ERROR(ReadConfigFile(bootFilePath, besideLoader.Get(), &kernelFlags))) return kernelFlags;
  CHAR8 path[kConfigPathBufferSize];
  if (!BuildNamedConfigPath(loadOptions, path, sizeof path)) return nullptr;
  (void)ReadConfigFile(bootFilePath, path, &kernelFlags);  // unread, it leaves no kernel flags
  return kernelFlags;
}
