// The loader's own image as the debugger reads it to describe the loader to the host (the
// module record, the symbol load): a DOS header whose e_lfanew points at the PE signature,
// and the optional header's entry point, image size and checksum. Offsets are the PE
// format's, typed here, not taken from the loader's header records.
#pragma once
#include <cstdint>
#include <cstring>

#include "firmware/firmware_refs.h"
#include "tests/simfw/simfw.h"

namespace fake_pe {

constexpr uint32_t kHeadersAt = 0x80;                    // e_lfanew
constexpr uint32_t kOptionalHeaderAt = kHeadersAt + 24;  // after the signature and file header

struct Fields {
  uint32_t entryOffset = 0;
  uint32_t imageSize = 0;
  uint32_t checksum = 0;
};

inline void Put32(uint8_t *at, uint32_t value) { std::memcpy(at, &value, 4); }

// Writes the headers into a zeroed buffer of at least a page.
inline void WriteHeaders(uint8_t *image, const Fields &fields) {
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image + 60, kHeadersAt);
  std::memcpy(image + kHeadersAt, "PE\0\0", 4);
  Put32(image + kOptionalHeaderAt + 16, fields.entryOffset);
  Put32(image + kOptionalHeaderAt + 56, fields.imageSize);
  Put32(image + kOptionalHeaderAt + 64, fields.checksum);
}

// A zeroed page of loader code holding the headers, made the loaded image's base.
inline uint8_t *InstallLoaderImage(const Fields &fields) {
  EFI_PHYSICAL_ADDRESS at = 0;
  if (gBS->AllocatePages(AllocateAnyPages, EfiLoaderCode, 1, &at) != EFI_SUCCESS) return nullptr;
  auto *image = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at));
  std::memset(image, 0, EFI_PAGE_SIZE);
  WriteHeaders(image, fields);
  simfw::LoadedImage()->ImageBase = image;
  return image;
}

}  // namespace fake_pe
