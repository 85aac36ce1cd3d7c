// The host's one reader of a flattened device tree, for dtdump and the tests. It reads the
// layout from its fixed offsets (a node's property and child counts, a property's 32-byte
// zero-filled name and 32-bit length, values padded with zeros to 4 bytes) and takes nothing
// from the loader's writer, so that it can check what the writer produced. The test kernel
// keeps a reader of its own (e2e/testkernel/flat_tree.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flattree {

struct Property {
  std::string name;
  std::vector<uint8_t> value;
};

struct Node {
  std::vector<Property> props;
  std::vector<Node> children;

  // The node's "name" property up to its first NUL, as the kernel names nodes; "(null)"
  // without one.
  std::string Name() const;
  const std::vector<uint8_t> *Prop(const std::string &name) const;
  const Node *Child(const std::string &name) const;
  // A path such as "/efi/platform" below this node; null when a part is missing.
  const Node *Path(const std::string &path) const;
};

// Reads the root node at the start of bytes into *root; *end is where it stops (what follows
// is the caller's to judge). False with "what at offset N" in *error on a malformed tree;
// nothing is read outside bytes.
bool Read(const std::vector<uint8_t> &bytes, Node *root, size_t *end, std::string *error);

}  // namespace flattree
