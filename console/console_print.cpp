#include "console/console.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kConsoleBufferSize = 1024;

// Firmware consoles differ in how they take control characters, so line feeds and tabs
// are spelt out; the text goes in chunks, as each output call costs the firmware a pass
// through every console it splits to.
class ConsoleChunks {
 public:
  explicit ConsoleChunks(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out) : out_(out) {}
  ConsoleChunks(const ConsoleChunks &) = delete;
  ConsoleChunks &operator=(const ConsoleChunks &) = delete;
  ~ConsoleChunks() { Flush(); }

  void Add(CHAR16 unit) {
    if (unit == u'\n') {
      Put(u'\r');
      Put(u'\n');
    } else if (unit == u'\t') {
      for (int i = 0; i < 4; ++i) Put(u' ');
    } else {
      Put(unit);
    }
  }

 private:
  static constexpr UINTN kUnits = 256;

  void Put(CHAR16 unit) {
    if (used_ == kUnits) Flush();
    chunk_[used_++] = unit;
  }
  void Flush() {
    if (!used_) return;
    chunk_[used_] = 0;
    (void)out_->OutputString(out_, chunk_);  // a console that fails to show text has no better place to say so
    used_ = 0;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out_;
  CHAR16 chunk_[kUnits + 1];
  UINTN used_ = 0;
};

}  // namespace

UINTN ConsolePrintV(const CHAR8 *format, FormatArgs args) {
  // The console is a boot service: after the exit its code may already be gone.
  if (!gBS || !gST || !gST->ConsoleOutHandle || !gST->ConOut) return 0;
  CHAR8 text[kConsoleBufferSize];
  const UINTN length = FormatStringV(text, sizeof text, format, args) - 1;
  // Decoded straight into the chunks. A sequence cut at the end still leaves the units
  // before it; a zero unit ends the text.
  const auto *bytes = reinterpret_cast<const UINT8 *>(text);
  ConsoleChunks chunks(gST->ConOut);
  for (UINTN i = 0; i < length;) {
    UINT32 unit;
    const UINTN used = Utf8DecodeUnit(bytes + i, length - i, &unit);
    if (!used || !unit) break;
    chunks.Add(static_cast<CHAR16>(unit));
    i += used;
  }
  return length;
}

UINTN ConsolePrint(const CHAR8 *format, ...) {
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  const UINTN n = ConsolePrintV(format, args);
  FORMAT_ARGS_END(args);
  return n;
}
