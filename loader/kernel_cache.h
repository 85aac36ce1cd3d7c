// Kernel loading from a kernel cache (the kernel with its extensions, linked ahead of time
// and usually compressed), or from the bare kernel file, and the optional RAM disk. The
// paths and device paths come from the boot-file settings (boot/boot_options.h).
#pragma once
#include "efi/efi.h"
#include "loader/kernel_cache_format.h"
#include "loader/kernel_image_info.h"

// Chooses a usable cache, checks its container against this machine, unpacks and places
// it, and publishes the checksum as /chosen "boot-kernelcache-adler32". bootDevicePath is
// the boot volume's device path (part of the identity block). info must be zeroed.
[[nodiscard]] EFI_STATUS LoadKernelCache(KernelImageInfo *info, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath);

// A cache is fresh when its modification time is exactly one second after the newer of the
// kernel file and the extensions folder (or when the cache was named explicitly). A stale
// candidate is EFI_NOT_FOUND, and so is a missing one when a kernel-cache path is
// configured; without one, a candidate that cannot be opened is simply not usable. The two
// padding bytes of the times are not compared.
[[nodiscard]] EFI_STATUS CheckKernelCacheFresh(const CHAR8 *candidatePath, bool *usableOut);

// The identity block: the platform's model name, the boot volume's device path and the
// text of pathText (the kernel path or, without one, the kernel-cache path), each cut to
// its room.
void BuildKernelCacheIdentity(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath, const CHAR8 *pathText,
                              UINT8 identityOut[kKernelCacheIdentitySize]);

// Container checks, in the order the load makes them. KernelCacheIsContainer: the header
// starts with "comp". KernelCacheParseHeader: a known compression type (else EFI_NOT_FOUND).
// KernelCacheMatchesIdentity: a platform name and a root path that are empty or equal to
// the identity's. KernelCacheUnpack: decodes into image (uncompressedSize bytes) and checks
// the length and the checksum (EFI_NOT_FOUND); decoder errors come back as they are.
bool KernelCacheIsContainer(const KernelCacheHeader *header);
[[nodiscard]] EFI_STATUS KernelCacheParseHeader(const KernelCacheHeader *header, KernelCacheContainer *containerOut);
bool KernelCacheMatchesIdentity(const KernelCacheHeader *header, const UINT8 identity[kKernelCacheIdentitySize]);
[[nodiscard]] EFI_STATUS KernelCacheUnpack(const KernelCacheContainer *container, const UINT8 *packed, UINT8 *image);

// Places the bare kernel from the kernel path, opened as a kernel file.
[[nodiscard]] EFI_STATUS LoadKernelFile(KernelImageInfo *info);

// Reads the RAM disk into kernel memory above the kernel and announces it as the memory-map
// entry "RAMDisk". A Mach-O file gives its x86-64 image; any other file is taken whole.
[[nodiscard]] EFI_STATUS LoadRamDisk();
