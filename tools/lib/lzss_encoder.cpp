#include "tools/lib/lzss_encoder.h"

#include "tools/lib/lz_match_finder.h"

namespace {

constexpr size_t RING_SIZE = 4096;
constexpr size_t RING_START = RING_SIZE - 18;
constexpr size_t MATCH_MIN = 3;
constexpr size_t MATCH_MAX = 18;
// The decoder reads a ring slot before it overwrites it, so a match may reach back the
// whole ring; one less keeps the slot arithmetic plainly inside it.
constexpr size_t WINDOW = RING_SIZE - 1;

}  // namespace

std::vector<uint8_t> LzssEncode(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size + size / 8 + 16);
  lz::MatchFinder finder(data, size, WINDOW, MATCH_MAX, 32);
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
    if (m.length >= MATCH_MIN) {
      const size_t ringOffset = (RING_START + pos - m.distance) & (RING_SIZE - 1);
      out.push_back(static_cast<uint8_t>(ringOffset & 0xFF));
      out.push_back(static_cast<uint8_t>(((ringOffset >> 4) & 0xF0) | (m.length - MATCH_MIN)));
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
