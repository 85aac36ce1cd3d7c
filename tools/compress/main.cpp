// compress lzvn|lzss INPUT OUTPUT: packs a file with our encoders (kernel caches, pictures).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"

int main(int argc, char **argv) {
  if (argc != 4 || (std::strcmp(argv[1], "lzvn") != 0 && std::strcmp(argv[1], "lzss") != 0)) {
    std::fprintf(stderr, "usage: compress lzvn|lzss INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "compress: cannot read %s\n", argv[2]);
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> packed =
      argv[1][2] == 'v' ? LzvnEncode(data.data(), data.size()) : LzssEncode(data.data(), data.size());
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char *>(packed.data()), static_cast<std::streamsize>(packed.size()));
  if (!out) {
    std::fprintf(stderr, "compress: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%s: %zu -> %zu bytes\n", argv[1], data.size(), packed.size());
  return 0;
}
