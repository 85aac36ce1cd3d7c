// Helpers for the handoff tests: the flattened tree read back into a plain structure by the
// host's reader (tools/lib/flat_tree_reader.h, independent of the loader's writer), and byte
// builders.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "devicetree/device_tree.h"
#include "tests/simfw/simfw.h"
#include "tools/lib/flat_tree_reader.h"

namespace handoff_test {

using simfw::Bytes;

using FlatProp = flattree::Property;
using FlatNode = flattree::Node;

inline uint32_t Le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const Bytes &b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// A malformed tree, or bytes after it, fail the test.
inline FlatNode ParseFlat(const Bytes &bytes) {
  FlatNode root;
  size_t end = 0;
  std::string error;
  EXPECT_TRUE(flattree::Read(bytes, &root, &end, &error)) << "malformed flattened tree: " << error;
  EXPECT_EQ(end, bytes.size()) << "the length covers exactly the tree";
  return root;
}

// The current tree flattened into a pool buffer of the loader's own choosing.
inline Bytes Flatten() {
  UINT32 length = 0;
  EXPECT_EQ(DeviceTreeFlatten(nullptr, &length), EFI_SUCCESS);
  void *buffer = nullptr;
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
