#include "state/kernel_command_line.h"

#include "state/boot_mode.h"
#include "state/boot_observer.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/options.h"

namespace {

constexpr UINTN kFlagRoom = 128;

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct LineBuilder {
  CHAR8 *text;
  UINTN capacity;  // bytes, the NUL included
  UINTN length;
};

// Words that would not fit are left out rather than cut; the room reserved makes that
// unreachable for the sources the line was sized for.
void AppendWord(LineBuilder &line, const CHAR8 *word, UINTN length, CommandLineSource source) {
  if (length + 2 > line.capacity - line.length) ObserveCommandLineWord(source, word, length, COMMAND_LINE_WORD_NO_ROOM);
  if (length + 2 > line.capacity - line.length) return;
  // The lookup needs the word NUL-terminated: it is put where it would go, after the
  // line's NUL, and the line grows over it only when the word is new.
  CHAR8 *candidate = line.text + line.length + 1;
  MemCopy(candidate, word, length);
  candidate[length] = 0;
  if (FindCommandLineOption(line.text, candidate, nullptr)) {
    ObserveCommandLineWord(source, word, length, COMMAND_LINE_WORD_REPEATED);
    MemFill(candidate, 0, length + 1);
    return;
  }
  line.text[line.length] = ' ';
  line.length += 1 + length;
  line.text[line.length] = 0;
  ObserveCommandLineWord(source, word, length, COMMAND_LINE_WORD_TAKEN);
}

void AppendWords(LineBuilder &line, const CHAR8 *text, CommandLineSource source) {
  if (!text) return;
  const CHAR8 *p = text;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) return;
    const CHAR8 *start = p;
    while (*p && !IsBlank(*p)) ++p;
    AppendWord(line, start, static_cast<UINTN>(p - start), source);
  }
}

UINTN LengthOrZero(const CHAR8 *text) { return text ? StrLength(text) : 0; }

}  // namespace

CHAR8 *AssembleKernelCommandLine(const CHAR8 *loadOptions, const CHAR8 *bootArgs, const CHAR8 *kernelFlags) {
  const UINTN capacity = LengthOrZero(loadOptions) + LengthOrZero(bootArgs) + LengthOrZero(kernelFlags) + kFlagRoom;
  auto *text = static_cast<CHAR8 *>(PoolAlloc(capacity));
  if (!text) return nullptr;
  MemFill(text, 0, capacity);
  LineBuilder line{text, capacity, 0};
  AppendWords(line, loadOptions, COMMAND_LINE_LOAD_OPTIONS);
  AppendWords(line, bootArgs, COMMAND_LINE_BOOT_ARGS);
  AppendWords(line, kernelFlags, COMMAND_LINE_CONFIGURATION);
  if (BootModeTest(BOOT_MODE_SAFE)) AppendWords(line, "-x", COMMAND_LINE_BOOT_MODE);
  if (BootModeTest(BOOT_MODE_SINGLE_USER)) AppendWords(line, "-s", COMMAND_LINE_BOOT_MODE);
  if (BootModeTest(BOOT_MODE_VERBOSE)) AppendWords(line, "-v", COMMAND_LINE_BOOT_MODE);
  if (BootModeTest(BOOT_MODE_NETWORK)) AppendWords(line, "srv=1", COMMAND_LINE_BOOT_MODE);
  return text;
}
