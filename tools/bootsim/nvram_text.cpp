// NVRAM variables from text: the shim's var-line syntax, so a scenario's variables can be
// given to bootsim unchanged.
#include <cstdio>
#include <sstream>

#include "tools/bootsim/nvram.h"

namespace bootsim {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly count digits from at, most significant first: "1F" gives 31. The value is written
// only on success, and a text that ends early fails like a bad digit. More than 16 digits would
// push the first ones out of the 64 bits.
bool TakeHex(const std::string &text, size_t at, size_t count, uint64_t *value) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (at + i >= text.size()) return false;
    const int d = HexDigit(text[at + i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of line from *at; *at ends after the one blank that
// follows it, as the shim reads its lines.
std::string NextWord(const std::string &line, size_t *at) {
  size_t p = *at;
  while (p < line.size() && IsBlank(line[p])) ++p;
  const size_t start = p;
  while (p < line.size() && !IsBlank(line[p])) ++p;
  std::string word = line.substr(start, p - start);
  *at = p < line.size() ? p + 1 : p;
  return word;
}

// Turns UTF-8 into UTF-16 units. The lead byte tells the length of a sequence and gives its top
// bits, and each following byte adds six. On a bad byte ok becomes false and the units made so far
// are returned, so callers must test ok.
std::u16string Utf16(const std::string &s, bool *ok) {
  std::u16string out;
  *ok = true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07, n = 4;
    else {
      *ok = false;
      return out;
    }
    // A sequence cut off by the end of the string is refused here, before its following bytes are
    // read.
    if (i + n > s.size()) {
      *ok = false;
      return out;
    }
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        *ok = false;
        return out;
      }
      cp = cp << 6 | (d & 0x3F);
    }
    // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top
    // bits give 0xD83D and whose low ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | cp >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Makes a variable's data from its value. No terminating NUL is added, so a scenario that needs
// one has to spell it out in hex. An unknown kind or an empty value fails, and after a failure
// data may hold part of the result.
bool Encode(const std::string &kind, const std::string &value, std::vector<uint8_t> *data) {
  data->clear();
  if (kind == "text") {
    data->assign(value.begin(), value.end());
    return !data->empty();
  }
  if (kind == "utf16") {
    bool ok = false;
    const std::u16string wide = Utf16(value, &ok);
    for (char16_t unit : wide) {
      // The low byte goes first, the order in which ParseVariableStore reads names.
      data->push_back(static_cast<uint8_t>(unit));
      data->push_back(static_cast<uint8_t>(unit >> 8));
    }
    return ok && !data->empty();
  }
  if (kind == "hex") {
    if (value.empty() || value.size() % 2) return false;
    for (size_t i = 0; i < value.size(); i += 2) {
      uint64_t byte = 0;
      if (!TakeHex(value, i, 2, &byte)) return false;
      data->push_back(static_cast<uint8_t>(byte));
    }
    return true;
  }
  return false;
}

}  // namespace

bool ParseGuidText(const std::string &text, EFI_GUID *guid) {
  // Fixes the length and the dashes, so the reads below can use constant offsets. A failure
  // further on leaves guid partly written.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint64_t v = 0;
  if (!TakeHex(text, 0, 8, &v)) return false;
  guid->Data1 = static_cast<UINT32>(v);
  if (!TakeHex(text, 9, 4, &v)) return false;
  guid->Data2 = static_cast<UINT16>(v);
  if (!TakeHex(text, 14, 4, &v)) return false;
  guid->Data3 = static_cast<UINT16>(v);
  // Where each byte of Data4 starts in the text; the step from 21 to 24 passes over the dash at
  // 23.
  static const size_t kAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    if (!TakeHex(text, kAt[i], 2, &v)) return false;
    guid->Data4[i] = static_cast<UINT8>(v);
  }
  return true;
}

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Appends to variables without clearing it, unlike ParseVariableStore, so several sources can be
// gathered in one list. The first bad line ends the parse, and the variables of earlier lines stay
// in the list.
bool ParseVariableText(const std::string &text, std::vector<Variable> *variables, std::string *error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = 0;
    std::string first = NextWord(line, &at);
    if (first.empty() || first[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    // The leading "var" is optional; without it the first word is already the GUID.
    if (first == "var") first = NextWord(line, &at);
    const std::string name = NextWord(line, &at), attributes = NextWord(line, &at), kind = NextWord(line, &at);
    Variable v{};
    if (!ParseGuidText(first, &v.guid)) {
      *error = where + "not a GUID: " + first + " (a line is GUID NAME ATTRIBUTES KIND VALUE)";
      return false;
    }
    uint64_t attributeValue = 0;
    // At most eight digits, so that the cast to 32 bits below loses nothing.
    if (name.empty() || attributes.empty() || attributes.size() > 8 ||
        !TakeHex(attributes, 0, attributes.size(), &attributeValue)) {
      *error = where + "a line is GUID NAME ATTRIBUTES KIND VALUE, ATTRIBUTES in hexadecimal";
      return false;
    }
    v.attributes = static_cast<uint32_t>(attributeValue);
    bool ok = false;
    v.name = Utf16(name, &ok);
    // The value is the rest of the line after the one blank that follows KIND, so further blanks
    // belong to it: two blanks after "text" give a value that starts with a blank.
    if (!ok || !Encode(kind, line.substr(at), &v.data)) {
      *error = where + "variable " + name + ": the value is not valid " + kind +
               " (KIND is text, utf16 or hex; the value may not be empty)";
      return false;
    }
    variables->push_back(std::move(v));
  }
  return true;
}

}  // namespace bootsim
