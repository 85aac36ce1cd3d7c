#include "e2e/efi/shim/report.h"

#include "display/console.h"
#include "e2e/efi/debug_console.h"
#include "firmware/text.h"

namespace {

constexpr CHAR8 kPrefix[] = "SHIM: ";
constexpr UINTN kPrefixLength = sizeof kPrefix - 1;

constexpr UINTN kLineSize = 600;

// Room is kept for the newline, so a long line is cut rather than merged with the next.
VOID FormatReport(CHAR8 (&line)[kLineSize], const CHAR8 *format, FormatArgs &args) {
  StrCopy(line, kPrefix);
  FormatStringV(line + kPrefixLength, sizeof line - kPrefixLength - 1, format, args);
  StrAppend(line, "\n");
}

}  // namespace

void ShimReport(const CHAR8 *format, ...) {
  CHAR8 line[kLineSize];
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  FormatReport(line, format, args);
  FORMAT_ARGS_END(args);
  ConsolePrint("%a", line);
  DebugConsoleWrite(line);
}

void ShimDebugReport(const CHAR8 *format, ...) {
  CHAR8 line[kLineSize];
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  FormatReport(line, format, args);
  FORMAT_ARGS_END(args);
  DebugConsoleWrite(line);
}
