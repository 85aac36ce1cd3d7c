// The hibernation preview as the kernel writes it, and what it must look like on the
// screen, computed the plain way: a run-length encoder for the rows and the 5 x 5
// binomial blur as a direct sum over each pixel's neighbourhood.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace preview_reference {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint32_t>;

inline void PutWord(Bytes &bytes, uint32_t word) {
  const size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(&bytes[at], &word, 4);
}
inline void SetWord(Bytes &bytes, size_t at, uint32_t word) { std::memcpy(&bytes[at], &word, 4); }

// Runs of three or more equal pixels become one repeated pixel, the rest literals.
inline Bytes EncodeRow(const uint32_t *row, uint32_t width) {
  Bytes out;
  uint32_t x = 0;
  while (x < width) {
    uint32_t same = 1;
    while (x + same < width && row[x + same] == row[x]) ++same;
    if (same >= 3) {
      PutWord(out, 0x01000000u | same);
      PutWord(out, row[x]);
      x += same;
      continue;
    }
    uint32_t literal = 0;
    while (x + literal < width) {
      uint32_t run = 1;
      while (x + literal + run < width && row[x + literal + run] == row[x + literal]) ++run;
      if (run >= 3) break;
      literal += run;
    }
    PutWord(out, literal);
    for (uint32_t k = 0; k < literal; ++k) PutWord(out, row[x + k]);
    x += literal;
  }
  return out;
}

// The description: header, row table, the given colour tables, then the rows.
inline Bytes BuildPreview(const std::vector<Pixels> &images, uint32_t width, uint32_t height,
                          const Bytes &colourTables = {}) {
  Bytes out;
  for (uint32_t word : {static_cast<uint32_t>(images.size()), width, height, 4u}) PutWord(out, word);
  out.resize(84, 0);
  const size_t table = out.size();
  out.resize(table + 4 * images.size() * height, 0);
  out.insert(out.end(), colourTables.begin(), colourTables.end());
  for (size_t image = 0; image < images.size(); ++image)
    for (uint32_t row = 0; row < height; ++row) {
      SetWord(out, table + 4 * (image * height + row), static_cast<uint32_t>(out.size()));
      const Bytes encoded = EncodeRow(&images[image][size_t{row} * width], width);
      out.insert(out.end(), encoded.begin(), encoded.end());
    }
  return out;
}

inline uint32_t Dimmed(uint32_t pixel) {
  const uint32_t luma = (((pixel >> 16) & 0xFF) * 13933 + ((pixel >> 8) & 0xFF) * 46871 + (pixel & 0xFF) * 4732) >> 16;
  return (luma * 19661 + 0x670000) >> 16;
}

// Neighbours left of and above the picture count as 0; right and below, the edge repeats.
inline Pixels Blurred(const Pixels &pixels, uint32_t width, uint32_t height) {
  static const uint32_t kWeights[5] = {1, 4, 6, 4, 1};
  Pixels out(pixels.size());
  const int64_t w = width, h = height;
  for (int64_t row = 0; row < h; ++row)
    for (int64_t column = 0; column < w; ++column) {
      uint32_t sum = 0;
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
          int64_t y = row - 2 + i, x = column - 2 + j;
          if (y < 0 || x < 0) continue;
          if (y >= h) y = h - 1;
          if (x >= w) x = w - 1;
          sum += kWeights[i] * kWeights[j] * Dimmed(pixels[y * w + x]);
        }
      const uint32_t grey = (sum + 128) >> 8;
      out[row * w + column] = grey << 16 | grey << 8 | grey;
    }
  return out;
}

}  // namespace preview_reference
