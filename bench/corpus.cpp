/*
 * Joins the system's x86-64 shared objects, in path order, into one byte image of at most 32 MiB
 * that serves as sample data for the benchmarks.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench/bench_support.h"

namespace {

constexpr size_t IMAGE_SIZE = 32u << 20;

std::vector<uint8_t> Assemble() {
  std::vector<std::filesystem::path> files;
  for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib"}) {
    std::error_code ec;
    // With ec passed, a directory that cannot be opened gives an empty range instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file(ec) && name.find(".so") != std::string::npos) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());  // the same image on every run
  std::vector<uint8_t> image;
  for (const auto &file : files) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    if (!in.read(magic, 4) || std::string(magic, 4) !=
                                  "\x7f"
                                  "ELF")
      continue;
    in.seekg(0);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first because byte 18, the low byte of the ELF machine field, is read
    // next.
    if (bytes.size() < 19 || bytes[4] != 2 || bytes[18] != 62) continue;  // 64-bit, x86-64 only
    image.insert(image.end(), bytes.begin(), bytes.end());
    if (image.size() >= IMAGE_SIZE) break;
  }
  // Cuts the last file short, so 30 MiB plus a 5 MiB file ends at 32; a smaller total stays as it
  // is.
  image.resize(std::min(image.size(), IMAGE_SIZE));
  return image;
}

}  // namespace

const std::vector<uint8_t> &KernelSizedImage() {
  static const std::vector<uint8_t> image = Assemble();
  return image;
}
