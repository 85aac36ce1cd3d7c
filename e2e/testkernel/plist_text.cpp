/*
 * Picks two facts out of property list text by plain substring search, without parsing the XML.
 * Both questions rest on Find, which reports a miss as the text's length, so callers compare its
 * result with that length. The identifier is handed back as a pointer into the caller's text with
 * a length, not as a terminated copy.
 */
#include "e2e/testkernel/plist_text.h"

#include "e2e/testkernel/memory.h"

namespace {

constexpr size_t kLongestNeedle = 64;  // the tags looked for are short

// Where needle begins in text[from, length), or length when it does not.
uint32_t Find(const char *text, uint32_t length, uint32_t from, const char *needle) {
  const uint32_t n = static_cast<uint32_t>(TextLength(needle, kLongestNeedle));
  // Testing at against length first keeps the unsigned subtraction from wrapping, and the loop
  // ends once fewer than n bytes remain.
  for (uint32_t at = from; at <= length && length - at >= n; ++at)
    if (BytesEqual(text + at, needle, n)) return at;
  return length;
}

bool StartsWith(const char *text, uint32_t length, uint32_t at, const char *prefix) {
  const uint32_t n = static_cast<uint32_t>(TextLength(prefix, kLongestNeedle));
  return at <= length && length - at >= n && BytesEqual(text + at, prefix, n);
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool PlistTextIsPropertyList(const char *text, uint32_t length) {
  const uint32_t open = Find(text, length, 0, "<plist");
  // The second search begins at the opening tag, so a closing tag that stands before it does not
  // count.
  return open < length && Find(text, length, open, "</plist>") < length;
}

bool PlistTextBundleIdentifier(const char *text, uint32_t length, const char **identifierOut,
                               uint32_t *identifierLengthOut) {
  constexpr char kKey[] = "<key>CFBundleIdentifier</key>";
  constexpr char kOpen[] = "<string>";
  constexpr char kClose[] = "</string>";
  uint32_t at = Find(text, length, 0, kKey);
  if (at == length) return false;
  // sizeof counts the literal's NUL, which the text does not hold, hence the 1 taken off.
  at += sizeof kKey - 1;
  while (at < length && Blank(text[at])) ++at;
  if (!StartsWith(text, length, at, kOpen)) return false;
  const uint32_t begin = at + sizeof kOpen - 1;
  const uint32_t end = Find(text, length, begin, kClose);
  // The outputs are written only past this point; on failure the caller's variables keep what they
  // held.
  if (end == length || end == begin) return false;
  *identifierOut = text + begin;
  *identifierLengthOut = end - begin;
  return true;
}
