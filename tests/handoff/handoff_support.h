// Helpers for the handoff tests: the flattened tree read back into a plain structure
// (an oracle independent of the loader's writer), and byte builders.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "devicetree/device_tree.h"
#include "tests/simfw/simfw.h"

namespace handoff_test {

using simfw::Bytes;

struct FlatProp {
  std::string name;
  Bytes value;
};
struct FlatNode {
  std::vector<FlatProp> props;
  std::vector<FlatNode> children;

  std::string Name() const {
    for (const auto &p : props)
      if (p.name == "name" && !p.value.empty()) return std::string(reinterpret_cast<const char *>(p.value.data()));
    return "(null)";
  }
  const Bytes *Prop(const std::string &name) const {
    for (const auto &p : props)
      if (p.name == name) return &p.value;
    return nullptr;
  }
  const FlatNode *Child(const std::string &name) const {
    for (const auto &c : children)
      if (c.Name() == name) return &c;
    return nullptr;
  }
  // "/efi/platform" relative to this node.
  const FlatNode *Path(const std::string &path) const {
    const FlatNode *n = this;
    size_t at = 0;
    while (n && at < path.size()) {
      while (at < path.size() && path[at] == '/') ++at;
      const size_t end = path.find('/', at);
      const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (part.empty()) break;
      n = n->Child(part);
      at = end == std::string::npos ? path.size() : end;
    }
    return n;
  }
};

inline uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
inline uint64_t Le64(const Bytes &b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// Parses with bounds checks and checks the zero padding; a malformed tree fails the test.
inline bool ParseNode(const Bytes &b, size_t &at, FlatNode &out) {
  if (b.size() - at < 8) return false;
  const uint32_t props = Le32(&b[at]), children = Le32(&b[at + 4]);
  at += 8;
  for (uint32_t i = 0; i < props; ++i) {
    if (b.size() - at < 36) return false;
    const char *name = reinterpret_cast<const char *>(&b[at]);
    if (!memchr(name, 0, 32)) return false;
    for (size_t k = strlen(name); k < 32; ++k)
      if (b[at + k]) return false;  // the name field is zero-filled
    const uint32_t length = Le32(&b[at + 32]);
    at += 36;
    const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
    if (b.size() - at < padded) return false;
    out.props.push_back({name, Bytes(b.begin() + at, b.begin() + at + length)});
    for (size_t k = length; k < padded; ++k)
      if (b[at + k]) return false;
    at += padded;
  }
  for (uint32_t i = 0; i < children; ++i) {
    out.children.emplace_back();
    if (!ParseNode(b, at, out.children.back())) return false;
  }
  return true;
}

inline FlatNode ParseFlat(const Bytes &bytes) {
  FlatNode root;
  size_t at = 0;
  EXPECT_TRUE(ParseNode(bytes, at, root)) << "malformed flattened tree";
  EXPECT_EQ(at, bytes.size()) << "the length covers exactly the tree";
  return root;
}

// The current tree flattened into a pool buffer of the loader's own choosing.
inline Bytes Flatten() {
  UINT32 length = 0;
  EXPECT_EQ(DeviceTreeFlatten(nullptr, &length), EFI_SUCCESS);
  VOID *buffer = nullptr;
  EXPECT_EQ(DeviceTreeFlatten(&buffer, &length), EFI_SUCCESS);
  if (!buffer) return {};
  Bytes out(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + length);
  PoolFree(buffer);
  return out;
}

inline Bytes Text(const std::string &s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

inline Bytes Wide(const std::u16string &s, bool nul = true) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (nul) b.insert(b.end(), {0, 0});
  return b;
}

inline Bytes Le(uint64_t value, size_t size) {
  Bytes b;
  simfw::PutLe(b, 0, value, size);
  return b;
}

}  // namespace handoff_test
