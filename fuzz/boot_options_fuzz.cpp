// The boot options as a whole: GatherBootOptions over arbitrary load options, the NVRAM
// variables it reads ("boot-args", the two boot-file device paths, "recovery-boot-mode"), a
// configuration file of arbitrary bytes, the safe, auxiliary-partition and network modes
// and an allocation that fails at any point. It either succeeds with a command line and a
// kernel path or ends with EFI_OUT_OF_RESOURCES and keeps nothing; everything it gathered
// goes back when released.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>

#include "state/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_volume.h"
#include "state/kernel_slide.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "fuzz/fuzz_support.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr char kConfigPath[] = "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist";
constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

simfw::Bytes ConsumeBytes(FuzzedDataProvider &in, size_t most) {
  const std::string s = in.ConsumeRandomLengthString(most);
  return simfw::Bytes(s.begin(), s.end());
}

// A text inside its own heap block, so that ASan sees a read past its NUL.
std::unique_ptr<char[]> ExactCopy(const std::string &s) {
  const size_t length = std::strlen(s.c_str());
  std::unique_ptr<char[]> out(new char[length + 1]);
  std::memcpy(out.get(), s.c_str(), length + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  const uint16_t flags = in.ConsumeIntegral<uint16_t>();

  auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  volume.AddFile("System\\Library\\Kernels\\kernel", simfw::Bytes{'k'});
  const simfw::Bytes fileBytes = simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End();
  const auto *filePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(simfw::KeepBytes(fileBytes));
  if (EFI_ERROR(OpenBootVolume(volume.handle, filePath, true))) return 0;
  // A network boot's device path; the files still come from the volume.
  const EFI_DEVICE_PATH_PROTOCOL *devicePath =
      (flags & 0x8) ? static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
                          simfw::KeepBytes(simfw::DevicePathBuilder().Pci(0, 3).Mac(kMac).End()))
                    : GetHandleDevicePath(volume.handle);

  SetKernelSlide((flags & 0x1) != 0, 3);
  if (flags & 0x2) BootModeUpdate(BOOT_MODE_SAFE, 0);
  if (flags & 0x4) BootModeUpdate(BOOT_MODE_AUX_PARTITION, 0);
  if (flags & 0x100) BootModeUpdate(BOOT_MODE_HIBERNATE_RESUME, 0);
  const char16_t *const variables[] = {u"boot-args", u"efi-boot-kernelcache-data", u"efi-boot-file-data",
                                       u"recovery-boot-mode"};
  for (size_t i = 0; i < 4; ++i)
    if (flags & (0x10 << i)) simfw::SetVariable(variables[i], LOADER_VENDOR_VARIABLE_GUID, 7, ConsumeBytes(in, 600));
  if (flags & 0x200) volume.AddFile(kConfigPath, ConsumeBytes(in, 4096));
  const int failAfter = in.ConsumeIntegralInRange<int>(-1, 40);
  auto options = ExactCopy(in.ConsumeRemainingBytesAsString());

  const size_t liveBefore = MemoryLiveCount();
  CHAR8 *line = reinterpret_cast<CHAR8 *>(1);
  simfw::FailAllocationsAfter(failAfter);
  const EFI_STATUS status = GatherBootOptions(options.get(), &line, devicePath, filePath);
  simfw::FailAllocationsAfter(-1);

  if (status == EFI_SUCCESS) {
    FuzzCheck(line != nullptr);
    const size_t length = std::strlen(line);
    FuzzCheck(length == 0 || line[0] == ' ');
    FuzzCheck(GetKernelPath() != nullptr);
    // Paths reach the volume with its own separator.
    for (const CHAR8 *path : {GetKernelPath(), GetKernelCachePath(), GetRamDiskPath()})
      FuzzCheck(!path || !std::strchr(path, '/'));
  } else {
    FuzzCheck(status == EFI_OUT_OF_RESOURCES);
    FuzzCheck(line == nullptr);
    FuzzCheck(!GetKernelPath() && !GetKernelCachePath() && !GetRamDiskPath());
  }

  PoolFree(line);
  BootFileSettingsRelease();
  // The configuration's tree stays for the boot; once it is freed only the parser's node
  // blocks remain.
  PlistFree(ConfigDictionary);
  ConfigDictionary = nullptr;
  const PlistPoolStats stats = PlistGetPoolStats();
  FuzzCheck(stats.nodesInUse == 0 && stats.internedTexts == 0);
  FuzzCheck(MemoryLiveCount() == liveBefore + stats.nodeBlocks);
  return 0;
}
