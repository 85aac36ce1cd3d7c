// Writes kernel-cache containers: the 384-byte header (big-endian numbers, the platform
// name and root path the loader matches) in front of an image packed by our LZVN or LZSS
// encoder. The image is stored as given; nothing checks that it is a Mach-O file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kcache {

using Bytes = std::vector<uint8_t>;

enum class Compression { Lzvn, Lzss };

constexpr size_t kHeaderSize = 384;
constexpr size_t kPlatformNameSize = 64;
constexpr size_t kRootPathSize = 256;

struct Options {
  Compression compression = Compression::Lzvn;
  std::string platformName;  // at most 64 bytes; empty: any machine
  Bytes rootPath;            // at most 256 bytes; empty: any volume and kernel path
  bool slideAllowed = true;
};

struct Written {
  Bytes bytes;
  uint32_t checksum = 0;  // Adler-32 of the image
  std::string error;      // empty on success
  bool ok() const { return error.empty(); }
};

Written WriteContainer(const Bytes &image, const Options &options);

// The root path the loader builds for a boot volume: the device path's bytes (end node
// included) cut to 256, then the kernel path's characters, cut to what is left.
Bytes RootPath(const Bytes &devicePath, const std::string &kernelPath);

uint32_t Adler32(const uint8_t *data, size_t size);

}  // namespace kcache
