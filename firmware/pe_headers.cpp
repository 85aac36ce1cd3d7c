/*
 * Accepts a PE image by its two signatures, then reads size, checksum and entry point through the
 * header pointer this yields, so a null or rejected image gives 0 or null.
 */
#include "firmware/pe_headers.h"

#include "firmware/text.h"

namespace {

template <typename T>
T ReadUnaligned(const UINT8 *p) {
  T value;
  MemCopy(&value, p, sizeof value);
  return value;
}

}  // namespace

const PeNtHeaders32 *FindPeHeaders(const void *image) {
  if (!image) return nullptr;
  const auto *base = static_cast<const UINT8 *>(image);
  if (ReadUnaligned<UINT16>(base) != kDosSignature) return nullptr;
  // Byte 60 of the DOS header holds the distance from the image start to the PE signature.
  const UINT32 offset = ReadUnaligned<UINT32>(base + 60);
  if (ReadUnaligned<UINT32>(base + offset) != kPeSignature) return nullptr;
  return reinterpret_cast<const PeNtHeaders32 *>(base + offset);
}

UINT32 GetPeImageSize(const void *image) {
  const PeNtHeaders32 *nt = FindPeHeaders(image);
  return nt ? nt->sizeOfImage : 0;
}

UINT32 GetPeChecksum(const void *image) {
  const PeNtHeaders32 *nt = FindPeHeaders(image);
  return nt ? nt->checkSum : 0;
}

void *GetPeEntryPoint(void *image) {
  const PeNtHeaders32 *nt = FindPeHeaders(image);
  // The entry point is relative to the image base, so the image must be laid out as loaded, not as
  // in the file.
  return nt ? static_cast<UINT8 *>(image) + nt->addressOfEntryPoint : nullptr;
}
