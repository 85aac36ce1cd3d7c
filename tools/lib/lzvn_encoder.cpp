#include "tools/lib/lzvn_encoder.h"

#include <algorithm>

#include "tools/lib/lz_match_finder.h"

namespace {

constexpr size_t kMatchMin = 3;
// Fewer, longer opcodes decode faster; three-byte matches are taken only at the previous
// distance, where the opcode is one byte.
constexpr size_t NEW_DISTANCE_MIN = 4;
constexpr size_t WINDOW = 65535;
constexpr size_t SMALL_DISTANCE_END = 1536;
constexpr size_t MEDIUM_DISTANCE_END = 16384;
constexpr size_t MEDIUM_MATCH_MAX = 34;
constexpr size_t LONG_RUN_MAX = 271;  // large literal and large match: 16 + 255

// The one-, two- and three-byte distance forms share a first byte with the undefined and
// medium ranges; the literal count leaves this much room in the match field.
size_t ShortFormMatchMax(size_t literals) {
  constexpr size_t max[4] = {10, 8, 6, 4};
  return max[literals];
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t> &out) : out_(out) {}

  void Literals(const uint8_t *bytes, size_t count) {
    while (count > 0) {
      const size_t n = std::min(count, LONG_RUN_MAX);
      if (n >= 16) {
        out_.push_back(0xE0);
        out_.push_back(static_cast<uint8_t>(n - 16));
      } else {
        out_.push_back(static_cast<uint8_t>(0xE0 | n));
      }
      out_.insert(out_.end(), bytes, bytes + n);
      bytes += n;
      count -= n;
    }
  }

  // Continues a match at the previous distance.
  void MoreMatch(size_t count) {
    while (count > 0) {
      const size_t n = std::min(count, LONG_RUN_MAX);
      if (n >= 16) {
        out_.push_back(0xF0);
        out_.push_back(static_cast<uint8_t>(n - 16));
      } else {
        out_.push_back(static_cast<uint8_t>(0xF0 | n));
      }
      count -= n;
    }
  }

  // 0 to 3 literal bytes and a match; long matches go on at the same distance.
  void Match(const uint8_t *literals, size_t literalCount, size_t length, size_t distance) {
    const size_t shortMax = ShortFormMatchMax(literalCount);
    size_t first = 0;
    if (distance == previousDistance_ && literalCount == 0) {
      MoreMatch(length);
      return;
    }
    if (distance == previousDistance_) {
      first = std::min(length, shortMax);
      out_.push_back(static_cast<uint8_t>((literalCount << 6) | ((first - 3) << 3) | 6));
    } else if (distance < SMALL_DISTANCE_END && length <= shortMax) {
      first = std::min(length, shortMax);
      out_.push_back(static_cast<uint8_t>((literalCount << 6) | ((first - 3) << 3) | (distance >> 8)));
      out_.push_back(static_cast<uint8_t>(distance & 0xFF));
    } else if (distance < MEDIUM_DISTANCE_END) {
      first = std::min(length, MEDIUM_MATCH_MAX);
      const size_t m = first - 3;
      out_.push_back(static_cast<uint8_t>(0xA0 | (literalCount << 3) | (m >> 2)));
      out_.push_back(static_cast<uint8_t>(((distance & 0x3F) << 2) | (m & 3)));
      out_.push_back(static_cast<uint8_t>(distance >> 6));
    } else {
      first = std::min(length, shortMax);
      out_.push_back(static_cast<uint8_t>((literalCount << 6) | ((first - 3) << 3) | 7));
      out_.push_back(static_cast<uint8_t>(distance & 0xFF));
      out_.push_back(static_cast<uint8_t>(distance >> 8));
    }
    out_.insert(out_.end(), literals, literals + literalCount);
    previousDistance_ = distance;
    MoreMatch(length - first);
  }

  void End() {
    out_.push_back(0x06);
    out_.insert(out_.end(), 7, 0);
  }

 private:
  std::vector<uint8_t> &out_;
  size_t previousDistance_ = 0;
};

}  // namespace

std::vector<uint8_t> LzvnEncode(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size + size / 64 + 16);
  Writer writer(out);
  lz::MatchFinder finder(data, size, WINDOW, SIZE_MAX, 16);
  size_t pos = 0, literalStart = 0, previousDistance = 0;
  while (pos < size) {
    lz::MatchCandidate m = finder.Find(pos);
    if (m.length < NEW_DISTANCE_MIN) m = {};
    // A repeat of the last distance is cheaper to say; prefer it when it is as long.
    const size_t repeat = finder.MatchLength(pos, previousDistance);
    if (repeat >= kMatchMin && repeat >= m.length) m = {repeat, previousDistance};
    if (m.length < kMatchMin) {
      ++pos;
      continue;
    }
    // One step of lazy matching: a clearly longer match one byte on wins over this one.
    if (pos + 1 < size && m.length < 64) {
      const lz::MatchCandidate next = finder.Find(pos + 1);
      if (next.length >= m.length + 2) {
        ++pos;
        continue;
      }
    }
    size_t pending = pos - literalStart;
    if (pending > 3) {
      writer.Literals(data + literalStart, pending);
      literalStart = pos;
      pending = 0;
    }
    writer.Match(data + literalStart, pending, m.length, m.distance);
    previousDistance = m.distance;
    pos += m.length;
    literalStart = pos;
  }
  writer.Literals(data + literalStart, size - literalStart);
  writer.End();
  return out;
}
