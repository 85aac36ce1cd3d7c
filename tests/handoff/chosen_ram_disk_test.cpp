// A RAM-disk boot: the memory-mapped node, the size node after it and the extent header
// at the image's start decide whether the two properties point into the image.
#include <algorithm>
#include <functional>

#include "handoff/chosen.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Builds RAM-disk images and device paths byte by byte, runs Create over them and looks in /chosen
// for the extents and size properties. Each test places an image first, because the memory node
// has to carry its address, and sets devicePath before Create reads it. A path or header that does
// not qualify still lets Create succeed; the properties are simply absent. The tables vary one
// condition at a time around a layout that is accepted.
const Bytes kSizeNodeGuid = {0xE8, 0x07, 0x0B, 0x04, 0x9C, 0x0B, 0x7E, 0x42,
                             0xB0, 0xD4, 0xA4, 0x66, 0xE6, 0xE5, 0x7A, 0x62};

// An image whose first page is the extent header, with count extents of recognisable bytes.
Bytes ExtentImage(uint32_t count) {
  // Two pages, though the header fills only the first: the same two words open it at 0 and close
  // it at 4088, with the version at 8, the count at 12 and 16-byte extents from 16.
  Bytes image(8192, 0);
  for (size_t at : {size_t{0}, size_t{4088}}) {
    simfw::PutLe(image, at, 0x444D4152, 4);
    simfw::PutLe(image, at + 4, 0x544E5458, 4);
  }
  simfw::PutLe(image, 8, 0x00010000, 4);
  simfw::PutLe(image, 12, count, 4);
  // The fill stops at 254 extents, which end at 16 + 254 * 16 = 4080, below the closing words at
  // 4088. With a count of 255 the closing words therefore stay intact, and only the count can
  // cause the refusal.
  for (size_t i = 16; i < 16 + 16 * std::min<uint32_t>(count, 254); ++i) image[i] = static_cast<uint8_t>(i * 7);
  return image;
}

// Gives the 20 bytes after the node's 4-byte header. The end address is inclusive, so a range of n
// bytes ends at start + n - 1.
Bytes MemoryMappedNode(uint64_t start, uint64_t endInclusive) {
  Bytes d(20, 0);
  simfw::PutLe(d, 0, EfiReservedMemoryType, 4);
  simfw::PutLe(d, 4, start, 8);
  simfw::PutLe(d, 12, endInclusive, 8);
  return d;
}

Bytes SizeNode(uint64_t size, const Bytes &guid = kSizeNodeGuid) {
  Bytes d = guid;
  // The GUID takes 16 bytes; the growth to 24 makes room for the 64-bit size behind it.
  d.resize(24, 0);
  simfw::PutLe(d, 16, size, 8);
  return d;
}

class ChosenRamDiskTest : public BootArgsFixture {};

TEST_F(ChosenRamDiskTest, ThePropertiesPointIntoTheImageAndTheDevicePath) {
  uint8_t *image = static_cast<uint8_t *>(simfw::Place(ExtentImage(3)));
  const uint64_t start = simfw::AddressOf(image);
  devicePath = KeepPath(simfw::DevicePathBuilder()
                            .Pci(0, 2)
                            .Node(1, 3, MemoryMappedNode(start, start + 8191))
                            .Node(3, 10, SizeNode(0x123456789ull))
                            .End());
  ASSERT_EQ(Create(), EFI_SUCCESS);
  const DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false);
  const DeviceTreeProperty *extents = FindProperty(chosen, "boot-ramdmg-extents");
  const DeviceTreeProperty *size = FindProperty(chosen, "boot-ramdmg-size");
  ASSERT_NE(extents, nullptr);
  ASSERT_NE(size, nullptr);
  // Pointer equality shows that the property refers to the image itself, past the 16-byte header.
  // Three extents make 48 bytes, and ownsValue is 0 because the memory belongs to the image.
  EXPECT_EQ(extents->value, image + 16);
  EXPECT_EQ(extents->length, 48u);
  EXPECT_EQ(extents->ownsValue, 0);
  const auto *path = reinterpret_cast<const uint8_t *>(devicePath);
  // The PCI node takes 6 bytes, the memory node 4 + 20 = 24, and the size node's header and GUID 4
  // + 16 = 20, so the size lies at offset 50.
  EXPECT_EQ(size->value, path + 6 + 24 + 20) << "after the size node's GUID";
  EXPECT_EQ(size->length, 8u);
  uint64_t value = 0;
  // Copied out because offset 50 need not be aligned for a 64-bit read. The value needs more than
  // 32 bits, so a truncated size would show.
  std::memcpy(&value, size->value, 8);
  EXPECT_EQ(value, 0x123456789ull);
}

TEST_F(ChosenRamDiskTest, HeaderAndPathCases) {
  struct Case {
    const char *what;
    uint32_t count;
    std::function<void(Bytes &)> spoil;  // applied to the image
    int memoryNode;                      // 0 none, 1 before the size node, 2 after it
    // 4096 is the smallest range accepted, since it just covers the header page; 4095 is refused
    // although the image behind it is whole.
    uint64_t rangeBytes;
    uint64_t sizeValue;
    bool sizeGuidMatches;
    bool published;
  } cases[] = {
      {"good", 254, nullptr, 1, 4096, 1, true, true},
      {"no extents", 0, nullptr, 1, 4096, 1, true, true},
      {"255 extents", 255, nullptr, 1, 4096, 1, true, false},
      {"trailing magic differs", 2, [](Bytes &b) { b[4095] ^= 1; }, 1, 4096, 1, true, false},
      {"leading magic differs", 2, [](Bytes &b) { b[0] ^= 1; }, 1, 4096, 1, true, false},
      {"trailing second word differs", 2, [](Bytes &b) { b[4088] ^= 1; }, 1, 4096, 1, true, false},
      {"other version", 2, [](Bytes &b) { b[8] = 1; }, 1, 4096, 1, true, false},
      {"range a byte short", 2, nullptr, 1, 4095, 1, true, false},
      {"size zero", 2, nullptr, 1, 4096, 0, true, false},
      {"no memory node", 2, nullptr, 0, 4096, 1, true, false},
      {"memory node after the size node", 2, nullptr, 2, 4096, 1, true, false},
      {"another vendor node", 2, nullptr, 1, 4096, 1, false, false},
  };
  for (const Case &c : cases) {
    // A fresh firmware and tree for each case, so properties published by the previous one cannot
    // be mistaken for this one's.
    Restart();
    Bytes bytes = ExtentImage(c.count);
    if (c.spoil) c.spoil(bytes);
    const uint64_t start = simfw::AddressOf(simfw::Place(bytes));
    const Bytes memory = MemoryMappedNode(start, start + c.rangeBytes - 1);
    // The other GUID has the same length, so the node is well formed and differs only in identity.
    const Bytes size = SizeNode(c.sizeValue, c.sizeGuidMatches ? kSizeNodeGuid : Bytes(16, 0x42));
    simfw::DevicePathBuilder path;
    path.Pci(0, 2);
    if (c.memoryNode == 1) path.Node(1, 3, memory);
    path.Node(3, 10, size);
    if (c.memoryNode == 2) path.Node(1, 3, memory);
    devicePath = KeepPath(path.End());
    ASSERT_EQ(Create(), EFI_SUCCESS) << c.what;
    const DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false);
    // Both properties appear or neither does; a refused header also withholds the size, which
    // comes from the path alone.
    EXPECT_EQ(FindProperty(chosen, "boot-ramdmg-extents") != nullptr, c.published) << c.what;
    EXPECT_EQ(FindProperty(chosen, "boot-ramdmg-size") != nullptr, c.published) << c.what;
    if (c.published) EXPECT_EQ(FindProperty(chosen, "boot-ramdmg-extents")->length, 16 * c.count) << c.what;
  }
}

// Both orders are tried: a good image named last is published, while a bad one named last is
// refused without falling back to the good one before it.
TEST_F(ChosenRamDiskTest, TheLastMemoryNodeBeforeTheSizeNodeCounts) {
  for (const bool goodLast : {true, false}) {
    Restart();
    Bytes spoilt = ExtentImage(1);
    spoilt[0] = 0;
    const uint64_t bad = simfw::AddressOf(simfw::Place(spoilt));
    const uint64_t good = simfw::AddressOf(simfw::Place(ExtentImage(1)));
    const uint64_t first = goodLast ? bad : good, second = goodLast ? good : bad;
    devicePath = KeepPath(simfw::DevicePathBuilder()
                              .Node(1, 3, MemoryMappedNode(first, first + 4095))
                              .Node(1, 3, MemoryMappedNode(second, second + 4095))
                              .Node(3, 10, SizeNode(4096))
                              .End());
    ASSERT_EQ(Create(), EFI_SUCCESS);
    EXPECT_EQ(FindProperty(DeviceTreeFindNode("/chosen", false), "boot-ramdmg-size") != nullptr, goodLast);
  }
}

TEST_F(ChosenRamDiskTest, MalformedNodesAreIgnored) {
  struct Case {
    const char *what;
    // A function, because the path needs the image's address, which is known only after the
    // restart and placement in the loop.
    std::function<Bytes(uint64_t start)> path;
  } cases[] = {
      {"a short memory node",
       [](uint64_t) { return simfw::DevicePathBuilder().Node(1, 3, Bytes(12, 0)).Node(3, 10, SizeNode(1)).End(); }},
      {"a size node without its size",
       [](uint64_t start) {
         // The node ends after its 16-byte GUID, so reading a size there would run into the next
         // node.
         return simfw::DevicePathBuilder()
             .Node(1, 3, MemoryMappedNode(start, start + 4095))
             .Node(3, 10, kSizeNodeGuid)
             .End();
       }},
      {"an end below the start",
       [](uint64_t start) {
         // An unsigned end - start + 1 would wrap to a huge length here, so a length check alone
         // would let this range through.
         return simfw::DevicePathBuilder()
             .Node(1, 3, MemoryMappedNode(start + 4096, start))
             .Node(3, 10, SizeNode(1))
             .End();
       }},
      {"an image above 4 GiB",
       [](uint64_t) {
         // The range is exactly 4096 bytes, so its length is acceptable and its position is what
         // rules it out.
         return simfw::DevicePathBuilder()
             .Node(1, 3, MemoryMappedNode(0x100000000ull, 0x100000FFFull))
             .Node(3, 10, SizeNode(1))
             .End();
       }},
  };
  for (const Case &c : cases) {
    Restart();
    const uint64_t start = simfw::AddressOf(simfw::Place(ExtentImage(1)));
    devicePath = KeepPath(c.path(start));
    ASSERT_EQ(Create(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(FindProperty(DeviceTreeFindNode("/chosen", false), "boot-ramdmg-size"), nullptr) << c.what;
  }
}

}  // namespace
