/*
 * Finds nodes and properties by moving a byte cursor through the tree in stored order. Take checks
 * the remaining length for each header and value before handing out a pointer. FlatFindNode runs
 * Walk from offset 0 and returns a FlatNode, whose propertiesAt then serves as the starting cursor
 * for FlatReadProperty. A node does not record its size, so subtrees off the path are walked as
 * well, just to reach what follows them.
 */
#include "e2e/testkernel/flat_tree.h"

#include "e2e/testkernel/memory.h"

namespace {

constexpr uint32_t kNodeHeader = 8;
constexpr uint32_t kPropertyHeader = kFlatNameField + 4;
constexpr uint32_t kMaxDepth = 32;

bool Take(const FlatTree &tree, uint32_t *at, uint64_t count, const uint8_t **out) {
  // Subtracting after the first test avoids the wrap that *at + count could suffer.
  if (*at > tree.length || tree.length - *at < count) return false;
  *out = tree.bytes + *at;
  *at += static_cast<uint32_t>(count);
  return true;
}

struct Search {
  const FlatTree &tree;
  const char *const *path;
  uint32_t depth;
  uint32_t at;
  bool found;
  FlatNode result;
};

// Walks one node and its subtree; onPath says that its ancestors matched the path so far.
// False only for a malformed tree.
bool Walk(Search &s, uint32_t depth, bool onPath) {
  const uint8_t *counts = nullptr;
  // The depth limit bounds the recursion and so the stack; a deeper node counts as malformed even
  // off the path.
  if (depth > kMaxDepth || !Take(s.tree, &s.at, kNodeHeader, &counts)) return false;
  const FlatNode node = {s.at, Load32(counts)};
  const uint32_t childCount = Load32(counts + 4);
  bool named = depth == 0;  // the root is matched by its place
  for (uint32_t i = 0; i < node.propertyCount; ++i) {
    FlatProperty property = {};
    if (!FlatReadProperty(s.tree, &s.at, &property)) return false;
    // onPath also keeps the index inside path: a match at s.depth returns without descending, so
    // no deeper node is ever on the path.
    if (depth > 0 && onPath && FlatNameIs(property.name, "name") && FlatValueIs(property, s.path[depth - 1]))
      named = true;
  }
  const bool matched = onPath && named;
  if (matched && depth == s.depth) {
    s.found = true;
    s.result = node;
    return true;
  }
  // Once found is set, the loops at all levels stop, and the rest of the tree is not examined.
  for (uint32_t c = 0; c < childCount && !s.found; ++c)
    if (!Walk(s, depth + 1, matched)) return false;
  return true;
}

}  // namespace

bool FlatReadProperty(const FlatTree &tree, uint32_t *cursor, FlatProperty *out) {
  const uint8_t *header = nullptr, *value = nullptr;
  if (!Take(tree, cursor, kPropertyHeader, &header)) return false;
  const uint32_t length = Load32(header + kFlatNameField);
  // Values are padded to 4 bytes: a length of 5 moves the cursor by 8 while out keeps 5. In 32
  // bits, 0xFFFFFFFF would round up to 0 and pass the check.
  if (!Take(tree, cursor, (static_cast<uint64_t>(length) + 3) & ~3ULL, &value)) return false;
  *out = {header, value, length};
  return true;
}

bool FlatFindNode(const FlatTree &tree, const char *const *path, uint32_t depth, FlatNode *out) {
  Search search = {tree, path, depth, 0, false, {}};
  if (!Walk(search, 0, true) || !search.found) return false;
  *out = search.result;
  return true;
}

bool FlatNameIs(const uint8_t *field, const char *name) {
  // A field filled with 32 characters and no NUL matches no name.
  for (uint32_t i = 0; i < kFlatNameField; ++i) {
    if (field[i] != static_cast<uint8_t>(name[i])) return false;
    if (!name[i]) return true;
  }
  return false;
}

bool FlatNameStartsWith(const uint8_t *field, const char *prefix) {
  for (uint32_t i = 0; prefix[i]; ++i)
    if (i == kFlatNameField || field[i] != static_cast<uint8_t>(prefix[i])) return false;
  return true;
}

bool FlatValueIs(const FlatProperty &property, const char *text) {
  for (uint32_t i = 0; i < property.length; ++i) {
    if (property.value[i] != static_cast<uint8_t>(text[i])) return false;
    // "ab" matches a value of length 3, but not one of length 4 with a second NUL.
    if (!text[i]) return i + 1 == property.length;
  }
  return false;
}
