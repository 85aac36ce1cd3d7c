// Choosing the kernel cache, reading its container and placing the image it holds.
#include "state/boot_mode.h"
#include "state/boot_observer.h"
#include "state/boot_file_settings.h"
#include "state/kernel_slide.h"
#include "firmware/file.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "decompress/decompress.h"
#include "loader/kernel_cache.h"
#include "loader/macho.h"
#include "measure/measure.h"

namespace {

constexpr UINTN kCandidateBufferSize = 1024;
constexpr const CHAR8 *kDefaultCandidates[] = {
    "System\\Library\\Prelinkedkernels\\prelinkedkernel",
    "System\\Library\\Caches\\com.dadoz.kext.caches\\Startup\\kernelcache",
};

// A path longer than the buffer is refused rather than cut, so a wrong file is never opened.
bool TakeCandidate(CHAR8 (&candidate)[kCandidateBufferSize], const CHAR8 *path) {
  if (StrLength(path) >= kCandidateBufferSize) return false;
  StrCopy(candidate, path);
  return true;
}

// Leaves the chosen path in candidate.
[[nodiscard]] EFI_STATUS ChooseKernelCache(CHAR8 (&candidate)[kCandidateBufferSize]) {
  const CHAR8 *configured = GetKernelCachePath();
  if (IsLoadFileBoot()) {
    // The device path names the file; the text may be empty.
    ObserveKernelCache(configured ? configured : "", KERNEL_CACHE_NAMED, EFI_SUCCESS);
    return TakeCandidate(candidate, configured ? configured : "") ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  const CHAR8 *candidates[] = {configured, kDefaultCandidates[0], kDefaultCandidates[1]};
  for (const CHAR8 *path : candidates) {
    if (!path || !path[0]) continue;
    // Only the configured path can be too long, and a configured cache that cannot be
    // opened ends the load.
    if (!TakeCandidate(candidate, path)) return EFI_NOT_FOUND;
    bool usable = false;
    const EFI_STATUS status = CheckKernelCacheFresh(candidate, &usable);
    if (EFI_ERROR(status)) return status;
    if (usable) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Reads exactly length bytes; a short read means the file is not what its header claims.
[[nodiscard]] EFI_STATUS ReadAll(FileHandle *file, void *buffer, UINTN length) {
  UINTN got = 0;
  const EFI_STATUS status = FileRead(file, buffer, length, &got, false);
  if (EFI_ERROR(status)) return status;
  return got == length ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Turns the open container into a memory file over the unpacked image. *checksumOut gets
// the image's checksum.
[[nodiscard]] EFI_STATUS UnpackContainer(FileHandle *file, const KernelCacheHeader *header,
                                         const UINT8 identity[kKernelCacheIdentitySize], UINT32 *checksumOut) {
  KernelCacheContainer container = {};
  EFI_STATUS status = KernelCacheParseHeader(header, &container);
  if (EFI_ERROR(status)) return status;
  if (!container.slideAllowed) SetKernelSlide(false, 0);
  if (!KernelCacheMatchesIdentity(header, identity)) return EFI_NOT_FOUND;

  PoolPtr<UINT8> packed = PoolPtr<UINT8>::Allocate(container.compressedSize);
  if (!packed) return EFI_OUT_OF_RESOURCES;
  status = ReadAll(file, packed.Get(), container.compressedSize);
  if (EFI_ERROR(status)) return status;
  PoolPtr<UINT8> image = PoolPtr<UINT8>::Allocate(container.uncompressedSize);
  if (!image) return EFI_OUT_OF_RESOURCES;
  status = KernelCacheUnpack(&container, packed.Get(), image.Get());
  if (EFI_ERROR(status)) return status;
  packed.Reset();
  *checksumOut = container.checksum;
  FileClose(file);
  FileOpenMemory(file, image.Release(), container.uncompressedSize);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadKernelCache(KernelImageInfo *info, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  if (BootModeTest(BOOT_MODE_CUSTOM_KERNEL)) return EFI_NOT_FOUND;
  const CHAR8 *kernelPath = GetKernelPath();
  UINT8 identity[kKernelCacheIdentitySize];
  BuildKernelCacheIdentity(bootDevicePath, kernelPath ? kernelPath : GetKernelCachePath(), identity);
  // An uncompressed cache publishes the identity checksum, in big-endian order.
  UINT32 published = __builtin_bswap32(ComputeAdler32(identity, kKernelCacheIdentitySize));

  CHAR8 candidate[kCandidateBufferSize];
  EFI_STATUS status = ChooseKernelCache(candidate);
  if (EFI_ERROR(status)) return status;

  FileHandle file = {};
  FileGuard guard(&file);
  status = FileOpen(candidate, GetKernelCacheDevicePath(), &file, kFileOpenAny);
  if (EFI_ERROR(status)) return status;
  MeasureOpenFile(&file, candidate);
  status = SelectMachOSlice(&file, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  KernelCacheHeader header;
  status = ReadAll(&file, &header, sizeof header);
  if (EFI_ERROR(status)) return status;
  if (KernelCacheIsContainer(&header)) {
    status = UnpackContainer(&file, &header, identity, &published);
  } else {
    status = FileSeek(&file, 0);
  }
  if (EFI_ERROR(status)) return status;

  status = LoadMachO(&file, info);
  if (EFI_ERROR(status)) return status;
  if (DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true))
    // Not checked: the kernel boots without the checksum.
    (void)DeviceTreeAddProperty(chosen, "boot-kernelcache-adler32", &published, sizeof published, true);
  return EFI_SUCCESS;
}
