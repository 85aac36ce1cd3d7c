// LZVN: nine opcodes in ten are one of the six common forms, whose fields all come from one
// table row of their first byte, so they share one path with no branch on the form; the
// rare forms (long literals and matches, end of stream, no-ops, undefined bytes) take a
// switch. Every opcode starts at least eight bytes before the end of the source, so its
// fields and an 8-byte block of its literal are read without a check. Away from the
// capacity, literals and matches move in 8-byte blocks whose scratch bytes later output
// overwrites; there the only checks are one per opcode against the room left. Near the
// capacity, bytes move one at a time and decoding stops the moment the output is full.
// Plain integer code: the image is built without SSE or MMX.
// The loop lives in the seven 32-bit registers, and a change that costs the allocator one
// more live value spills the match length or the opcode size and loses more than it saves.
// Measured no faster on this build: an XMM-register variant behind a CPUID check (8- and
// 16-byte blocks), reading the next opcode's byte before the match is copied, one table
// field for size plus literal, room checks against fixed marks, the long match as a table
// row, register-held periods of 1, 2 and 4 bytes, and summing the Adler-32 as output is made.
#include "decompress/byte_access.h"
#include "decompress/decompress.h"
#include "decompress/lzvn_opcodes.h"

namespace {

constexpr UINT32 kLzvnMinCapacity = 16;
constexpr UINT32 kLzvnTail = 8;  // an opcode may start only where eight bytes remain
// Room the block copies may write past the bytes they keep: a literal rounded up to 8 and
// a match rounded up to 16 and then to 8.
constexpr UINTN kLzvnSlack = 24;
// Every field of the common opcode forms, by first byte: the four forms with a distance and
// the short literal and match forms. The match length is matchBase plus the masked word
// after the byte, the distance is that word shifted and masked, with the first byte's
// highBits above it, unless the opcode keeps the previous distance (every form of one
// byte). size 0 marks the rare forms that take the slow path. Eight bytes a row, so a row
// is found by a scaled index.
struct LzvnOpcodeFields {
  UINT8 size, literal, matchBase, matchMask, shift, highBits;
  UINT16 distanceMask;
};
static_assert(sizeof(LzvnOpcodeFields) == 8);

struct LzvnOpcodeTable {
  LzvnOpcodeFields rows[256];
};

constexpr LzvnOpcodeTable MakeOpcodeTable() {
  LzvnOpcodeTable t = {};
  for (UINT32 b = 0; b < 256; ++b) {
    const UINT8 ll = static_cast<UINT8>(b >> 6), mmm = static_cast<UINT8>(((b >> 3) & 7) + 3);
    const UINT8 low = static_cast<UINT8>(b & 0x0F);
    LzvnOpcodeFields &f = t.rows[b];
    switch (LzvnClassify(static_cast<UINT8>(b))) {
      case LzvnForm::SmallDistance:  // LLMMMDDD DDDDDDDD
        f = {2, ll, mmm, 0, 0, 7, 0xFF};
        break;
      case LzvnForm::PreviousDistance:  // LLMMM110
        f = {1, ll, mmm, 0, 0, 0, 0};
        break;
      case LzvnForm::LargeDistance:  // LLMMM111 DDDDDDDD DDDDDDDD
        f = {3, ll, mmm, 0, 0, 0, 0xFFFF};
        break;
      case LzvnForm::MediumDistance:  // 101LLMMM DDDDDDMM DDDDDDDD
        f = {3, static_cast<UINT8>((b >> 3) & 3), static_cast<UINT8>(((b & 7) << 2) + 3), 3, 2, 0, 0x3FFF};
        break;
      case LzvnForm::SmallLiteral:  // 1110LLLL
        f = {1, low, 0, 0, 0, 0, 0};
        break;
      case LzvnForm::SmallMatch:  // 1111MMMM
        f = {1, 0, low, 0, 0, 0, 0};
        break;
      default:
        break;
    }
  }
  return t;
}

constexpr LzvnOpcodeTable kOpcodeFields = MakeOpcodeTable();
// For a distance d below 8, the smallest multiple of d that is at least 8.
constexpr UINT8 kWholePeriodsOf8[8] = {0, 8, 8, 9, 8, 10, 12, 14};

static inline void Copy8(UINT8 *to, const UINT8 *from) { StoreLe64(to, LoadLe64(from)); }

// Copies a match of length bytes from distance back; the caller has checked that the
// distance lies inside the output and that length + kLzvnSlack bytes of room remain.
static inline UINT8 *CopyMatch(UINT8 *to, UINTN distance, UINTN length) {
  const UINT8 *from = to - distance;
  UINT8 *const end = to + length;
  if (distance >= 8) {
    // Each block reads only bytes that earlier blocks have finished.
    Copy8(to, from);
    Copy8(to + 8, from + 8);
    if (length > 16) {
      to += 16;
      from += 16;
      do {
        Copy8(to, from);
        to += 8;
        from += 8;
      } while (to < end);
    }
    return end;
  }
  // A short period: lay out eight bytes of it, then copy blocks from a whole number of
  // periods back, which is at least 8 and never before the pattern's start.
  for (UINTN k = 0; k < 8; ++k) to[k] = from[k];
  const UINTN back = kWholePeriodsOf8[distance];
  for (to += 8; to < end; to += 8) Copy8(to, to - back);
  return end;
}

}  // namespace

EFI_STATUS DecompressLzvn(const void *source, UINT32 sourceLength, void *destination, UINT32 capacity,
                          UINT32 *producedLength) {
  if (capacity < kLzvnMinCapacity || sourceLength < kLzvnTail) return EFI_LOAD_ERROR;
  const UINT8 *ip = static_cast<const UINT8 *>(source);
  const UINT8 *const ipLimit = ip + (sourceLength - kLzvnTail);
  UINT8 *const out = static_cast<UINT8 *>(destination);
  UINT8 *const opEnd = out + capacity;
  UINT8 *op = out;
  // Pointer differences are compared, never sums, so nothing can wrap.
  UINTN distance = 0;

  for (;;) {
    const UINTN b = ip[0];
    const LzvnOpcodeFields &f = kOpcodeFields.rows[b];
    UINTN literal, match;
    if (__builtin_expect(f.size != 0, 1)) {
      // The common forms: every field from the table row and the 16-bit word after the
      // first byte, with no branch on which form this is.
      const UINTN word = ip[1] | (static_cast<UINTN>(ip[2]) << 8);
      literal = f.literal;
      match = f.matchBase + (word & f.matchMask);
      const UINTN fresh = ((word >> f.shift) & f.distanceMask) | ((b & f.highBits) << 8);
      distance = f.size == 1 ? distance : fresh;
      ip += f.size;
    } else {
      switch (kLzvnForms.forms[b]) {
        case LzvnForm::LargeLiteral:  // 11100000 LLLLLLLL
          literal = static_cast<UINTN>(ip[1]) + 16;
          match = 0;
          ip += 2;
          break;
        case LzvnForm::LargeMatch:  // 11110000 MMMMMMMM, at the previous distance
          literal = 0;
          match = static_cast<UINTN>(ip[1]) + 16;
          ip += 2;
          break;
        case LzvnForm::EndOfStream:  // the seven bytes after it are not read
          *producedLength = static_cast<UINT32>(op - out);
          return EFI_SUCCESS;
        case LzvnForm::NoOp:
          if (ip == ipLimit) return EFI_LOAD_ERROR;
          ++ip;
          continue;
        default:
          return EFI_LOAD_ERROR;
      }
    }
    // ip is past the opcode's fields, at most three bytes past ipLimit; the literal must
    // end by ipLimit.
    if (ipLimit - ip < static_cast<INTN>(literal)) return EFI_LOAD_ERROR;
    if (__builtin_expect(static_cast<UINTN>(opEnd - op) < literal + match + kLzvnSlack, 0)) goto near_capacity;
    // The literal ends by ipLimit, eight bytes before the source does, so every block
    // below reads inside the source (also the first one of an empty literal).
    Copy8(op, ip);
    if (literal > 8) {
      Copy8(op + 8, ip + 8);
      for (UINTN k = 16; k < literal; k += 8) Copy8(op + k, ip + k);
    }
    op += literal;
    ip += literal;
    if (match) {
      // A distance of 0 has no meaning (nothing was set yet, or the field was 0); it wraps
      // to the largest value and fails the same comparison as one past the output's start.
      if (distance - 1 >= static_cast<UINTN>(op - out)) return EFI_LOAD_ERROR;
      op = CopyMatch(op, distance, match);
    }
    continue;

  near_capacity : {
    const UINT8 *from = ip;
    ip = from + literal;
    for (UINTN k = 0; k < literal; ++k) {
      *op++ = from[k];
      if (op == opEnd) {
        *producedLength = capacity;
        return EFI_SUCCESS;
      }
    }
    if (match > 0) {
      if (distance - 1 >= static_cast<UINTN>(op - out)) return EFI_LOAD_ERROR;
      for (UINTN k = 0; k < match; ++k) {
        *op = op[-static_cast<INTN>(distance)];
        if (++op == opEnd) {
          *producedLength = capacity;
          return EFI_SUCCESS;
        }
      }
    }
  }
  }
}
