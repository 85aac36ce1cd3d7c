#include "tools/lib/lzss_encoder.h"

#include "tools/lib/lz_match_finder.h"

namespace {

constexpr size_t kRingSize = 4096;
constexpr size_t kRingStart = kRingSize - 18;
constexpr size_t kMatchMin = 3;
constexpr size_t kMatchMax = 18;
// The decoder reads a ring slot before it overwrites it, so a match may reach back the
// whole ring; one less keeps the slot arithmetic plainly inside it.
constexpr size_t WINDOW = kRingSize - 1;

}  // namespace

std::vector<uint8_t> LzssEncode(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size + size / 8 + 16);
  lz::MatchFinder finder(data, size, WINDOW, kMatchMax, 32);
  size_t flagIndex = 0;
  int items = 8;
  size_t pos = 0;
  while (pos < size) {
    if (items == 8) {
      flagIndex = out.size();
      out.push_back(0);
      items = 0;
    }
    const lz::MatchCandidate m = finder.Find(pos);
    if (m.length >= kMatchMin) {
      const size_t ringOffset = (kRingStart + pos - m.distance) & (kRingSize - 1);
      out.push_back(static_cast<uint8_t>(ringOffset & 0xFF));
      out.push_back(static_cast<uint8_t>(((ringOffset >> 4) & 0xF0) | (m.length - kMatchMin)));
      pos += m.length;
    } else {
      out[flagIndex] |= static_cast<uint8_t>(1u << items);
      out.push_back(data[pos]);
      pos += 1;
    }
    ++items;
  }
  return out;
}
