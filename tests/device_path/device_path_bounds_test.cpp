// Device paths from NVRAM and disks: short nodes end every walk, and the bounded check
// tells whether a walk would stay inside a buffer of known size.
#include "firmware/device_path.h"
#include "firmware/guards.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;
using simfw::DevicePathBuilder;

class DevicePathBoundsTest : public SimTest {};

// A six-byte node, then a file node that is only a header with the given length, then a complete
// path. A walk that steps over the bad node would find that path's file node and give itself away.
Bytes WithNodeOfLength(uint8_t length) {
  Bytes b = DevicePathBuilder().Pci(0, 1).bytes;
  b.insert(b.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, length, 0});
  Bytes rest = DevicePathBuilder().File(u"\\beyond").Pci(0, 2).End();
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST_F(DevicePathBoundsTest, NodesShorterThanTheirHeaderEndTheWalk) {
  for (uint8_t length : {0, 1, 2, 3}) {
    SCOPED_TRACE(length);
    const Bytes path = WithNodeOfLength(length);
    const auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EXPECT_TRUE(DevicePathIsValid(p, path.size()));
    EXPECT_TRUE(DevicePathIsValid(p, 6 + 4));  // the walk reads no further than the short node's header
    EXPECT_FALSE(DevicePathIsValid(p, 6 + 3));
    EXPECT_EQ(DevicePathNodeCount(p), 1u);
    // The short node counts as the end: six bytes before it and four for an end node, which the
    // copy below has in its place.
    EXPECT_EQ(DevicePathSize(p), 6u + 4u);
    EXPECT_EQ(DevicePathFindNode(p, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP), nullptr);
    EXPECT_EQ(DevicePathToFileText(p, true), nullptr);
    EXPECT_EQ(MakeSiblingFilePath(p, "x", true), nullptr);
    EXPECT_EQ(GetGptPartitionNumber(p), -1);
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(DevicePathDuplicate(p));
    ASSERT_TRUE(copy);
    const auto *bytes = reinterpret_cast<const UINT8 *>(copy.Get());
    EXPECT_EQ(Bytes(bytes, bytes + 10), Bytes({1, 1, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0}));
  }
}

TEST_F(DevicePathBoundsTest, BoundedCheckOfBuffers) {
  // valid is the answer for exactly bytes.size() bytes. An end node is known by its type, without
  // the high bit, and its subtype; a length of 0 there still passes.
  struct Case {
    const char *name;
    Bytes bytes;
    bool valid;
  } cases[] = {
      {"the end node", {0x7F, 0xFF, 4, 0}, true},
      {"an end node with a length of 0", {0x7F, 0xFF, 0, 0}, true},
      {"the end type with its high bit", {0xFF, 0xFF, 4, 0}, true},
      {"a header cut by the buffer", {0x7F, 0xFF, 4}, false},
      {"an empty buffer", {}, false},
      {"a node running past the buffer", {1, 1, 0x40, 0, 0x7F, 0xFF, 4, 0}, false},
      {"a node of the largest length", {1, 1, 0xFF, 0xFF, 0x7F, 0xFF, 4, 0}, false},
      {"nodes but no end", DevicePathBuilder().Pci(0, 1).Pci(0, 2).bytes, false},
      {"an end-of-instance node is no end", {0x7F, 0x01, 4, 0}, false},
      {"a node ending exactly at the buffer's end, then nothing", {1, 1, 4, 0}, false},
      {"a full path", DevicePathBuilder().Pci(0, 1).File(u"\\a").End(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy = c.bytes;
    // The padding also gives the empty case a pointer that is not null, so its refusal comes from
    // the size.
    copy.resize(copy.size() + 16, 0xEE);  // bytes the check must not reach
    EXPECT_EQ(DevicePathIsValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy.data()), c.bytes.size()),
              c.valid);
  }
  // Null is refused even with a size that would have room for a path.
  EXPECT_FALSE(DevicePathIsValid(nullptr, 100));
}

TEST_F(DevicePathBoundsTest, EveryCutOfAPathIsRefused) {
  const uint8_t guid[16] = {1};
  const Bytes path = DevicePathBuilder().Pci(0, 0x1F).HardDrive(2, 40, 100, guid).File(u"\\a\\b.efi").End();
  const auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  // Each size from 0 to one byte short leaves the end node incomplete or outside the buffer, so
  // only the full size passes.
  for (size_t size = 0; size < path.size(); ++size) EXPECT_FALSE(DevicePathIsValid(p, size)) << size;
  EXPECT_TRUE(DevicePathIsValid(p, path.size()));
  EXPECT_EQ(DevicePathSize(p), path.size());
}

}  // namespace
