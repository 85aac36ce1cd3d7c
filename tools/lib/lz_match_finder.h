// Hash-chain match finder shared by the LZVN and LZSS encoders: the longest earlier
// occurrence of the bytes at a position within a window, trying a bounded number of
// candidates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lz {

struct MatchCandidate {
  size_t length = 0;
  size_t distance = 0;
};

class MatchFinder {
 public:
  MatchFinder(const uint8_t *data, size_t size, size_t window, size_t maxLength, int depth);
  // Inserts every position before pos that was not inserted yet, then searches at pos.
  MatchCandidate Find(size_t pos);
  size_t MatchLength(size_t pos, size_t distance) const;

 private:
  void Insert(size_t pos);
  uint32_t Hash(size_t pos) const;

  const uint8_t *data_;
  size_t size_, window_, maxLength_;
  int depth_;
  size_t inserted_ = 0;
  std::vector<int64_t> head_;
  std::vector<int64_t> previous_;  // a ring over the window: older links are never followed
  size_t previousMask_;
};

}  // namespace lz
