#include "plist/options.h"

#include "firmware/text.h"
#include "plist/plist.h"

namespace {

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Token {
  const CHAR8 *start;
  UINTN length;
};

// Reads a token at p and returns where the scan stopped. A quoted token runs to the next
// quote, and the scan resumes after that quote, so `a="x y" b=1` still reaches b.
const CHAR8 *ReadToken(const CHAR8 *p, Token *token) {
  if (*p == '"') {
    const CHAR8 *start = ++p;
    while (*p && *p != '"') ++p;
    *token = {start, static_cast<UINTN>(p - start)};
    return *p ? p + 1 : p;
  }
  const CHAR8 *start = p;
  while (*p && !IsBlank(*p) && *p != '=') ++p;
  *token = {start, static_cast<UINTN>(p - start)};
  return p;
}

bool NameMatches(const CHAR8 *name, const Token &token) {
  if (StrCompareFolded(name, token.start, token.length) != 0) return false;
  const CHAR8 after = name[token.length];
  return after == 0 || after == '=' || IsBlank(after);
}

}  // namespace

const CHAR8 *FindCommandLineOption(const CHAR8 *commandLine, const CHAR8 *name, UINTN *lengthOut) {
  if (lengthOut) *lengthOut = 0;
  if (!commandLine || !name) return nullptr;
  const CHAR8 *p = commandLine;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) return nullptr;
    Token entryName, value;
    p = ReadToken(p, &entryName);
    if (*p == '=') {
      p = ReadToken(p + 1, &value);
    } else {
      value = {p, 0};
    }
    if (NameMatches(name, entryName)) {
      if (lengthOut) *lengthOut = value.length;
      return value.start;
    }
  }
}

const CHAR8 *GetOptionValue(const CHAR8 *commandLine, const CHAR8 *name, UINTN *lengthOut, bool useConfig) {
  if (lengthOut) *lengthOut = 0;
  const CHAR8 *value = commandLine ? FindCommandLineOption(commandLine, name, lengthOut) : nullptr;
  if (!value && useConfig) value = PlistGetString(ConfigDictionary, name, lengthOut);
  return value;
}
