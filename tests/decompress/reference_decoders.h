// The decoders exactly as their formats are described, one byte at a time and with
// 64-bit positions: the oracle for the fast decoders on arbitrary input.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/decompress/lzvn_opcode_table.h"

struct ReferenceResult {
  bool ok;
  std::vector<uint8_t> output;
};

inline ReferenceResult ReferenceLzss(const std::vector<uint8_t> &in, uint64_t capacity) {
  uint8_t ring[4096];
  // Matches may read the ring before anything is written there, so its first content counts: 4078
  // spaces, then 18 zeros where the first output goes.
  for (int i = 0; i < 4096; ++i) ring[i] = i < 4078 ? 0x20 : 0x00;
  uint32_t r = 4078, flags = 0;
  size_t pos = 0;
  std::vector<uint8_t> out;
  // Gives false as soon as the byte just stored fills the output, so decoding stops at exactly
  // capacity bytes.
  auto emit = [&](uint8_t c) {
    out.push_back(c);
    ring[r] = c;
    r = (r + 1) & 4095;
    return out.size() < capacity;
  };
  if (capacity == 0) return {true, out};
  for (;;) {
    // The 0xFF00 counts the flag bits left: bit 8 stays set for seven shifts and is clear after
    // the eighth, which loads the next flag byte.
    flags >>= 1;
    if ((flags & 0x100) == 0) {
      if (pos == in.size()) break;
      flags = in[pos++] | 0xFF00;
    }
    if (flags & 1) {
      if (pos == in.size()) break;
      if (!emit(in[pos++])) break;
    } else {
      if (pos == in.size()) break;
      const uint32_t b0 = in[pos++];
      if (pos == in.size()) break;
      const uint32_t b1 = in[pos++];
      // The offset is a ring position, not a distance back: 0x34 and 0x52 give position 0x534 and
      // length 5.
      const uint32_t offset = b0 | ((b1 & 0xF0) << 4), length = (b1 & 0x0F) + 3;
      bool room = true;
      for (uint32_t k = 0; k < length && room; ++k) room = emit(ring[(offset + k) & 4095]);
      if (!room) break;
    }
  }
  return {true, out};
}

inline ReferenceResult ReferenceLzvn(const std::vector<uint8_t> &in, uint64_t capacity) {
  std::vector<uint8_t> out;
  if (capacity < 16 || in.size() < 8) return {false, out};
  // Keeping pos at or below limit leaves eight bytes to read from pos, so b1 and b2 are in range
  // without a check of their own.
  const uint64_t limit = in.size() - 8;
  // distance outlives the loop round, as the forms 'p', 'h' and 'H' repeat the last one.
  uint64_t pos = 0, distance = 0;
  for (;;) {
    const uint8_t b = in[pos];
    const uint64_t b1 = in[pos + 1], b2 = in[pos + 2];
    uint64_t size = 0, literal = 0, match = 0;
    switch (LzvnExpectedForm(b)) {
      case 's':
        size = 2;
        literal = b >> 6;
        match = ((b >> 3) & 7) + 3;
        distance = ((b & 7) << 8) + b1;
        break;
      case 'p':
        size = 1;
        literal = b >> 6;
        match = ((b >> 3) & 7) + 3;
        break;
      case 'L':
        size = 3;
        literal = b >> 6;
        match = ((b >> 3) & 7) + 3;
        distance = b1 + (b2 << 8);
        break;
      case 'M':
        size = 3;
        literal = (b >> 3) & 3;
        match = ((b & 7) << 2) + (b1 & 3) + 3;
        // The low two bits of b1 belong to the match: b1 0x0D and b2 1 give distance 3 + 64 = 67.
        distance = (b1 >> 2) + (b2 << 6);
        break;
      case 't':
        size = 1;
        literal = b & 0x0F;
        break;
      case 'T':
        size = 2;
        literal = b1 + 16;
        break;
      case 'h':
        size = 1;
        match = b & 0x0F;
        break;
      case 'H':
        size = 2;
        match = b1 + 16;
        break;
      case 'e':
        return {true, out};
      case 'n':
        if (++pos > limit) return {false, out};
        continue;
      default:
        return {false, out};  // 'u'
    }
    const uint64_t literalStart = pos + size;
    pos += size + literal;
    if (pos > limit) return {false, out};
    for (uint64_t k = 0; k < literal; ++k) {
      out.push_back(in[literalStart + k]);
      if (out.size() == capacity) return {true, out};
    }
    if (match > 0) {
      // Distance 0 is refused as well: it has no meaning.
      if (distance == 0 || distance > out.size()) return {false, out};
      for (uint64_t k = 0; k < match; ++k) {
        // The size grows with each byte, so a distance shorter than the match repeats: distance 1
        // copies the last byte over and over.
        out.push_back(out[out.size() - distance]);
        if (out.size() == capacity) return {true, out};
      }
    }
  }
}
