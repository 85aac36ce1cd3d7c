/*
 * Tests DecompressLzss on hand-built streams, encoder round trips, cut-off capacities and random
 * bytes. The Lzss helper runs the decoder on heap copies and returns its status with the bytes it
 * produced. Results are compared with literal expectations, the original data or an independent
 * reference decoder, so an error shared by encoder and decoder can still show up.
 */
#include <gtest/gtest.h>

#include <random>

#include "decompress/decompress.h"
#include "tests/decompress/corpus.h"
#include "tests/decompress/reference_decoders.h"
#include "tools/lib/lzss_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  EFI_STATUS status;
  Bytes output;
};

// The destination is a heap block of exactly the capacity, so a sanitizer sees any overrun.
Decoded Lzss(const Bytes &source, uint32_t capacity) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[source.size() + 1]), out(new uint8_t[capacity + 1]);
  std::copy(source.begin(), source.end(), in.get());
  // The marker exceeds any capacity used here, so a count the decoder leaves unwritten fails the
  // check below. The min then keeps the copy inside the buffer.
  uint32_t produced = 0xDEADBEEF;
  const EFI_STATUS status =
      DecompressLzss(in.get(), static_cast<uint32_t>(source.size()), out.get(), capacity, &produced);
  EXPECT_LE(produced, capacity);
  return {status, Bytes(out.get(), out.get() + std::min(produced, capacity))};
}

// A match item as the ring sees it.
Bytes MatchItem(uint32_t ringOffset, uint32_t length) {
  // The offset has 12 bits: the low eight fill the first byte, the top four the high nibble of the
  // second. The low nibble holds length - 3, so lengths run from 3 to 18. Offset 4078 (0xFEE) with
  // length 18 gives 0xEE 0xFF.
  return {static_cast<uint8_t>(ringOffset & 0xFF), static_cast<uint8_t>(((ringOffset >> 4) & 0xF0) | (length - 3))};
}

TEST(DecompressLzss, HandBuiltStreams) {
  struct Case {
    const char *what;
    Bytes stream;
    Bytes expected;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Flag bits are used from the lowest up, 1 for a literal and 0 for a match, so 0x07 announces
  // three literals. Writing starts at ring offset 4078, with spaces below it and zeros from there
  // to 4095. A match at 4090 of length 10 therefore reads six zeros, wraps to 0 and reads four
  // spaces.
  const Case cases[] = {
      {"empty source", {}, {}},
      {"flag byte alone", {0xFF}, {}},
      {"literals", {0x07, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
      {"match into the spaces before any output", cat({{0x00}, MatchItem(0, 5)}), Bytes(5, 0x20)},
      {"match into the zeros at the ring's end", cat({{0x00}, MatchItem(4078, 18)}), Bytes(18, 0x00)},
      {"match across the ring's end into the spaces",
       cat({{0x00}, MatchItem(4090, 10)}),
       {0, 0, 0, 0, 0, 0, 0x20, 0x20, 0x20, 0x20}},
      // Offset 4075 is three bytes behind r: the copy overlaps what it writes.
      {"overlapping match repeats the fill it just copied", cat({{0x00}, MatchItem(4075, 6)}), Bytes(6, 0x20)},
      // r is 4079 after one literal: offset 4078 is the byte just written, repeated.
      {"length 18 at r - 1 repeats the last byte", cat({{0x01, 'z'}, MatchItem(4078, 18)}), Bytes(19, 'z')},
      {"a match missing its second byte is dropped", {0x01, 'q', 0x12}, {'q'}},
      {"a match missing both bytes ends it", {0x01, 'q'}, {'q'}},
  };
  for (const Case &c : cases) {
    const Decoded d = Lzss(c.stream, 4096);
    EXPECT_EQ(d.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(d.output, c.expected) << c.what;
    EXPECT_EQ(d.output, ReferenceLzss(c.stream, 4096).output) << c.what;
  }
}

TEST(DecompressLzss, RoundTripsThroughOurEncoder) {
  for (const CorpusEntry &entry : RoundTripCorpus()) {
    const Bytes packed = LzssEncode(entry.data.data(), entry.data.size());
    const Decoded d = Lzss(packed, static_cast<uint32_t>(entry.data.size()));
    EXPECT_EQ(d.status, EFI_SUCCESS) << entry.name;
    EXPECT_TRUE(d.output == entry.data) << entry.name;
    if (entry.name == "text") EXPECT_LT(packed.size(), entry.data.size() / 2) << "the encoder finds matches";
  }
}

TEST(DecompressLzss, StopsAtEveryCapacityWithTheExactPrefix) {
  std::mt19937 rng(30);
  Bytes data(9000);
  for (auto &b : data) b = static_cast<uint8_t>("abcab  \n"[rng() % 8]);
  const Bytes packed = LzssEncode(data.data(), data.size());
  // Steps by one near the start and the end of the data and by 37 between, which keeps the run
  // short. The last 40 capacities exceed the data, where the output must stop at 9000 bytes.
  for (uint32_t capacity = 0; capacity <= data.size() + 40; capacity += (capacity < 300 || capacity > 8800 ? 1 : 37)) {
    const Decoded d = Lzss(packed, capacity);
    const size_t expect = std::min<size_t>(capacity, data.size());
    ASSERT_EQ(d.output.size(), expect) << capacity;
    EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), data.begin())) << capacity;
  }
}

TEST(DecompressLzss, ArbitraryBytesDecodeAsTheRingDescribes) {
  std::mt19937 rng(31);
  for (int round = 0; round < 300; ++round) {
    Bytes garbage(rng() % 3000);
    // Mostly match items, to reach the fill bytes and far ring offsets often.
    for (auto &b : garbage) b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : rng() & 0x3F);
    const uint32_t capacity = static_cast<uint32_t>(rng() % 20000);
    const Decoded d = Lzss(garbage, capacity);
    // No input is an error in this format: every 12-bit offset lies inside the 4096-byte ring, and
    // a cut-off item merely ends the output.
    EXPECT_EQ(d.status, EFI_SUCCESS);
    EXPECT_TRUE(d.output == ReferenceLzss(garbage, capacity).output) << round;
  }
}

}  // namespace
