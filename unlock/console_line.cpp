// What is typed on the console: one key, a menu choice, or a line (a name, a password or a
// recovery key). Everything a line held is wiped before its memory goes back, since it may be
// a secret. Waiting for a key: the firmware signals its key event, then the key is read. A
// wait that fails is followed by the read all the same, whose status then tells.
#include "crypto/wipe.h"
#include "console/console.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "unlock/console_keys.h"
#include "unlock/login.h"

namespace {

constexpr CHAR16 kEnter = 13;
constexpr CHAR16 kBackspace = 8;
constexpr UINTN kLineStartCapacity = 80;

// The UTF-16 characters typed so far.
struct TypedLine {
  CHAR16 *units = nullptr;
  UINTN count = 0;
  UINTN capacity = 0;
  bool lost = false;  // a character did not fit in memory

  ~TypedLine() {
    if (!units) return;
    SecureWipe(units, capacity * sizeof(CHAR16));
    PoolFree(units);
  }
  // Twice the room, and at least a screen line, keeping what was typed.
  bool Grow() {
    UINTN wanted = capacity * 2;
    if (wanted < kLineStartCapacity) wanted = kLineStartCapacity;
    auto *grown = static_cast<CHAR16 *>(PoolAlloc(wanted * sizeof(CHAR16)));
    if (!grown) return false;
    if (units) {
      MemCopy(grown, units, count * sizeof(CHAR16));
      SecureWipe(units, capacity * sizeof(CHAR16));
      PoolFree(units);
    }
    units = grown;
    capacity = wanted;
    return true;
  }
  bool Append(CHAR16 unit) {
    if (count == capacity && !Grow()) return false;
    units[count++] = unit;
    return true;
  }
};

UINTN ScreenColumns() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gST ? gST->ConOut : nullptr;
  if (!out || !out->Mode || !out->QueryMode) return 0;
  UINTN columns = 0, rows = 0;
  if (EFI_ERROR(out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows))) return 0;
  return columns;
}

// Blanks the character before the cursor, wrapping to the end of the row above; the top
// row stays the top row. Without a known width the cursor keeps to column 0.
void EraseLastEcho(UINTN columns) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gST ? gST->ConOut : nullptr;
  if (!out || !out->Mode || !out->SetCursorPosition) return;
  UINTN column = out->Mode->CursorColumn > 0 ? static_cast<UINTN>(out->Mode->CursorColumn) : 0;
  UINTN row = out->Mode->CursorRow > 0 ? static_cast<UINTN>(out->Mode->CursorRow) : 0;
  if (column > 0) {
    --column;
  } else {
    column = columns ? columns - 1 : 0;
    if (row > 0) --row;
  }
  out->SetCursorPosition(out, column, row);
  ConsolePrint(" ");
  out->SetCursorPosition(out, column, row);
}

void Echo(CHAR16 unit, bool echo) {
  if (!echo) {
    ConsolePrint("*");
    return;
  }
  CHAR8 text[4];
  (void)Utf16ToUtf8(&unit, 1, text, sizeof text);  // a unit it cannot convert echoes nothing
  ConsolePrint("%s", text);
}

// Replaces the caller's buffer when the line's UTF-8 form may not fit: three bytes a
// character and two more.
[[nodiscard]] EFI_STATUS MakeRoom(CHAR8 **buffer, UINTN *bufferSize, UINTN count) {
  const UINTN needed = 3 * count + 2;
  if (*buffer && *bufferSize >= needed) return EFI_SUCCESS;
  if (*buffer) {
    SecureWipe(*buffer, *bufferSize);
    PoolFree(*buffer);
  }
  *buffer = static_cast<CHAR8 *>(PoolAlloc(needed));
  *bufferSize = *buffer ? needed : 0;
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

bool ConsoleHasInput() { return gST && gST->ConIn && gST->ConIn->WaitForKey && gST->ConIn->ReadKeyStroke; }

EFI_STATUS WaitForKeyStroke(EFI_INPUT_KEY *key) {
  if (!ConsoleHasInput()) return EFI_NOT_READY;
  EFI_EVENT event = gST->ConIn->WaitForKey;
  UINTN index = 0;
  gBS->WaitForEvent(1, &event, &index);
  return gST->ConIn->ReadKeyStroke(gST->ConIn, key);
}

UINTN ReadMenuChoice(UINTN choices) {
  if (choices > 9) choices = 9;  // one digit a choice
  for (;;) {
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(WaitForKeyStroke(&key))) continue;
    if (key.UnicodeChar >= u'1' && key.UnicodeChar < u'1' + choices) return key.UnicodeChar - u'1';
  }
}

EFI_STATUS ReadConsoleLine(CHAR8 **buffer, UINTN *bufferSize, UINTN maxCharacters, bool echo) {
  if (!buffer || !bufferSize) return EFI_INVALID_PARAMETER;
  if (!ConsoleHasInput()) return EFI_NOT_READY;
  const UINTN columns = ScreenColumns();

  TypedLine line;
  while (maxCharacters == 0 || line.count < maxCharacters) {
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(WaitForKeyStroke(&key))) continue;
    const CHAR16 unit = key.UnicodeChar;
    if (unit == kEnter) {
      ConsolePrint("\n");
      break;
    }
    if (unit == kBackspace) {
      if (line.count == 0) continue;
      line.units[--line.count] = 0;
      EraseLastEcho(columns);
      continue;
    }
    if (unit < 32) continue;  // control characters and keys with only a scan code
    // A character that does not fit is not shown: what is on screen is what was kept.
    if (!line.Append(unit)) {
      line.lost = true;
      continue;
    }
    Echo(unit, echo);
  }

  EFI_STATUS status = MakeRoom(buffer, bufferSize, line.lost ? 0 : line.count);
  if (EFI_ERROR(status)) return status;
  if (line.lost) {
    // Part of a password is not a password: nothing is handed on.
    (*buffer)[0] = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  return Utf16ToUtf8(line.units, line.count, *buffer, *bufferSize);
}
