/*
 * Turns the bytes of a flattened device tree into indented text. FlatTreeToText parses the whole
 * tree with flattree::Read and rejects non-zero bytes after it before NodeText walks the nodes
 * recursively, so the text stays empty on failure. Each non-empty property value goes to
 * FlatValueText, which picks a notation from the bytes alone, since the tree stores no types.
 */
#include "tools/dtdump/flat_tree_text.h"

#include "tools/lib/flat_tree_reader.h"
#include "tools/lib/tool_io.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devicetree/flattened_tree.h"

namespace {

constexpr size_t kBytesPerLine = 32;

bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

std::string Quoted(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsCString(const uint8_t *v, size_t n) {
  // A lone zero byte passes and prints as "", while a NUL before the last byte fails.
  if (n < 1 || v[n - 1] != 0) return false;
  for (size_t i = 0; i + 1 < n; ++i)
    if (!Printable(v[i])) return false;
  return true;
}

bool IsWideString(const uint8_t *v, size_t n) {
  // Four bytes are one character and its terminator, so two zero bytes do not count as an empty
  // wide string.
  if (n < 4 || n % 2 || v[n - 1] || v[n - 2]) return false;
  for (size_t i = 0; i + 2 < n; i += 2)
    if (!Printable(v[i]) || v[i + 1]) return false;
  return true;
}

bool IsBareText(const uint8_t *v, size_t n) {
  // A single printable byte is too weak a sign of text: 41 prints as [41].
  if (n < 2) return false;
  for (size_t i = 0; i < n; ++i)
    if (!Printable(v[i])) return false;
  return true;
}

uint64_t LittleEndian(const uint8_t *v, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i-- > 0;) value = (value << 8) | v[i];
  return value;
}

void NodeText(const flattree::Node &node, const std::string &indent, std::string *text) {
  *text += indent + toolio::Printable(node.Name()) + " {\n";
  for (const flattree::Property &p : node.props) {
    *text += indent + "  " + p.name;
    if (!p.value.empty()) *text += " = " + FlatValueText(p.value.data(), p.value.size(), indent + "      ");
    *text += ";\n";
  }
  for (const flattree::Node &child : node.children) NodeText(child, indent + "  ", text);
  *text += indent + "};\n";
}

}  // namespace

std::string FlatValueText(const uint8_t *v, size_t n, const std::string &indent) {
  // Text is tried before numbers, so 41 42 43 00 prints as "ABC" and not as <0x00434241>.
  if (IsCString(v, n)) return Quoted(std::string(reinterpret_cast<const char *>(v), n - 1));
  if (IsWideString(v, n)) {
    std::string s;
    for (size_t i = 0; i + 2 < n; i += 2) s += static_cast<char>(v[i]);
    return "u" + Quoted(s);
  }
  if (IsBareText(v, n)) return Quoted(std::string(reinterpret_cast<const char *>(v), n)) + " (no NUL)";
  char number[32];
  if (n == 4) {
    std::snprintf(number, sizeof number, "<0x%08" PRIx64 ">", LittleEndian(v, 4));
    return number;
  }
  if (n == 8) {
    std::snprintf(number, sizeof number, "<0x%016" PRIx64 ">", LittleEndian(v, 8));
    return number;
  }
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    // Breaks the line before bytes 32, 64 and so on; the other bytes after the first get a space.
    if (i && i % kBytesPerLine == 0)
      out += "\n" + indent;
    else if (i)
      out += ' ';
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", v[i]);
    out += hex;
  }
  return out + "]";
}

bool FlatTreeToText(const std::vector<uint8_t> &bytes, std::string *text, std::string *error) {
  text->clear();
  if (bytes.empty()) {
    *error = "empty tree";
    return false;
  }
  flattree::Node root;
  size_t end = 0;
  if (!flattree::Read(bytes, &root, &end, error)) return false;
  for (size_t i = end; i < bytes.size(); ++i)
    if (bytes[i]) {
      *error = "data after the root node at offset " + std::to_string(i);
      return false;
    }
  NodeText(root, "", text);
  return true;
}
