/*
 * Links positions whose next four bytes share a hash: head_ holds the newest position for each
 * hash, and previous_ leads from a position to the one inserted before it. Find brings these
 * tables up to pos, then walks the chain from newest to oldest and compares real bytes through
 * MatchLength. Queries should not move backwards, because inserted_ never does.
 */
#include "tools/lib/lz_match_finder.h"

#include <cstring>

namespace lz {

namespace {
constexpr int HASH_BITS = 17;
constexpr size_t HASHED_BYTES = 4;
}  // namespace

MatchFinder::MatchFinder(const uint8_t *data, size_t size, size_t window, size_t maxLength, int depth)
    : data_(data),
      size_(size),
      window_(window),
      maxLength_(maxLength),
      depth_(depth),
      head_(size_t{1} << HASH_BITS, -1) {
  // The ring is the first power of two above window, so a mask can index it: a window of 4095
  // gives 4096 slots.
  size_t ring = 1;
  while (ring <= window) ring <<= 1;
  previous_.assign(ring, -1);
  previousMask_ = ring - 1;
}

uint32_t MatchFinder::Hash(size_t pos) const {
  uint32_t v;
  std::memcpy(&v, data_ + pos, 4);
  return (v * 2654435761u) >> (32 - HASH_BITS);
}

void MatchFinder::Insert(size_t pos) {
  if (pos + HASHED_BYTES > size_) return;
  const uint32_t h = Hash(pos);
  previous_[pos & previousMask_] = head_[h];
  head_[h] = static_cast<int64_t>(pos);
}

size_t MatchFinder::MatchLength(size_t pos, size_t distance) const {
  if (distance == 0 || distance > pos) return 0;
  size_t limit = size_ - pos;
  if (limit > maxLength_) limit = maxLength_;
  size_t n = 0;
  while (n < limit && data_[pos + n] == data_[pos + n - distance]) ++n;
  return n;
}

MatchCandidate MatchFinder::Find(size_t pos) {
  for (; inserted_ < pos; ++inserted_) Insert(inserted_);
  MatchCandidate best;
  if (pos + HASHED_BYTES > size_) return best;
  int64_t candidate = head_[Hash(pos)];
  for (int tries = 0; candidate >= 0 && tries < depth_; ++tries) {
    const size_t distance = pos - static_cast<size_t>(candidate);
    // Distances grow along a chain, so the remaining candidates are too far as well.
    if (distance > window_) break;
    const size_t length = MatchLength(pos, distance);
    if (length > best.length) {
      best = {length, distance};
      if (length == maxLength_) break;
    }
    candidate = previous_[static_cast<size_t>(candidate) & previousMask_];
  }
  return best;
}

}  // namespace lz
