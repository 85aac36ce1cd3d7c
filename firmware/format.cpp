// Conversions: %s %a (8-bit text), %S (16-bit text, low bytes), %c, %d, %x, %X; flags
// '-' (no hex fill), '+' and ' ' (ignored), ',' (thousands in decimals), '0' (zero fill,
// begins the width), digits or '*' (width, at most 300), 'l'/'L' (64-bit argument). Any
// other character after '%' is written as itself.
#include "firmware/format.h"

namespace {

constexpr UINTN kNumberField = 320;
constexpr UINTN kMaxNumberWidth = 300;

UINTN LimitWidth(UINTN width) { return width > kMaxNumberWidth ? kMaxNumberWidth : width; }

struct Output {
  CHAR8 *buffer;
  UINTN size;
  UINTN used = 0;
  void Put(CHAR8 c) {
    if (used + 1 < size) buffer[used++] = c;
  }
  void Put(const CHAR8 *s, UINTN n) {
    for (UINTN i = 0; i < n; ++i) Put(s[i]);
  }
};

struct Spec {
  bool noFill = false;
  bool zeroFill = false;
  bool commas = false;
  bool wide = false;
  UINTN width = 0;
};

// Digits of value, least significant first, into field; returns their count.
UINTN Digits(UINT64 value, UINT32 base, const CHAR8 *alphabet, bool commas, CHAR8 *field) {
  UINTN n = 0, group = 0;
  do {
    if (commas && group == 3) {
      field[n++] = ',';
      group = 0;
    }
    field[n++] = alphabet[value % base];
    value /= base;
    ++group;
  } while (value && n < kNumberField - 1);
  return n;
}

void PutDecimal(Output &out, const Spec &spec, UINT64 magnitude, bool negative) {
  CHAR8 field[kNumberField];
  UINTN n = Digits(magnitude, 10, "0123456789", spec.commas, field);
  if (negative) out.Put('-');
  if (spec.width && spec.width < n) n = spec.width;  // the rightmost characters only
  while (n) out.Put(field[--n]);
}

void PutHex(Output &out, const Spec &spec, UINT64 value, const CHAR8 *alphabet) {
  CHAR8 field[kNumberField];
  UINTN n = Digits(value, 16, alphabet, false, field);
  const UINTN width = spec.width;
  if (width && width < n) n = width;
  if (!spec.noFill)
    for (UINTN pad = n; pad < width; ++pad) out.Put(spec.zeroFill ? '0' : ' ');
  while (n) out.Put(field[--n]);
}

template <typename Unit>
void PutText(Output &out, const Spec &spec, const Unit *text) {
  UINTN n = 0;
  if (!text) {
    const CHAR8 *null = "<null string>";
    for (; null[n]; ++n) out.Put(null[n]);
  } else {
    for (; text[n]; ++n) out.Put(static_cast<CHAR8>(text[n] & 0xFF));
  }
  for (; n < spec.width; ++n) out.Put(' ');
}

}  // namespace

UINTN FormatStringV(CHAR8 *buffer, UINTN size, const CHAR8 *format, FormatArgs args) {
  Output out{buffer, size};
  if (!buffer || size == 0) return 0;
  for (const CHAR8 *p = format; *p; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    Spec spec;
    bool reading = true;
    while (reading && *++p) {
      switch (*p) {
        case '-':
          spec.noFill = true;
          break;
        case '+':
        case ' ':
          break;
        case ',':
          spec.commas = true;
          break;
        case 'l':
        case 'L':
          spec.wide = true;
          break;
        // No format of the loader asks for more than a few columns; a width from an
        // argument (or a long digit run) is held to the number field's size, so a stray
        // value cannot make one conversion write billions of blanks into a full buffer.
        case '*':
          spec.width = LimitWidth(__builtin_va_arg(args, UINT32));
          break;
        case '0':
          spec.zeroFill = true;
          [[fallthrough]];
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          UINTN width = 0;
          while (*p >= '0' && *p <= '9') {
            if (width < 100000) width = width * 10 + static_cast<UINTN>(*p - '0');
            ++p;
          }
          --p;
          spec.width = LimitWidth(width);
          break;
        }
        default:
          reading = false;
          break;
      }
    }
    if (!*p) break;
    switch (*p) {
      case 's':
      case 'a':
        PutText(out, spec, __builtin_va_arg(args, const CHAR8 *));
        break;
      case 'S':
        PutText(out, spec, __builtin_va_arg(args, const CHAR16 *));
        break;
      case 'c':
        out.Put(static_cast<CHAR8>(__builtin_va_arg(args, UINT32) & 0xFF));
        break;
      case 'd': {
        INT64 value = spec.wide ? __builtin_va_arg(args, long long) : static_cast<INT32>(__builtin_va_arg(args, INT32));
        const bool negative = value < 0;
        PutDecimal(out, spec, negative ? 0 - static_cast<UINT64>(value) : static_cast<UINT64>(value), negative);
        break;
      }
      case 'x':
      case 'X': {
        UINT64 value = spec.wide ? __builtin_va_arg(args, unsigned long long) : __builtin_va_arg(args, UINT32);
        PutHex(out, spec, value, *p == 'x' ? "0123456789abcdef" : "0123456789ABCDEF");
        break;
      }
      default:
        out.Put(*p);
        break;
    }
  }
  buffer[out.used] = 0;
  return out.used + 1;
}

UINTN FormatString(CHAR8 *buffer, UINTN size, const CHAR8 *format, ...) {
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  const UINTN n = FormatStringV(buffer, size, format, args);
  FORMAT_ARGS_END(args);
  return n;
}
