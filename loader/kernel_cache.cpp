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
#include "loader/macho_commands.h"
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

// The start of the image decoded ahead to see its layout: the header and load commands of a
// kernel are a few KiB.
constexpr UINT32 kImagePrefixSize = 64 * 1024;

// What a produced image is made from: the packed bytes, decoded and checked in one go.
struct PackedImage {
  const KernelCacheContainer *container;
  const UINT8 *packed;
};

EFI_STATUS ProducePackedImage(void *context, UINT8 *destination) {
  const PackedImage *image = static_cast<const PackedImage *>(context);
  return KernelCacheUnpack(image->container, image->packed, destination);
}

// Whether the decoded start of an image is a thin x86-64 Mach-O whose placement can begin
// before the rest is decoded: its load commands lie in the start, and its header leaves
// the slide as it is (a failing image must not change it before its checksum is known).
bool PrefixAllowsProducing(const UINT8 *prefix, UINT32 length) {
  if (length < sizeof(MachOHeader64)) return false;
  const MachOHeader64 header = ReadRecord<MachOHeader64>(prefix);
  if (header.magic != MH_MAGIC_64 || header.sizeofcmds > length - sizeof header) return false;
  return (header.flags & MH_PIE) || !BootModeTest(BOOT_MODE_SLIDE);
}

// Places the image in the open container: decoded straight into kernel memory where its
// start shows a layout that allows it, else decoded into a memory file first, with the
// length and the checksum verified before anything of it is looked at.
[[nodiscard]] EFI_STATUS LoadContainer(FileHandle *file, const KernelCacheHeader *header,
                                       const UINT8 identity[kKernelCacheIdentitySize], KernelImageInfo *info,
                                       UINT32 *checksumOut) {
  KernelCacheContainer container = {};
  EFI_STATUS status = KernelCacheParseHeader(header, &container);
  if (EFI_ERROR(status)) return status;
  if (!container.slideAllowed) SetKernelSlide(false, 0);
  if (!KernelCacheMatchesIdentity(header, identity)) return EFI_NOT_FOUND;

  PoolPtr<UINT8> packed = PoolPtr<UINT8>::Allocate(container.compressedSize);
  if (!packed) return EFI_OUT_OF_RESOURCES;
  status = ReadAll(file, packed.Get(), container.compressedSize);
  if (EFI_ERROR(status)) return status;
  FileClose(file);

  const UINT32 prefixSize =
      container.uncompressedSize < kImagePrefixSize ? container.uncompressedSize : kImagePrefixSize;
  PoolPtr<UINT8> prefix = PoolPtr<UINT8>::Allocate(prefixSize ? prefixSize : 1);
  if (!prefix) return EFI_OUT_OF_RESOURCES;
  UINT32 decoded = 0;
  // A decoder stops without complaint when the capacity is full, so this reads only the
  // start of the stream; a failure here leaves the whole decode below to report it.
  const EFI_STATUS prefixStatus =
      container.lzvn ? DecompressLzvn(packed.Get(), container.compressedSize, prefix.Get(), prefixSize, &decoded)
                     : DecompressLzss(packed.Get(), container.compressedSize, prefix.Get(), prefixSize, &decoded);
  if (!EFI_ERROR(prefixStatus) && PrefixAllowsProducing(prefix.Get(), decoded)) {
    FileOpenMemory(file, prefix.Release(), decoded);
    PackedImage image = {&container, packed.Get()};
    status = LoadMachOProduced(file, {&image, container.uncompressedSize, ProducePackedImage}, info);
  } else {
    prefix.Reset();
    PoolPtr<UINT8> unpacked = PoolPtr<UINT8>::Allocate(container.uncompressedSize);
    if (!unpacked) return EFI_OUT_OF_RESOURCES;
    status = KernelCacheUnpack(&container, packed.Get(), unpacked.Get());
    if (EFI_ERROR(status)) return status;
    packed.Reset();
    FileOpenMemory(file, unpacked.Release(), container.uncompressedSize);
    status = LoadMachO(file, info);
  }
  if (EFI_ERROR(status)) return status;
  *checksumOut = container.checksum;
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
    status = LoadContainer(&file, &header, identity, info, &published);
  } else {
    status = FileSeek(&file, 0);
    if (EFI_ERROR(status)) return status;
    status = LoadMachO(&file, info);
  }
  if (EFI_ERROR(status)) return status;
  if (DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true))
    // Not checked: the kernel boots without the checksum.
    (void)DeviceTreeAddProperty(chosen, "boot-kernelcache-adler32", &published, sizeof published, true);
  return EFI_SUCCESS;
}
