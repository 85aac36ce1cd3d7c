/*
 * Packs an image into a kernel-cache container. WriteContainer checks the sizes, compresses the
 * image, fills a zeroed header and appends the packed bytes; on an error it returns no bytes.
 * RootPath is a separate helper whose result a caller can pass in as the root path option.
 */
#include "tools/lib/kernel_cache_writer.h"

#include <algorithm>

#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"

namespace kcache {
namespace {

void PutBigEndian(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void PutText(Bytes &bytes, size_t offset, const std::string &text) {
  // Writes no terminator and checks no bounds, so the caller must know the text fits. Shorter
  // names end in the header's zeros; a 64-byte name has no NUL.
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

uint32_t Adler32(const uint8_t *data, size_t size) {
  constexpr uint32_t kModulus = 65521;
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < size; ++i) {
    // Reducing at each step keeps both sums far below 32 bits. The single byte 0x61 makes both 98,
    // giving 0x00620062.
    a = (a + data[i]) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16) | a;
}

Bytes RootPath(const Bytes &devicePath, const std::string &kernelPath) {
  Bytes root(devicePath.begin(),
             devicePath.begin() + static_cast<std::ptrdiff_t>(std::min(devicePath.size(), kRootPathSize)));
  // A device path of 250 bytes leaves 6 for the kernel path, and one of 256 or more leaves none.
  const size_t room = kRootPathSize - root.size();
  root.insert(root.end(), kernelPath.begin(),
              kernelPath.begin() + static_cast<std::ptrdiff_t>(std::min(kernelPath.size(), room)));
  return root;
}

Written WriteContainer(const Bytes &image, const Options &options) {
  Written written;
  if (options.platformName.size() > kPlatformNameSize) {
    written.error = "the platform name is longer than 64 bytes";
    return written;
  }
  if (options.rootPath.size() > kRootPathSize) {
    written.error = "the root path is longer than 256 bytes";
    return written;
  }
  if (image.size() > UINT32_MAX) {
    written.error = "the image does not fit a 32-bit size";
    return written;
  }
  const Bytes packed = options.compression == Compression::Lzvn ? LzvnEncode(image.data(), image.size())
                                                                : LzssEncode(image.data(), image.size());
  if (packed.size() > UINT32_MAX) {
    written.error = "the packed image does not fit a 32-bit size";
    return written;
  }
  written.checksum = Adler32(image.data(), image.size());
  Bytes &out = written.bytes;
  out.assign(kHeaderSize, 0);
  PutText(out, 0, "comp");
  PutText(out, 4, options.compression == Compression::Lzvn ? "lzvn" : "lzss");
  PutBigEndian(out, 8, written.checksum);
  PutBigEndian(out, 12, static_cast<uint32_t>(image.size()));
  PutBigEndian(out, 16, static_cast<uint32_t>(packed.size()));
  PutBigEndian(out, 20, options.slideAllowed ? 1 : 0);
  PutText(out, 64, options.platformName);
  // The 256 bytes from 128 end exactly at the header's 384.
  std::copy(options.rootPath.begin(), options.rootPath.end(), out.begin() + 128);
  out.insert(out.end(), packed.begin(), packed.end());
  return written;
}

}  // namespace kcache
