/*
 * Parses a flattened device tree into nested Node values and looks things up in them. Read starts
 * a Reader at offset 0; ReadNode takes two counts, then the properties, then each child by
 * recursion, all moving the shared position forward. The first failure stores its message and is
 * passed up as false, which can leave *root partly filled. The lookups search in stored order, and
 * the first match wins.
 */
#include "tools/lib/flat_tree_reader.h"

#include <cstring>

namespace flattree {
namespace {

constexpr size_t kNameField = 32;
constexpr size_t kPropertyHeader = kNameField + 4;
constexpr size_t kNodeHeader = 8;
constexpr int kMaxDepth = 256;  // far deeper than any real tree; keeps the recursion bounded

uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

struct Reader {
  const std::vector<uint8_t> &bytes;
  size_t at;
  std::string *error;

  // Cannot wrap below zero, because at moves only after a check that the bytes are there. Keep
  // that order in new code.
  size_t Left() const { return bytes.size() - at; }
  bool Fail(const std::string &what) {
    *error = what + " at offset " + std::to_string(at);
    return false;
  }

  bool ReadProperty(Property *out) {
    if (Left() < kPropertyHeader) return Fail("truncated property header");
    const uint8_t *name = &bytes[at];
    const auto *nul = static_cast<const uint8_t *>(std::memchr(name, 0, kNameField));
    if (!nul) return Fail("property name without NUL");
    for (const uint8_t *p = nul; p < name + kNameField; ++p)
      if (*p) return Fail("property name field not zero-filled");
    out->name.assign(reinterpret_cast<const char *>(name), nul - name);
    const uint32_t length = Le32(name + kNameField);
    at += kPropertyHeader;
    // Rounds up to a multiple of 4, so a length of 5 occupies 8 bytes. Where size_t has 32 bits, a
    // length near 4 GiB wraps to a small number, which padded < length catches.
    const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (padded < length || padded > Left()) return Fail("value of \"" + out->name + "\" runs past the end");
    out->value.assign(bytes.begin() + at, bytes.begin() + at + length);
    for (size_t i = length; i < padded; ++i)
      if (bytes[at + i]) {
        // Moves to the offending byte so that the offset in the message points at it.
        at += i;
        return Fail("non-zero padding after \"" + out->name + "\"");
      }
    at += padded;
    return true;
  }

  bool ReadNode(Node *out, int depth) {
    if (depth > kMaxDepth) return Fail("nodes nested too deeply");
    if (Left() < kNodeHeader) return Fail("truncated node header");
    const uint32_t properties = Le32(&bytes[at]), children = Le32(&bytes[at + 4]);
    at += kNodeHeader;
    // Counts no input this size can hold are not a tree (a boot-arguments record or random
    // bytes read as one): refuse them before reserving room for them.
    if (properties > Left() / kPropertyHeader)
      return Fail("truncated property header: " + std::to_string(properties) + " properties announced");
    // Dividing avoids an overflowing product. With 100 bytes left, at most 12 children pass. This
    // is only an upper bound, since the properties still take their share; each child checks its
    // own header again.
    if (children > Left() / kNodeHeader)
      return Fail("truncated node header: " + std::to_string(children) + " children announced");
    out->props.resize(properties);
    for (Property &property : out->props)
      if (!ReadProperty(&property)) return false;
    out->children.resize(children);
    for (Node &child : out->children)
      if (!ReadNode(&child, depth + 1)) return false;
    return true;
  }
};

}  // namespace

std::string Node::Name() const {
  for (const Property &p : props)
    if (p.name == "name" && !p.value.empty()) {
      const auto *text = reinterpret_cast<const char *>(p.value.data());
      // The length limit matters for a value without a NUL, which is then taken whole.
      return std::string(text, strnlen(text, p.value.size()));
    }
  return "(null)";
}

const std::vector<uint8_t> *Node::Prop(const std::string &name) const {
  for (const Property &p : props)
    if (p.name == name) return &p.value;
  return nullptr;
}

const Node *Node::Child(const std::string &name) const {
  for (const Node &c : children)
    if (c.Name() == name) return &c;
  return nullptr;
}

const Node *Node::Path(const std::string &path) const {
  const Node *node = this;
  size_t at = 0;
  while (node && at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at == path.size()) break;
    const size_t end = path.find('/', at);
    // For "/efi/platform" the first round takes "efi" and the second "platform". An empty path or
    // "/" never gets here and yields this node itself.
    node = node->Child(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? path.size() : end;
  }
  return node;
}

bool Read(const std::vector<uint8_t> &bytes, Node *root, size_t *end, std::string *error) {
  *root = {};
  Reader reader{bytes, 0, error};
  const bool ok = reader.ReadNode(root, 0);
  *end = reader.at;
  return ok;
}

}  // namespace flattree
