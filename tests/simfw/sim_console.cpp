// Text console of the simulated firmware: output is captured, input keys are scripted.
#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

// Captures printed text and replays scripted keys through the protocol tables that InstallConsole
// publishes on one handle. OutputString moves the cursor, appends to consoleWritten and notes the
// end offset in consoleWriteEnds; ConsoleText returns the whole capture as UTF-8, and
// ConsoleWrites cuts it back into single calls. Those two fields belong together and must be
// cleared together, as ClearConsole does. Each protocol call passes ConsoleUsable first, so use
// after ExitBootServices is reported and refused.
void AppendUtf8(std::string &out, char16_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    // Two bytes carry 5 and 6 bits: 0xE9 becomes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    // Three bytes carry 4, 6 and 6 bits: 0x2500 becomes 0xE2 0x94 0x80.
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// The consoles are boot-services drivers: gone once boot services are left.
bool ConsoleUsable(const char *call) {
  if (!S().bootServicesExited) return true;
  ReportMisuse(std::string("console ") + call + " called after ExitBootServices");
  return false;
}

constexpr INT32 kColumns = 80;
constexpr INT32 kRows = 25;

// The cursor moves as a real console's does: it wraps at the last column, scrolls at the
// last row, and a backspace at the start of a line goes to the end of the line above.
void MoveCursor(SIMPLE_TEXT_OUTPUT_MODE &mode, char16_t c) {
  INT32 &column = mode.CursorColumn;
  INT32 &row = mode.CursorRow;
  if (c == u'\r') {
    column = 0;
  } else if (c == u'\n') {
    // The column is left alone, so starting a new line at the left edge takes both \r and \n. On
    // row 24 the row stays.
    row = row + 1 < kRows ? row + 1 : row;
  } else if (c == u'\b') {
    if (column > 0) {
      --column;
    } else if (row > 0) {
      --row;
      column = kColumns - 1;
    }
  } else if (++column == kColumns) {
    // A character printed in column 79 brings the count to 80, and the cursor wraps at once rather
    // than at the next character.
    column = 0;
    row = row + 1 < kRows ? row + 1 : row;
  }
}

EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
  if (!ConsoleUsable("Reset")) return EFI_UNSUPPORTED;
  self->Mode->CursorColumn = self->Mode->CursorRow = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *s) {
  if (!ConsoleUsable("OutputString")) return EFI_UNSUPPORTED;
  State &state = S();
  size_t length = 0;
  // Finds the length and moves the cursor in the same pass, since the string comes with only a
  // terminator.
  for (; s[length]; ++length) MoveCursor(*self->Mode, s[length]);
  state.consoleWritten.append(s, length);
  // Also done for an empty string, so each call gives one entry in ConsoleWrites. Writes of 5 and
  // 3 units store the ends 5 and 8.
  state.consoleWriteEnds.push_back(state.consoleWritten.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) {
  if (!ConsoleUsable("TestString")) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (!ConsoleUsable("QueryMode")) return EFI_UNSUPPORTED;
  if (mode != 0) return EFI_UNSUPPORTED;
  if (columns) *columns = kColumns;
  if (rows) *rows = kRows;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (!ConsoleUsable("SetMode")) return EFI_UNSUPPORTED;
  return mode ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  if (!ConsoleUsable("SetAttribute")) return EFI_UNSUPPORTED;
  self->Mode->Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  if (!ConsoleUsable("ClearScreen")) return EFI_UNSUPPORTED;
  // Only the cursor goes home. The captured text stays, so a test still sees what was printed
  // before the clear.
  self->Mode->CursorColumn = self->Mode->CursorRow = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  if (!ConsoleUsable("SetCursorPosition")) return EFI_UNSUPPORTED;
  // Compared as unsigned values before the narrowing below, so a huge position is refused instead
  // of turning negative. Columns 0 to 79 and rows 0 to 24 pass.
  if (column >= static_cast<UINTN>(kColumns) || row >= static_cast<UINTN>(kRows)) return EFI_UNSUPPORTED;
  self->Mode->CursorColumn = static_cast<INT32>(column);
  self->Mode->CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  if (!ConsoleUsable("EnableCursor")) return EFI_UNSUPPORTED;
  self->Mode->CursorVisible = visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  if (!ConsoleUsable("input Reset")) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  if (!ConsoleUsable("ReadKeyStroke")) return EFI_UNSUPPORTED;
  if (!key) return EFI_INVALID_PARAMETER;
  // Does not wait for a key: with an empty queue *key stays unwritten and the caller has to poll
  // or wait on WaitForKey.
  if (S().keys.empty()) return EFI_NOT_READY;
  *key = S().keys.front();
  S().keys.erase(S().keys.begin());
  return EFI_SUCCESS;
}

}  // namespace

void InstallConsole() {
  auto &out = S().conOut;
  out = {OutReset,     OutputString, TestString,        QueryMode,    SetMode,
         SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &S().conOutMode};
  // One mode, with mode 0 current, then the attribute, and the cursor visible at column 0, row 0.
  S().conOutMode = {1, 0, 0x07, 0, 0, 1};
  auto &in = S().conIn;
  in.Reset = InReset;
  in.ReadKeyStroke = ReadKeyStroke;
  // WaitForKey takes the address of the stored event, so the event is pushed first, and the
  // container must not move its elements when more events are added.
  S().events.push_back(Event{EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr});
  S().events.back().isKeyEvent = true;
  in.WaitForKey = &S().events.back();
  EFI_HANDLE consoleHandle = NewHandle();
  InstallProtocol(consoleHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &out);
  InstallProtocol(consoleHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &in);
  auto &st = S().systemTable;
  st.ConsoleOutHandle = st.ConsoleInHandle = st.StandardErrorHandle = consoleHandle;
  // Standard error shares the output table, so its text lands in the same capture.
  st.ConOut = st.StdErr = &out;
  st.ConIn = &in;
}

}  // namespace simfw::detail

namespace simfw {

std::string ConsoleText() {
  std::string text;
  for (char16_t unit : detail::S().consoleWritten) detail::AppendUtf8(text, unit);
  return text;
}
void ClearConsole() {
  detail::S().consoleWritten.clear();
  detail::S().consoleWriteEnds.clear();
}
std::vector<std::u16string> ConsoleWrites() {
  const auto &state = detail::S();
  std::vector<std::u16string> writes;
  size_t start = 0;
  // Each end is also the start of the next write: ends 5 and 8 give substr(0, 5) and substr(5, 3).
  for (size_t end : state.consoleWriteEnds) {
    writes.push_back(state.consoleWritten.substr(start, end - start));
    start = end;
  }
  return writes;
}
void QueueKey(uint16_t scanCode, char16_t unicode) { detail::S().keys.push_back({scanCode, unicode}); }
// Clears the handle alone. ConOut still points to the table, so text printed through it is still
// captured.
void RemoveConsoleOut() { detail::S().systemTable.ConsoleOutHandle = nullptr; }

}  // namespace simfw
