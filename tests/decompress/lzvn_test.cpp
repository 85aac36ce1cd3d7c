/*
 * Tests DecompressLzvn opcode by opcode, at its input and capacity limits, and on round trips and
 * damaged streams. Streams are assembled from byte pieces with Cat, LargeLiteral and kEnd, then
 * run through the Lzvn helper, which also checks when the produced length is written. Most results
 * are compared with a separate reference decoder, including whether a stream fails at all. Success
 * means the end marker was reached or the output filled exactly to capacity.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "decompress/decompress.h"
#include "decompress/lzvn_opcodes.h"
#include "tests/decompress/corpus.h"
#include "tests/decompress/reference_decoders.h"
#include "tools/lib/lzvn_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  EFI_STATUS status;
  Bytes output;  // the produced bytes on success
};

// Exact-size heap blocks on both sides, so a sanitizer sees any read or write outside them.
Decoded Lzvn(const Bytes &source, uint32_t capacity) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[source.size()]), out(new uint8_t[capacity]);
  std::copy(source.begin(), source.end(), in.get());
  // A marker no successful decode here can produce; finding it intact after an error proves the
  // length was left alone.
  uint32_t produced = 0xDEADBEEF;
  const EFI_STATUS status =
      DecompressLzvn(in.get(), static_cast<uint32_t>(source.size()), out.get(), capacity, &produced);
  if (status != EFI_SUCCESS) {
    EXPECT_EQ(produced, 0xDEADBEEFu) << "the produced length is written only on success";
    return {status, {}};
  }
  EXPECT_LE(produced, capacity);
  return {status, Bytes(out.get(), out.get() + produced)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The end opcode counts only with seven more bytes behind it, so streams meant to finish normally
// append all eight.
const Bytes kEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};
// Neighbouring bytes differ and the pattern repeats only every 26, so a copy from a slightly wrong
// distance shows up.
Bytes Fill(size_t n, uint8_t first = 'A') {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i % 26);
  return b;
}
// A large-literal opcode with n (16..271) bytes.
Bytes LargeLiteral(const Bytes &bytes) { return Cat({{0xE0, static_cast<uint8_t>(bytes.size() - 16)}, bytes}); }

TEST(DecompressLzvn, EveryOpcodeForm) {
  // The distance 0x510 is 1296, more than one large literal can supply; five give 1355 bytes of
  // history.
  const Bytes five = Fill(1355);  // five large literals of 271 bytes
  Bytes fiveLiterals;
  for (int i = 0; i < 5; ++i)
    fiveLiterals = Cat({fiveLiterals, LargeLiteral(Bytes(five.begin() + 271 * i, five.begin() + 271 * (i + 1)))});
  // Builds the expected copy one byte at a time. The first comes from index 1355 - 1296 = 59,
  // which is 'H' since 59 % 26 is 7.
  Bytes longCopy = five;
  for (int k = 0; k < 8; ++k) longCopy.push_back(longCopy[longCopy.size() - 0x510]);

  struct Case {
    const char *what;
    Bytes stream;
    Bytes expected;
  };
  // An opcode's literal comes out before its match. Distance forms store the match length less 3:
  // 0x80 0x02 is L=2, M=0+3, D=2, so "xy" becomes "xyxyx". The small match stores its length as it
  // is, so 0xF2 copies 2 bytes, and the large match adds 16, so 0xF0 0x00 copies 16. In the medium
  // form 0xAF 0x07 0x00 the length bits 111 and 11 join to 31, giving M=34.
  const Case cases[] = {
      {"end of stream alone", kEnd, {}},
      {"small literal", Cat({{0xE3, 'a', 'b', 'c'}, kEnd}), {'a', 'b', 'c'}},
      {"large literal", Cat({LargeLiteral(Fill(20)), kEnd}), Fill(20)},
      {"small distance with its literal: L=2 M=3 D=2", Cat({{0x80, 0x02, 'x', 'y'}, kEnd}), {'x', 'y', 'x', 'y', 'x'}},
      {"small distance 0x2D 0x10: L=0 M=8 D=0x510", Cat({fiveLiterals, {0x2D, 0x10}, kEnd}), longCopy},
      {"previous distance: L=1 M=3",
       Cat({{0x80, 0x02, 'x', 'y', 0x46, 'z'}, kEnd}),
       {'x', 'y', 'x', 'y', 'x', 'z', 'x', 'z', 'x'}},
      {"large distance: L=1 M=3 D=2", Cat({{0xE1, 'p', 0x47, 0x02, 0x00, 'q'}, kEnd}), {'p', 'q', 'p', 'q', 'p'}},
      {"medium distance: L=1 M=34 D=1", Cat({{0xAF, 0x07, 0x00, 'm'}, kEnd}), Bytes(35, 'm')},
      {"small match at the previous distance",
       Cat({{0x80, 0x02, 'x', 'y', 0xF2}, kEnd}),
       {'x', 'y', 'x', 'y', 'x', 'y', 'x'}},
      {"large match at the previous distance", Cat({{0x80, 0x01, 'k', 'k', 0xF0, 0x00}, kEnd}), Bytes(21, 'k')},
      {"no-ops anywhere, also first", Cat({{0x0E, 0x16, 0xE1, 'a', 0x0E, 0xE1, 'b', 0x16}, kEnd}), {'a', 'b'}},
      {"distance equal to the output copies from the first byte",
       Cat({{0xE2, 'a', 'b', 0x00, 0x02}, kEnd}),
       {'a', 'b', 'a', 'b', 'a'}},
  };
  for (const Case &c : cases) {
    const Decoded d = Lzvn(c.stream, 4096);
    EXPECT_EQ(d.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(d.output, c.expected) << c.what;
    const ReferenceResult r = ReferenceLzvn(c.stream, 4096);
    EXPECT_TRUE(r.ok && r.output == d.output) << c.what;
  }
}

// Maps the decoder's forms to the letters of the expected table. The final '?' occurs nowhere in
// that table, so a value outside the listed forms fails the comparison.
char FormLetter(LzvnForm form) {
  switch (form) {
    case LzvnForm::SmallDistance:
      return 's';
    case LzvnForm::PreviousDistance:
      return 'p';
    case LzvnForm::LargeDistance:
      return 'L';
    case LzvnForm::MediumDistance:
      return 'M';
    case LzvnForm::SmallLiteral:
      return 't';
    case LzvnForm::LargeLiteral:
      return 'T';
    case LzvnForm::SmallMatch:
      return 'h';
    case LzvnForm::LargeMatch:
      return 'H';
    case LzvnForm::EndOfStream:
      return 'e';
    case LzvnForm::NoOp:
      return 'n';
    case LzvnForm::Undefined:
      return 'u';
  }
  return '?';
}

TEST(DecompressLzvn, EveryFirstByteHasTheFormOfTheFormatTable) {
  // With 0x0E as second byte, the farthest small distance is 0x50E, or 1294, which this history
  // covers. A large distance reads 0x0E0E, or 3598, and must fail, as must the forms that reuse a
  // distance, since no match has set one.
  const Bytes text = Fill(1355);
  Bytes history;
  for (int i = 0; i < 5; ++i)
    history = Cat({history, LargeLiteral(Bytes(text.begin() + 271 * i, text.begin() + 271 * (i + 1)))});
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The stored table and the classifying function are checked separately, so they cannot drift
    // apart unnoticed.
    EXPECT_EQ(FormLetter(kLzvnForms.forms[b]), LzvnExpectedForm(static_cast<uint8_t>(b)));
    EXPECT_EQ(FormLetter(LzvnClassify(static_cast<uint8_t>(b))), LzvnExpectedForm(static_cast<uint8_t>(b)));
    // The decoder acts on that form: after 1355 literal bytes, the opcode followed by no-op
    // bytes (its fields, its literal, or opcodes that do nothing) decodes as the reference
    // does or fails with it.
    const Bytes stream = Cat({history, {static_cast<uint8_t>(b)}, Bytes(40, 0x0E), kEnd});
    const Decoded d = Lzvn(stream, 4096);
    const ReferenceResult r = ReferenceLzvn(stream, 4096);
    ASSERT_EQ(d.status == EFI_SUCCESS, r.ok);
    if (r.ok) EXPECT_EQ(d.output, r.output);
  }
}

TEST(DecompressLzvn, EveryErrorIsLoadError) {
  struct Case {
    const char *what;
    Bytes stream;
    uint32_t capacity;
  };
  // The capacity cases use the bare end marker, which decodes successfully with more room, so the
  // capacity alone causes the error. A distance is measured after the opcode's own literal: 0x40
  // 0x02 'a' has one byte of output and asks for distance 2.
  std::vector<Case> cases = {
      {"source shorter than 8 bytes", {0x06, 0, 0, 0, 0, 0, 0}, 64},
      {"empty source", {}, 64},
      {"capacity 15", kEnd, 15},
      {"capacity 8", kEnd, 8},
      {"capacity 7", kEnd, 7},
      {"capacity 0", kEnd, 0},
      {"distance beyond the output", Cat({{0xE1, 'a', 0x00, 0x02}, kEnd}), 64},
      {"distance beyond the output counting the literal", Cat({{0x40, 0x02, 'a'}, kEnd}), 64},
      {"distance 0 from the field", Cat({{0xE1, 'a', 0x00, 0x00}, kEnd}), 64},
      {"small match before any distance", Cat({{0xE1, 'a', 0xF3}, kEnd}), 64},
      {"large match before any distance", Cat({{0xE1, 'a', 0xF0, 0x05}, kEnd}), 64},
      {"previous distance before any distance", Cat({{0xE1, 'a', 0x46, 'b'}, kEnd}), 64},
      // The end marker needs seven bytes after it; with six the literal before it overruns.
      {"opcode past the input limit", {0xE3, 'a', 'b', 'c', 0x06, 0, 0, 0, 0, 0, 0}, 64},
      {"literal past the input limit", Cat({{0xEF}, Fill(10)}), 64},
      {"no-op past the input limit", {0x0E, 0, 0, 0, 0, 0, 0, 0}, 64},
      {"no end of stream", Cat({{0xE1, 'a'}, Bytes(7, 0x0E)}), 64},
  };
  // These five, the 0x70 row and the 0xD0 row make up all the undefined codes of the expected
  // table. The 0xD0 row follows a one-byte literal, so the error is also met after output has
  // begun.
  for (int b : {0x1E, 0x26, 0x2E, 0x36, 0x3E})
    cases.push_back({"undefined", Cat({{static_cast<uint8_t>(b)}, kEnd}), 64});
  for (int b = 0x70; b <= 0x7F; ++b) cases.push_back({"undefined", Cat({{static_cast<uint8_t>(b)}, kEnd}), 64});
  for (int b = 0xD0; b <= 0xDF; ++b)
    cases.push_back({"undefined", Cat({{0xE1, 'a', static_cast<uint8_t>(b)}, kEnd}), 64});
  for (const Case &c : cases) {
    // The unary plus prints the first byte as a number instead of a character; the empty source
    // has no first byte to read.
    EXPECT_EQ(Lzvn(c.stream, c.capacity).status, EFI_LOAD_ERROR)
        << c.what << " " << (c.stream.empty() ? 0 : +c.stream[0]);
    EXPECT_FALSE(ReferenceLzvn(c.stream, c.capacity).ok) << c.what;
  }
}

// For each form as the last opcode, every capacity from inside the preceding output to past
// the end: up to the full length the decoder stops with exactly capacity bytes and never
// looks at what follows (an undefined opcode here); beyond it, it reaches that opcode.
TEST(DecompressLzvn, CapacityStopsInsideEveryPositionOfTheLastOpcode) {
  const Bytes lead = Fill(40);  // long enough that capacities of 16 and more land inside it
  const Bytes leadOp = LargeLiteral(lead);
  struct Case {
    const char *form;
    Bytes last;
  };
  // The distances lie on both sides of 8 and some matches overlap their own output, so the cut
  // falls in different kinds of copy. The two match forms carry no distance and reuse the 7 set by
  // the match placed before them.
  const Case cases[] = {
      {"small literal", Cat({{0xEF}, Fill(15, 'a')})},
      {"large literal", LargeLiteral(Fill(200, 'a'))},
      {"small distance, L=1 M=8 D=30", {0x68, 30, 'x'}},
      {"small distance, L=3 M=4 D=12", {0xC8, 0x0C, 'x', 'y', 'z'}},
      {"small distance, L=0 M=10 D=9", {0x38, 0x09}},
      {"small distance, L=0 M=10 D=3", {0x38, 0x03}},
      {"large distance, L=2 M=6 D=40", {0x9F, 40, 0, 'u', 'v'}},
      {"medium distance, L=1 M=34 D=20", {0xAF, 0x53, 0x00, 'w'}},
      {"small match", {0xFF}},
      {"large match", {0xF0, 0xF0}},
  };
  for (const Case &c : cases) {
    // A first match sets the distance for the match forms.
    const Bytes stream = Cat({leadOp, {0x00, 0x07}, c.last, {0x70}, Bytes(7, 0)});
    // The large capacity makes the undefined opcode, not a full buffer, end the reference run.
    const ReferenceResult full = ReferenceLzvn(stream, 1u << 20);
    ASSERT_FALSE(full.ok) << c.form << ": the trailing undefined opcode is reached";
    // The reference stops at the opcode; its output holds everything before it.
    const size_t total = full.output.size();
    // Starts at 16 because smaller capacities are refused outright. For the small match the total
    // is 40 + 3 + 15 = 58, so 16 to 58 must succeed and 59 and 60 must fail.
    for (uint32_t capacity = 16; capacity <= total + 2; ++capacity) {
      const Decoded d = Lzvn(stream, capacity);
      if (capacity <= total) {
        ASSERT_EQ(d.status, EFI_SUCCESS) << c.form << " capacity " << capacity;
        ASSERT_EQ(d.output.size(), capacity) << c.form;
        EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), full.output.begin())) << c.form << " " << capacity;
      } else {
        EXPECT_EQ(d.status, EFI_LOAD_ERROR) << c.form << " capacity " << capacity;
      }
    }
  }
}

TEST(DecompressLzvn, RoundTripsThroughOurEncoder) {
  for (const CorpusEntry &entry : RoundTripCorpus()) {
    const Bytes packed = LzvnEncode(entry.data.data(), entry.data.size());
    // Entries shorter than 16 bytes still need a capacity of 16, so for them the decoder has to
    // find the end marker to produce the right length.
    const uint32_t capacity = static_cast<uint32_t>(std::max<size_t>(entry.data.size(), 16));
    const Decoded d = Lzvn(packed, capacity);
    EXPECT_EQ(d.status, EFI_SUCCESS) << entry.name;
    EXPECT_TRUE(d.output == entry.data) << entry.name;
    if (entry.name == "text") EXPECT_LT(packed.size(), entry.data.size() / 3) << "the encoder finds matches";
  }
}

// Matches move in 8-byte blocks, and a period shorter than 8 is first laid out byte by
// byte: every distance around that boundary, with lengths on both sides of each block
// edge, and a following long match at the same distance, away from the capacity and at it.
TEST(DecompressLzvn, MatchesOfEveryShortDistanceAndBlockEdge) {
  for (uint32_t distance = 1; distance <= 20; ++distance) {
    for (uint32_t length : {3u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 34u}) {
      // medium distance, no literal: 101 00 MMM, DDDDDD MM, DDDDDDDD
      const uint32_t m = length - 3;
      const Bytes medium = {static_cast<uint8_t>(0xA0 | (m >> 2)),
                            static_cast<uint8_t>(((distance & 0x3F) << 2) | (m & 3)),
                            static_cast<uint8_t>(distance >> 6)};
      // The literal is 16 + distance bytes long, which meets LargeLiteral's minimum and always
      // leaves enough history. The large match then copies 100 + 16 = 116 bytes.
      const Bytes stream = Cat({LargeLiteral(Fill(16 + distance, 'a')), medium, {0xF0, 100}, kEnd});
      const ReferenceResult r = ReferenceLzvn(stream, 4096);
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.output.size(), 16 + distance + length + 116);
      // The three capacities leave ample room, end exactly with the last match, and stop five
      // bytes inside it.
      for (uint32_t capacity :
           {4096u, static_cast<uint32_t>(r.output.size()), static_cast<uint32_t>(r.output.size() - 5)}) {
        SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << length << " capacity " << capacity);
        const Decoded d = Lzvn(stream, capacity);
        ASSERT_EQ(d.status, EFI_SUCCESS);
        EXPECT_TRUE(d.output == ReferenceLzvn(stream, capacity).output);
      }
    }
  }
}

TEST(DecompressLzvn, DamagedStreamsAgreeWithTheReference) {
  std::mt19937 rng(40);
  // Copies the entry, because the corpus returned here is a temporary. Element 0 is the text, long
  // enough for the 20000-byte sample.
  const CorpusEntry text = RoundTripCorpus()[0];
  const Bytes sample(text.data.begin(), text.data.begin() + 20000);
  const Bytes packed = LzvnEncode(sample.data(), sample.size());
  for (int round = 0; round < 400; ++round) {
    Bytes damaged = packed;
    for (int flips = 1 + rng() % 3; flips > 0; --flips)
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // Every fourth stream is also cut at a random point, possibly to nothing or below the 8-byte
    // minimum.
    if (round % 4 == 0) damaged.resize(rng() % damaged.size());
    // Odd rounds offer exactly the sample's size; even rounds take 16 to 20015, so many stop early
    // and may succeed without reaching the damage.
    const uint32_t capacity = round % 2 ? 20000 : 16 + rng() % 20000;
    const Decoded d = Lzvn(damaged, capacity);
    const ReferenceResult r = ReferenceLzvn(damaged, capacity);
    // Damage need not cause an error, since a changed literal still decodes. What must hold is
    // that both decoders accept or reject the stream together and agree on the output.
    ASSERT_EQ(d.status == EFI_SUCCESS, r.ok) << round;
    if (r.ok) EXPECT_TRUE(d.output == r.output) << round;
  }
}

}  // namespace
