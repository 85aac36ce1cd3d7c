#include "e2e/efi/shim/report.h"

#include "console/console.h"
#include "e2e/qemu_debug_ports.h"
#include "firmware/text.h"

namespace {

constexpr CHAR8 kPrefix[] = "SHIM: ";
constexpr UINTN kPrefixLength = sizeof kPrefix - 1;
constinit bool gQuietConsole = false;

}  // namespace

void ShimReport(const CHAR8 *format, ...) {
  CHAR8 line[600];
  StrCopy(line, kPrefix);
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  // Room is kept for the newline, so a long line is cut rather than merged with the next.
  FormatStringV(line + kPrefixLength, sizeof line - kPrefixLength - 1, format, args);
  FORMAT_ARGS_END(args);
  StrAppend(line, "\n");
  if (!gQuietConsole) ConsolePrint("%a", line);
  DebugConsoleWrite(line);
}

void ShimReportQuietConsole() { gQuietConsole = true; }
