// /chosen/memory-map entries: two 32-bit words under any name, once the record exists and
// until the tree is flattened.
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Drives AddMemoryMapEntry against a live boot record and reads the result back, either from the
// flattened tree or from the node itself. Create has to come first, since an entry offered before
// the record is refused with EFI_NOT_READY. A failed allocation also comes back as a status.
class ChosenMemoryMapTest : public BootArgsFixture {};

TEST_F(ChosenMemoryMapTest, EntriesHoldTheLowWordsOfAddressAndLength) {
  EXPECT_EQ(AddMemoryMapEntry("RAMDisk", 0x1000, 0x2000), EFI_NOT_READY) << "before the record";
  ASSERT_EQ(Create(), EFI_SUCCESS);
  struct Case {
    const char *name;
    uint64_t address, length;
    // The expected words are the inputs modulo 2^32: 0x1234567890 leaves 0x34567890 and
    // 0x100000603 leaves 0x603, and the call still succeeds.
    uint32_t word0, word1;
  } cases[] = {
      {"RAMDisk", 0x04000000, 0x123456, 0x04000000, 0x123456},
      {"FailedImage", 0x1234567890ull, 0x100000603ull, 0x34567890, 0x00000603},
      {"Driver-203000", 0x203000, 0x5000, 0x203000, 0x5000},
      {"RAMDisk", 0x5000, 0, 0x5000, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(AddMemoryMapEntry(c.name, c.address, c.length), EFI_SUCCESS) << c.name;
  const FlatNode tree = ParseFlat(Flatten());
  const FlatNode *map = tree.Path("chosen/memory-map");
  ASSERT_NE(map, nullptr);
  // A repeated name is appended, not replaced: both RAMDisk entries survive, so four calls give
  // five properties.
  ASSERT_EQ(map->props.size(), 1 + std::size(cases)) << "the name, then the entries in order";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FlatProp &p = map->props[i + 1];
    EXPECT_EQ(p.name, cases[i].name);
    ASSERT_EQ(p.value.size(), 8u) << p.name;
    EXPECT_EQ(Le32(&p.value[0]), cases[i].word0) << p.name;
    EXPECT_EQ(Le32(&p.value[4]), cases[i].word1) << p.name;
  }
}

TEST_F(ChosenMemoryMapTest, EntriesAreCopies) {
  ASSERT_EQ(Create(), EFI_SUCCESS);
  ASSERT_EQ(AddMemoryMapEntry("RAMDisk", 0x4000, 0x1000), EFI_SUCCESS);
  const DeviceTreeProperty *entry = FindProperty(DeviceTreeFindNode("/chosen/memory-map", false), "RAMDisk");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ownsValue, 1);
}

TEST_F(ChosenMemoryMapTest, AFailedCopyIsReported) {
  ASSERT_EQ(Create(), EFI_SUCCESS);
  // Set only after Create has succeeded, so the refusal comes from the entry's own allocation; -1
  // lifts the limit again.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(AddMemoryMapEntry("RAMDisk", 0x4000, 0x1000), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
}

}  // namespace
