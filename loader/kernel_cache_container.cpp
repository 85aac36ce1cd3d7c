// The container header's checks and the unpacking of the image behind it. These work on
// the bytes they are given only; the load around them does the reading.
#include "firmware/text.h"
#include "decompress/decompress.h"
#include "loader/kernel_cache.h"

namespace {

// Turns a raw container header into values in processor order, compares its names with this
// machine's identity block, and decodes the packed image under length and checksum checks. Parsing
// must succeed before unpacking, because the parsed container carries the decoder choice, sizes
// and checksum that unpacking relies on.
constexpr UINT8 kSignature[4] = {'c', 'o', 'm', 'p'};
constexpr UINT8 kLzss[4] = {'l', 'z', 's', 's'};
constexpr UINT8 kLzvn[4] = {'l', 'z', 'v', 'n'};

// Swaps unconditionally, for a little-endian processor: stored bytes 00 01 00 00 load as 0x100 and
// become 0x10000, or 65536.
UINT32 BigEndian(UINT32 value) { return __builtin_bswap32(value); }

// A zero first byte accepts any identity; otherwise all size bytes must agree, including those
// after the end of the text.
bool Matches(const UINT8 *field, const UINT8 *identity, UINTN size) {
  return field[0] == 0 || MemCompare(field, identity, size) == 0;
}

}  // namespace

bool KernelCacheIsContainer(const KernelCacheHeader *header) {
  return MemCompare(header->signature, kSignature, sizeof kSignature) == 0;
}

EFI_STATUS KernelCacheParseHeader(const KernelCacheHeader *header, KernelCacheContainer *containerOut) {
  const bool lzvn = MemCompare(header->compressionType, kLzvn, sizeof kLzvn) == 0;
  if (!lzvn && MemCompare(header->compressionType, kLzss, sizeof kLzss) != 0) return EFI_NOT_FOUND;
  containerOut->lzvn = lzvn;
  containerOut->checksum = BigEndian(header->checksum);
  containerOut->uncompressedSize = BigEndian(header->uncompressedSize);
  containerOut->compressedSize = BigEndian(header->compressedSize);
  // Needs no swap, since zero is zero in either byte order.
  containerOut->slideAllowed = header->slideAllowed != 0;
  return EFI_SUCCESS;
}

bool KernelCacheMatchesIdentity(const KernelCacheHeader *header, const UINT8 identity[kKernelCacheIdentitySize]) {
  return Matches(header->platformName, identity, kKernelCachePlatformNameSize) &&
         Matches(header->rootPath, identity + kKernelCachePlatformNameSize, kKernelCacheRootPathSize);
}

EFI_STATUS KernelCacheUnpack(const KernelCacheContainer *container, const UINT8 *packed, UINT8 *image) {
  UINT32 produced = 0;
  const EFI_STATUS status =
      container->lzvn
          ? DecompressLzvn(packed, container->compressedSize, image, container->uncompressedSize, &produced)
          : DecompressLzss(packed, container->compressedSize, image, container->uncompressedSize, &produced);
  if (EFI_ERROR(status)) return status;
  // Comes before the checksum, which reads uncompressedSize bytes and after a short decode would
  // cover bytes the decoder never produced.
  if (produced != container->uncompressedSize) return EFI_NOT_FOUND;
  if (ComputeAdler32(image, container->uncompressedSize) != container->checksum) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}
