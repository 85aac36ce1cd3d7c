// LZSS with a 4096-byte ring that starts as 4078 spaces and 18 zeros. The ring always
// equals the last 4096 bytes of output (or the initial fill where nothing was written),
// so a match is decoded as a copy from the output at a fixed distance of 1 to 4096,
// falling back to the fill bytes only for positions before the first output byte.
#include "decompress/byte_access.h"
#include "decompress/decompress.h"

namespace {

constexpr UINT32 kRingSize = 4096;
constexpr UINT32 kRingMask = kRingSize - 1;
constexpr UINT32 kRingStart = kRingSize - 18;
constexpr UINT32 kMatchMin = 3;
constexpr UINT32 kMatchMax = 18;
// A group of eight items, each up to 18 bytes, written in 8-byte blocks.
constexpr UINT32 kGroupOutputMax = 8 * 24;
constexpr UINT32 kGroupInputMax = 1 + 8 * 2;
// Literal runs are moved as one 8-byte block, which may read that far past the group.
constexpr UINT32 kGroupInputRead = kGroupInputMax - 1 + 8;

UINT8 InitialRingByte(UINT32 ringIndex) { return ringIndex < kRingStart ? 0x20 : 0x00; }

struct Match {
  UINT32 distance;  // 1..4096 back from the output position
  UINT32 ringOffset;
  UINT32 length;
};

Match DecodeMatch(UINT8 b0, UINT8 b1, UINT32 produced) {
  Match m;
  m.ringOffset = b0 | ((b1 & 0xF0u) << 4);
  m.length = (b1 & 0x0Fu) + kMatchMin;
  const UINT32 writeIndex = (kRingStart + produced) & kRingMask;
  m.distance = ((writeIndex - m.ringOffset - 1) & kRingMask) + 1;
  return m;
}

// Byte by byte, stopping at the capacity; returns the new output position.
UINT32 CopyMatchChecked(UINT8 *out, UINT32 produced, UINT32 capacity, const Match &m) {
  for (UINT32 k = 0; k < m.length && produced < capacity; ++k, ++produced) {
    out[produced] =
        produced >= m.distance ? out[produced - m.distance] : InitialRingByte((m.ringOffset + k) & kRingMask);
  }
  return produced;
}

// Caller guarantees room for 24 bytes and that the whole match lies in the output.
inline UINT8 *CopyMatchFast(UINT8 *to, UINTN distance, UINTN length) {
  const UINT8 *from = to - distance;
  if (distance >= 8) {
    // Lengths are 3 to 18: three blocks always, cheaper than a branch on the length; each
    // block reads only bytes that earlier blocks have finished.
    StoreLe64(to, LoadLe64(from));
    StoreLe64(to + 8, LoadLe64(from + 8));
    StoreLe64(to + 16, LoadLe64(from + 16));
  } else {
    for (UINTN k = 0; k < length; ++k) to[k] = from[k];
  }
  return to + length;
}

}  // namespace

EFI_STATUS DecompressLzss(const void *source, UINT32 sourceLength, void *destination, UINT32 capacity,
                          UINT32 *producedLength) {
  const UINT8 *in = static_cast<const UINT8 *>(source);
  const UINT8 *const inEnd = in + sourceLength;
  UINT8 *const out = static_cast<UINT8 *>(destination);
  UINT32 produced = 0;

  for (;;) {
    if (in == inEnd || produced == capacity) break;
    UINT32 flags = *in++;  // eight items, least significant bit first; 1 is a literal
    // A group with room to spare on both sides, past the initial fill, needs no checks.
    if (static_cast<UINTN>(inEnd - in) >= kGroupInputRead && capacity - produced >= kGroupOutputMax &&
        produced >= kRingSize) {
      UINT8 *op = out + produced;
      if (flags == 0xFF) {  // eight literals, common in code that does not compress
        StoreLe64(op, LoadLe64(in));
        in += 8;
        produced += 8;
        continue;
      }
      // The ring position of the output, to turn each match's ring offset into a distance.
      const UINTN writeBase = kRingStart - reinterpret_cast<UINTN>(out);
      // One bit per match and a stop bit past the eighth item: each step copies the run of
      // literals before the next match in one block, then that match.
      UINTN matches = (~flags & 0xFFu) | 0x100u;
      for (;;) {
        const UINTN run = static_cast<UINTN>(__builtin_ctz(static_cast<UINT32>(matches)));
        StoreLe64(op, LoadLe64(in));
        op += run;
        in += run;
        matches >>= run;
        if (matches == 1) break;
        const UINTN b1 = in[1];
        const UINTN ringOffset = in[0] | ((b1 & 0xF0u) << 4);
        const UINTN distance = ((reinterpret_cast<UINTN>(op) + writeBase - ringOffset - 1) & kRingMask) + 1;
        in += 2;
        op = CopyMatchFast(op, distance, (b1 & 0x0Fu) + kMatchMin);
        matches >>= 1;
      }
      produced = static_cast<UINT32>(op - out);
      continue;
    }
    for (int item = 0; item < 8 && produced < capacity; ++item, flags >>= 1) {
      if (flags & 1) {
        if (in == inEnd) break;
        out[produced++] = *in++;
        continue;
      }
      if (inEnd - in < 2) {  // a match without its second byte is dropped
        in = inEnd;
        break;
      }
      const Match m = DecodeMatch(in[0], in[1], produced);
      in += 2;
      if (produced >= m.distance && capacity - produced >= kMatchMax + 8) {
        produced = static_cast<UINT32>(CopyMatchFast(out + produced, m.distance, m.length) - out);
      } else {
        produced = CopyMatchChecked(out, produced, capacity, m);
      }
    }
  }
  *producedLength = produced;
  return EFI_SUCCESS;
}
