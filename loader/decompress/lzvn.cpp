// LZVN: each opcode is decoded from the eight input bytes at its start, loaded as one word.
// Away from the capacity, literals and far matches move in 8-byte blocks whose scratch
// bytes later output overwrites; near it, bytes move one at a time and decoding stops the
// moment the output is full.
#include "loader/decompress/byte_access.h"
#include "loader/decompress/decompress.h"
#include "loader/decompress/lzvn_opcodes.h"

namespace {

constexpr UINT32 LZVN_MIN_CAPACITY = 16;
constexpr UINT32 LZVN_TAIL = 8;  // an opcode may start only where eight bytes remain
// For a distance d below 8, the smallest multiple of d that is at least 8.
constexpr UINT8 WHOLE_PERIODS_OF_8[8] = {0, 8, 8, 9, 8, 10, 12, 14};

struct Opcode {
  UINT32 size;      // opcode bytes before the literal
  UINT32 literal;   // L
  UINT32 match;     // M
  bool distanceForm;  // its literal sits in the loaded word
};

}  // namespace

EFI_STATUS DecompressLzvn(const VOID *source, UINT32 sourceLength, VOID *destination, UINT32 capacity,
                          UINT32 *producedLength) {
  if (capacity < LZVN_MIN_CAPACITY || sourceLength < LZVN_TAIL) return EFI_LOAD_ERROR;
  const UINT8 *const src = static_cast<const UINT8 *>(source);
  UINT8 *const out = static_cast<UINT8 *>(destination);
  const UINT32 inLimit = sourceLength - LZVN_TAIL;
  // Positions are kept so that no sum can wrap: every comparison is against what is left.
  UINT32 in = 0, produced = 0, distance = 0;

  for (;;) {
    const UINT64 word = LoadLe64(src + in);
    const UINT32 b = static_cast<UINT32>(word) & 0xFF;
    const UINT32 b1 = static_cast<UINT32>(word >> 8) & 0xFF;
    const UINT32 b2 = static_cast<UINT32>(word >> 16) & 0xFF;
    Opcode op = {};
    switch (LZVN_FORMS.forms[b]) {
      case LzvnForm::SmallDistance:
        op = {2, b >> 6, ((b >> 3) & 7) + 3, true};
        distance = ((b & 7) << 8) | b1;
        break;
      case LzvnForm::PreviousDistance:
        op = {1, b >> 6, ((b >> 3) & 7) + 3, true};
        break;
      case LzvnForm::LargeDistance:
        op = {3, b >> 6, ((b >> 3) & 7) + 3, true};
        distance = b1 | (b2 << 8);
        break;
      case LzvnForm::MediumDistance:
        op = {3, (b >> 3) & 3, ((b & 7) << 2) + (b1 & 3) + 3, true};
        distance = (b1 >> 2) | (b2 << 6);
        break;
      case LzvnForm::SmallLiteral:
        op = {1, b & 0x0F, 0, false};
        break;
      case LzvnForm::LargeLiteral:
        op = {2, b1 + 16, 0, false};
        break;
      case LzvnForm::SmallMatch:
        op = {1, 0, b & 0x0F, false};
        break;
      case LzvnForm::LargeMatch:
        op = {2, 0, b1 + 16, false};
        break;
      case LzvnForm::EndOfStream:
        *producedLength = produced;
        return EFI_SUCCESS;
      case LzvnForm::NoOp:
        if (inLimit - in < 1) return EFI_LOAD_ERROR;
        in += 1;
        continue;
      case LzvnForm::Undefined:
        return EFI_LOAD_ERROR;
    }
    if (op.size + op.literal > inLimit - in) return EFI_LOAD_ERROR;
    const UINT8 *literal = src + in + op.size;
    in += op.size + op.literal;

    if (op.literal + op.match + LZVN_TAIL < capacity - produced) {
      if (op.distanceForm) {
        // At most three literal bytes, all inside the word already loaded.
        StoreLe64(out + produced, word >> (8 * op.size));
      } else if (op.literal > 0) {
        CopyBlocks8(out + produced, literal, op.literal);
      }
      produced += op.literal;
      if (op.match > 0) {
        // A distance of 0 has no meaning (nothing was set yet, or the field was 0).
        if (distance == 0 || distance > produced) return EFI_LOAD_ERROR;
        UINT8 *to = out + produced;
        const UINT8 *from = to - distance;
        if (distance >= 8) {
          CopyBlocks8(to, from, op.match);
        } else if (op.match >= 8) {
          // A short period: lay out eight bytes of it, then copy blocks from a whole number
          // of periods back, which is at least 8 and never before the pattern's start.
          for (UINT32 k = 0; k < 8; ++k) to[k] = from[k];
          CopyBlocks8(to + 8, to + 8 - WHOLE_PERIODS_OF_8[distance], op.match - 8);
        } else {
          for (UINT32 k = 0; k < op.match; ++k) to[k] = from[k];
        }
        produced += op.match;
      }
      continue;
    }

    for (UINT32 k = 0; k < op.literal; ++k) {
      out[produced++] = literal[k];
      if (produced == capacity) {
        *producedLength = produced;
        return EFI_SUCCESS;
      }
    }
    if (op.match > 0) {
      if (distance == 0 || distance > produced) return EFI_LOAD_ERROR;
      for (UINT32 k = 0; k < op.match; ++k) {
        out[produced] = out[produced - distance];
        ++produced;
        if (produced == capacity) {
          *producedLength = produced;
          return EFI_SUCCESS;
        }
      }
    }
  }
}
