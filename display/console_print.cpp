#include "display/console.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kConsoleBufferSize = 1024;
constexpr UINTN kChunkUnits = 128;

// Collects output units and hands them to the firmware a chunk at a time.
struct ConsoleWriter {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out;
  CHAR16 chunk[kChunkUnits + 1];
  UINTN used = 0;
  void Put(CHAR16 unit) {
    if (used == kChunkUnits) Flush();
    chunk[used++] = unit;
  }
  void Flush() {
    if (!used) return;
    chunk[used] = 0;
    out->OutputString(out, chunk);
    used = 0;
  }
};

}  // namespace

UINTN ConsolePrintV(const CHAR8 *format, FormatArgs args) {
  if (!gST || !gST->ConsoleOutHandle || !gST->ConOut) return 0;
  CHAR8 text[kConsoleBufferSize];
  const UINTN length = FormatStringV(text, sizeof text, format, args) - 1;
  CHAR16 wide[kConsoleBufferSize];
  // A sequence cut at the end still leaves the units before it, terminated.
  Utf8ToUtf16(text, length, wide, kConsoleBufferSize);
  ConsoleWriter writer{gST->ConOut, {}};
  for (const CHAR16 *u = wide; *u; ++u) {
    if (*u == u'\n') {
      writer.Put(u'\r');
      writer.Put(u'\n');
    } else if (*u == u'\t') {
      for (int i = 0; i < 4; ++i) writer.Put(u' ');
    } else {
      writer.Put(*u);
    }
  }
  writer.Flush();
  return length;
}

UINTN ConsolePrint(const CHAR8 *format, ...) {
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  const UINTN n = ConsolePrintV(format, args);
  FORMAT_ARGS_END(args);
  return n;
}
