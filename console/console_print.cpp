#include "console/console.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kConsoleBufferSize = 1024;

// One output call per unit: firmware consoles differ in how they take control
// characters, so line feeds and tabs are spelt out.
void WriteUnit(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, CHAR16 unit) {
  static constexpr CHAR16 kLineEnd[] = u"\r\n";
  static constexpr CHAR16 kTab[] = u"    ";
  if (unit == u'\n') {
    out->OutputString(out, kLineEnd);
  } else if (unit == u'\t') {
    out->OutputString(out, kTab);
  } else {
    const CHAR16 single[2] = {unit, 0};
    out->OutputString(out, single);
  }
}

}  // namespace

UINTN ConsolePrintV(const CHAR8 *format, FormatArgs args) {
  // The console is a boot service: after the exit its code may already be gone.
  if (!gBS || !gST || !gST->ConsoleOutHandle || !gST->ConOut) return 0;
  CHAR8 text[kConsoleBufferSize];
  const UINTN length = FormatStringV(text, sizeof text, format, args) - 1;
  CHAR16 wide[kConsoleBufferSize];
  // A sequence cut at the end still leaves the units before it, terminated.
  (void)Utf8ToUtf16(text, length, wide, kConsoleBufferSize);
  for (const CHAR16 *unit = wide; *unit; ++unit) WriteUnit(gST->ConOut, *unit);
  return length;
}

UINTN ConsolePrint(const CHAR8 *format, ...) {
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  const UINTN n = ConsolePrintV(format, args);
  FORMAT_ARGS_END(args);
  return n;
}
