// The LZVN opcode forms, keyed by an opcode's first byte. Shared by the decoder and the
// host encoder so both agree on the one table.
#pragma once
#include "efi/efi_types.h"

enum class LzvnForm : UINT8 {
  SmallDistance,     // LLMMMDDD DDDDDDDD
  PreviousDistance,  // LLMMM110
  LargeDistance,     // LLMMM111 DDDDDDDD DDDDDDDD
  MediumDistance,    // 101LLMMM DDDDDDMM DDDDDDDD
  SmallLiteral,      // 1110LLLL
  LargeLiteral,      // 11100000 LLLLLLLL
  SmallMatch,        // 1111MMMM
  LargeMatch,        // 11110000 MMMMMMMM
  EndOfStream,       // 0x06, then seven bytes that are not read
  NoOp,
  Undefined,
};

constexpr LzvnForm LzvnClassify(UINT8 b) {
  if (b == 0xE0) return LzvnForm::LargeLiteral;
  if (b > 0xE0 && b <= 0xEF) return LzvnForm::SmallLiteral;
  if (b == 0xF0) return LzvnForm::LargeMatch;
  if (b > 0xF0) return LzvnForm::SmallMatch;
  if (b >= 0xA0 && b <= 0xBF) return LzvnForm::MediumDistance;
  if ((b >= 0x70 && b <= 0x7F) || (b >= 0xD0 && b <= 0xDF)) return LzvnForm::Undefined;
  switch (b & 7) {
    case 7:
      return LzvnForm::LargeDistance;
    case 6:
      if (b == 0x06) return LzvnForm::EndOfStream;
      if (b == 0x0E || b == 0x16) return LzvnForm::NoOp;
      if (b < 0x40) return LzvnForm::Undefined;
      return LzvnForm::PreviousDistance;
    default:
      return LzvnForm::SmallDistance;
  }
}

struct LzvnFormTable {
  LzvnForm forms[256];
};

constexpr LzvnFormTable LzvnMakeFormTable() {
  LzvnFormTable t = {};
  for (UINT32 b = 0; b < 256; ++b) t.forms[b] = LzvnClassify(static_cast<UINT8>(b));
  return t;
}

inline constexpr LzvnFormTable kLzvnForms = LzvnMakeFormTable();
