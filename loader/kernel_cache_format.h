// The kernel-cache container: a 384-byte header in front of the compressed kernel image,
// and the identity block a cache carries to say which machine and volume it was built for.
// Numbers in the header are big-endian; the tags are compared byte for byte.
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kKernelCachePlatformNameSize = 64;
constexpr UINTN kKernelCacheRootPathSize = 256;
constexpr UINTN kKernelCacheIdentitySize = kKernelCachePlatformNameSize + kKernelCacheRootPathSize;

struct KernelCacheHeader {
  UINT8 signature[4];        // "comp"; anything else is an uncompressed image
  UINT8 compressionType[4];  // "lzss" or "lzvn"
  UINT32 checksum;           // Adler-32 of the uncompressed image
  UINT32 uncompressedSize;
  UINT32 compressedSize;  // bytes after the header
  UINT32 slideAllowed;    // zero turns the kernel slide off
  UINT8 reserved[40];
  UINT8 platformName[kKernelCachePlatformNameSize];  // empty, or identity bytes 0-63
  UINT8 rootPath[kKernelCacheRootPathSize];          // empty, or identity bytes 64-319
};
static_assert(sizeof(KernelCacheHeader) == 384);
static_assert(__builtin_offsetof(KernelCacheHeader, compressionType) == 4);
static_assert(__builtin_offsetof(KernelCacheHeader, checksum) == 8);
static_assert(__builtin_offsetof(KernelCacheHeader, uncompressedSize) == 12);
static_assert(__builtin_offsetof(KernelCacheHeader, compressedSize) == 16);
static_assert(__builtin_offsetof(KernelCacheHeader, slideAllowed) == 20);
static_assert(__builtin_offsetof(KernelCacheHeader, reserved) == 24);
static_assert(__builtin_offsetof(KernelCacheHeader, platformName) == 64);
static_assert(__builtin_offsetof(KernelCacheHeader, rootPath) == 128);

// What a container header says, numbers in the processor's order.
struct KernelCacheContainer {
  bool lzvn;  // else LZSS
  UINT32 checksum;
  UINT32 uncompressedSize;
  UINT32 compressedSize;
  bool slideAllowed;
};
