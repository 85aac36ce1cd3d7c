#include "tools/dtdump/flat_tree_text.h"

#include "tools/lib/tool_io.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devicetree/flattened_tree.h"

namespace {

constexpr int kMaxDepth = 256;  // far deeper than any real tree; keeps the recursion bounded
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
  if (n < 1 || v[n - 1] != 0) return false;
  for (size_t i = 0; i + 1 < n; ++i)
    if (!Printable(v[i])) return false;
  return true;
}

bool IsWideString(const uint8_t *v, size_t n) {
  if (n < 4 || n % 2 || v[n - 1] || v[n - 2]) return false;
  for (size_t i = 0; i + 2 < n; i += 2)
    if (!Printable(v[i]) || v[i + 1]) return false;
  return true;
}

bool IsBareText(const uint8_t *v, size_t n) {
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

struct Reader {
  const std::vector<uint8_t> &bytes;
  size_t at = 0;
  std::string *text;
  std::string *error;

  bool Fail(const std::string &what) {
    *error = what + " at offset " + std::to_string(at);
    return false;
  }
  bool Read32(uint32_t *value) {
    if (bytes.size() - at < 4) return false;
    *value = static_cast<uint32_t>(LittleEndian(&bytes[at], 4));
    at += 4;
    return true;
  }

  bool Property(const std::string &indent) {
    FlatPropertyHeader header;
    if (bytes.size() - at < sizeof header) return Fail("truncated property header");
    std::memcpy(&header, &bytes[at], sizeof header);
    if (!std::memchr(header.name, 0, sizeof header.name)) return Fail("property name without NUL");
    at += sizeof header;
    const size_t padded = FlatRoundUp(header.length);
    if (padded < header.length || padded > bytes.size() - at)
      return Fail(std::string("value of \"") + header.name + "\" runs past the end");
    *text += indent + header.name;
    if (header.length) *text += " = " + FlatValueText(&bytes[at], header.length, indent + "    ");
    *text += ";\n";
    at += padded;
    return true;
  }

  bool Node(const std::string &indent, int depth) {
    if (depth > kMaxDepth) return Fail("nodes nested too deeply");
    uint32_t properties = 0, children = 0;
    if (!Read32(&properties) || !Read32(&children)) return Fail("truncated node header");
    // Counts no file this size can hold are not a tree (a boot-arguments record or random
    // bytes read as one): refuse them before printing the node.
    if (properties > (bytes.size() - at) / sizeof(FlatPropertyHeader))
      return Fail("truncated property header: " + std::to_string(properties) + " properties announced");
    if (children > (bytes.size() - at) / 8) return Fail("truncated node header: " + std::to_string(children) + " children announced");
    // Name the node by its "name" property, as the kernel does; peek it before printing.
    std::string name = "(null)";
    size_t scan = at;
    for (uint32_t i = 0; i < properties && bytes.size() - scan >= sizeof(FlatPropertyHeader); ++i) {
      FlatPropertyHeader header;
      std::memcpy(&header, &bytes[scan], sizeof header);
      scan += sizeof header;
      if (header.length > bytes.size() - scan) break;
      if (std::strncmp(header.name, "name", sizeof header.name) == 0 && header.length) {
        const auto *value = reinterpret_cast<const char *>(&bytes[scan]);
        name.assign(value, strnlen(value, header.length));
        break;
      }
      scan += FlatRoundUp(header.length);
    }
    *text += indent + toolio::Printable(name) + " {\n";
    for (uint32_t i = 0; i < properties; ++i)
      if (!Property(indent + "  ")) return false;
    for (uint32_t i = 0; i < children; ++i)
      if (!Node(indent + "  ", depth + 1)) return false;
    *text += indent + "};\n";
    return true;
  }
};

}  // namespace

std::string FlatValueText(const uint8_t *v, size_t n, const std::string &indent) {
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
    if (i && i % kBytesPerLine == 0) out += "\n" + indent;
    else if (i) out += ' ';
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
  Reader reader{bytes, 0, text, error};
  if (!reader.Node("", 0)) return false;
  for (size_t i = reader.at; i < bytes.size(); ++i)
    if (bytes[i]) {
      reader.at = i;
      return reader.Fail("data after the root node");
    }
  return true;
}
