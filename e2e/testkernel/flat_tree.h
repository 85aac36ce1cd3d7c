// Reading the flattened device tree without trusting it: every count and length is checked
// against the tree's own length before the bytes it describes are read.
// Independent of the loader and of the host's reader on purpose: it reads the layout as the
// kernel does, so a fault shared by the loader's writer and a common reader cannot hide.
#pragma once
#include "e2e/testkernel/kernel_types.h"

constexpr uint32_t kFlatNameField = 32;

struct FlatTree {
  const uint8_t *bytes;
  uint32_t length;
};

// A property as it lies in the tree; the name field need not be terminated.
struct FlatProperty {
  const uint8_t *name;
  const uint8_t *value;
  uint32_t length;
};

// Where a node's properties begin in the tree, and how many there are.
struct FlatNode {
  uint32_t propertiesAt;
  uint32_t propertyCount;
};

// The first node, in tree order, reached from the root through children whose "name"
// values are path[0] ... path[depth - 1]. False when there is none or the tree is malformed
// before it is found.
bool FlatFindNode(const FlatTree &tree, const char *const *path, uint32_t depth, FlatNode *out);

// The property at *cursor (a node's propertiesAt to begin with); moves the cursor past it.
bool FlatReadProperty(const FlatTree &tree, uint32_t *cursor, FlatProperty *out);

bool FlatNameIs(const uint8_t *field, const char *name);
bool FlatNameStartsWith(const uint8_t *field, const char *prefix);
// The value is text, its NUL the last byte.
bool FlatValueIs(const FlatProperty &property, const char *text);
