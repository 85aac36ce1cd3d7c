// LoadKernelCache over an arbitrary prelinked-kernel file on a simulated volume, with nothing
// to compare its time with (so it is always fresh): the container header, the identity
// checks, both decoders, the checksum and the hand-over to the Mach-O loader. The first byte
// picks the platform name the identity block carries. A failed load must give back every
// pool block it took and publish nothing.
// Seeds: fuzz/seeds/kernel_cache, containers made by mkcache from the macho_load seeds.
#include <cstdint>
#include <cstring>
#include <string>

#include "boot/boot_options.h"
#include "boot/boot_options_steps.h"
#include "efi/efi_guids.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "loader/kernel_cache.h"
#include "tests/simfw/simfw.h"

namespace {

// Larger sizes would only fail the allocation: keep the fuzzer's memory limit out of it.
constexpr uint32_t kMaxClaimedSize = 16u << 20;

size_t LivePoolRecords() {
  size_t n = 0;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) n += r->poolPointer != nullptr;
  return n;
}

uint32_t BigEndianAt(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool Published() {
  const DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false);
  UINT32 length = 0;
  return chosen && DeviceTreeGetProperty(chosen, "boot-kernelcache-adler32", &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 0x200000) return 0;
  const uint8_t *file = data + 1;
  const size_t fileSize = size - 1;
  // Universal files are the slice fuzzer's; here the container is at the start.
  if (fileSize >= 4 && (std::memcmp(file, "\xCA\xFE\xBA\xBE", 4) == 0 || std::memcmp(file, "\xBE\xBA\xFE\xCA", 4) == 0))
    return 0;
  if (fileSize >= 20 && std::memcmp(file, "comp", 4) == 0 &&
      (BigEndianAt(file + 12) > kMaxClaimedSize || BigEndianAt(file + 16) > kMaxClaimedSize))
    return 0;

  simfw::Reset();
  const simfw::Bytes bootPath = simfw::DevicePathBuilder().Pci(0, 0x1F).End();
  simfw::SimVolume &volume = simfw::AddVolume(bootPath);
  volume.AddFile("System\\Library\\Prelinkedkernels\\prelinkedkernel", simfw::Bytes(file, file + fileSize));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  simfw::SystemTable()->BootServices->HandleProtocol(
      volume.handle, const_cast<EFI_GUID *>(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), reinterpret_cast<void **>(&fs));
  EFI_FILE_PROTOCOL *root = nullptr;
  fs->OpenVolume(fs, &root);
  FileSetBootVolume({root, nullptr});
  (void)DeviceTreeInitialize();
  static const char16_t *const kModels[] = {u"Sample7,1", u"ACPI", u""};
  const std::u16string model = kModels[data[0] % 3];
  if (!model.empty())
    (void)DeviceTreeAddProperty(DeviceTreeFindNode("/efi/platform", true), "Model", model.c_str(),
                                static_cast<UINT32>((model.size() + 1) * 2), true);
  BootFileSettingsForGathering().kernelPath = StrDup("System\\Library\\Kernels\\kernel");

  const size_t pool = LivePoolRecords();
  KernelImageInfo info = {};
  const EFI_STATUS status = LoadKernelCache(&info, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bootPath.data()));
  if (EFI_ERROR(status)) {
    if (LivePoolRecords() != pool) __builtin_trap();
    if (Published()) __builtin_trap();
  } else if (!Published()) {
    __builtin_trap();
  }
  root->Close(root);
  if (volume.openFiles != 0) __builtin_trap();
  return 0;
}
