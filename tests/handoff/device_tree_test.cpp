// The device tree: slot storage, path lookup and the flattened bytes the kernel reads.
#include "devicetree/device_tree.h"

#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

// Exercises the device tree through its public calls: building nodes and properties, finding them
// by path, flattening them to bytes and giving the memory back. SetUp creates a tree holding just
// a named root, and tests either compare the flattened bytes with ones assembled by Node, Property
// and Cat, or parse them into a FlatNode. The tree is shared global state, so DeviceTreeReset has
// to come before another DeviceTreeInitialize when a test wants a fresh one. Allocation counts and
// forced failures check who owns which memory.
class DeviceTreeTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  }
  static UINT32 FlatLength() {
    UINT32 length = 0;
    // With no buffer, flattening only measures. A caller can size its own buffer this way before
    // the real call.
    EXPECT_EQ(DeviceTreeFlatten(nullptr, &length), EFI_SUCCESS);
    return length;
  }
};

// Expected bytes written out by hand from the format.
Bytes Node(uint32_t properties, uint32_t children) {
  // A node starts with two 32-bit little-endian counts, properties then children. The properties
  // follow and after them the child nodes, each laid out the same way.
  Bytes b = Le(properties, 4);
  simfw::PutLe(b, 4, children, 4);
  return b;
}
Bytes Property(const std::string &name, const Bytes &value) {
  // The name field is 32 bytes and zero-filled, with the value's length in the next 4, so a value
  // begins 36 bytes into its property.
  Bytes b(32, 0);
  std::memcpy(b.data(), name.data(), name.size());
  simfw::PutLe(b, 32, value.size(), 4);
  b.insert(b.end(), value.begin(), value.end());
  // Rounds up to a multiple of four: a 2-byte value gives 38 bytes, padded to 40, while an empty
  // value stays at 36.
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(DeviceTreeTest, RootAloneFlattensTo48Bytes) {
  const Bytes flat = Flatten();
  EXPECT_EQ(flat, Cat({Node(1, 0), Property("name", Text("/"))}));
  // The sum is 8 for the node header, 36 for the property's name and length, and 4 for the padded
  // value.
  ASSERT_EQ(flat.size(), 48u);
  EXPECT_EQ(flat[42], 0);  // padding after "/" and its NUL
  EXPECT_EQ(flat[43], 0);
}

TEST_F(DeviceTreeTest, ValuesKeepTheirLengthAndArePaddedToFourBytes) {
  DeviceTreeNode *root = DeviceTreeRoot();
  const uint8_t five[] = {1, 2, 3, 4, 5};
  const uint8_t four[] = {9, 8, 7, 6};
  ASSERT_EQ(DeviceTreeAddProperty(root, "five", five, 5, true), EFI_SUCCESS);
  ASSERT_EQ(DeviceTreeAddProperty(root, "four", four, 4, true), EFI_SUCCESS);
  ASSERT_EQ(DeviceTreeAddProperty(root, "empty", nullptr, 0, false), EFI_SUCCESS);
  const Bytes flat = Flatten();
  EXPECT_EQ(flat, Cat({Node(4, 0), Property("name", Text("/")), Property("five", Bytes(five, five + 5)),
                       Property("four", Bytes(four, four + 4)), Property("empty", {})}));
  // The node header, four property headers, then the padded values: 4 for the name, 8 for the five
  // bytes, 4 for the four bytes and none for the empty one, 168 in total.
  EXPECT_EQ(flat.size(), 8u + 4 * 36 + 4 + 8 + 4 + 0);
  // Skips the node header (8) and the whole name property (40), then the 32-byte name field of
  // "five".
  EXPECT_EQ(Le32(&flat[8 + 40 + 32]), 5u) << "the length field holds the unrounded length";
  EXPECT_EQ(FlatLength(), flat.size());
}

TEST_F(DeviceTreeTest, ChildrenFlattenNewestFirstAndPropertiesInOrder) {
  DeviceTreeNode *root = DeviceTreeRoot();
  // A is added first and so comes out last, after C and B. Its child A1 follows A's own
  // properties, because a node's subtree is written in full before the next sibling.
  DeviceTreeNode *a = DeviceTreeAddChild(root, "A");
  ASSERT_NE(DeviceTreeAddChild(root, "B"), nullptr);
  ASSERT_NE(DeviceTreeAddChild(root, "C"), nullptr);
  ASSERT_NE(DeviceTreeAddChild(a, "A1"), nullptr);
  for (const char *name : {"p", "q", "r"}) ASSERT_EQ(DeviceTreeAddProperty(a, name, name, 2, false), EFI_SUCCESS);
  const Bytes flat = Flatten();
  EXPECT_EQ(flat, Cat({Node(1, 3), Property("name", Text("/")),  //
                       Node(1, 0), Property("name", Text("C")),  //
                       Node(1, 0), Property("name", Text("B")),  //
                       Node(4, 1), Property("name", Text("A")), Property("p", Text("p")), Property("q", Text("q")),
                       Property("r", Text("r")),  //
                       Node(1, 0), Property("name", Text("A1"))}));
}

TEST_F(DeviceTreeTest, CopiedValuesAreSnapshotsAndReferencedOnesAreReadAtFlattening) {
  DeviceTreeNode *root = DeviceTreeRoot();
  uint8_t source[3] = {1, 2, 3};
  ASSERT_EQ(DeviceTreeAddProperty(root, "copy", source, 3, true), EFI_SUCCESS);
  ASSERT_EQ(DeviceTreeAddProperty(root, "ref", source, 3, false), EFI_SUCCESS);
  // Changed after both properties were added but before flattening, so the two kinds of value now
  // differ. Memory behind a referenced value must stay valid until the tree has been flattened.
  source[0] = 0x77;
  const FlatNode tree = ParseFlat(Flatten());
  EXPECT_EQ(*tree.Prop("copy"), (Bytes{1, 2, 3}));
  EXPECT_EQ(*tree.Prop("ref"), (Bytes{0x77, 2, 3}));
  UINT32 length = 0;
  EXPECT_NE(DeviceTreeGetProperty(root, "copy", &length), source);
  EXPECT_EQ(DeviceTreeGetProperty(root, "ref", &length), source);
  EXPECT_EQ(length, 3u);
}

TEST_F(DeviceTreeTest, PathLookupRules) {
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  ASSERT_NE(chosen, nullptr);
  // Leading, trailing and doubled slashes make no difference, since empty path components are
  // skipped. A path with no components left is the root itself.
  for (const char *same : {"/chosen", "chosen", "//chosen/", "chosen//"})
    EXPECT_EQ(DeviceTreeFindNode(same, false), chosen) << same;
  for (const char *root : {"", "/", "///"}) EXPECT_EQ(DeviceTreeFindNode(root, false), DeviceTreeRoot()) << root;
  EXPECT_EQ(DeviceTreeFindNode("/Chosen", false), nullptr) << "names compare case-sensitively";
  EXPECT_EQ(DeviceTreeFindNode("/chosenx", false), nullptr);
  EXPECT_EQ(DeviceTreeGetName(chosen), std::string("chosen"));
}

TEST_F(DeviceTreeTest, LookupWithoutCreateAddsNothingAndCreateAddsEveryLevelOnce) {
  // Comparing the length before and after catches a stray node at either level, not just at the
  // one looked up.
  const UINT32 before = FlatLength();
  EXPECT_EQ(DeviceTreeFindNode("/efi/platform", false), nullptr);
  EXPECT_EQ(FlatLength(), before) << "nothing created";
  DeviceTreeNode *platform = DeviceTreeFindNode("/efi/platform", true);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(DeviceTreeFindNode("/efi/platform", true), platform);
  EXPECT_EQ(DeviceTreeFindNode("efi/platform/", false), platform);
  const FlatNode tree = ParseFlat(Flatten());
  // One efi with one platform after two creating calls shows that existing levels are reused
  // rather than added again.
  ASSERT_EQ(tree.children.size(), 1u);
  EXPECT_EQ(tree.children[0].Name(), "efi");
  ASSERT_EQ(tree.children[0].children.size(), 1u);
  EXPECT_EQ(tree.children[0].children[0].Name(), "platform");
}

TEST_F(DeviceTreeTest, NodeWithoutNameIsFoundAsNull) {
  DeviceTreeNode *child = DeviceTreeAddChild(DeviceTreeRoot(), "x");
  ASSERT_NE(child, nullptr);
  // Take its name away, as a tree built by hand could have it.
  child->firstProperty = child->lastProperty = nullptr;
  // The name is an ordinary property, so dropping the list drops the name too. Lookup compares
  // with the same substitute text that DeviceTreeGetName returns, which is why the path "/(null)"
  // finds the node.
  EXPECT_EQ(DeviceTreeGetName(child), std::string("(null)"));
  EXPECT_EQ(DeviceTreeFindNode("/(null)", false), child);
  EXPECT_EQ(DeviceTreeFindNode("/x", false), nullptr);
}

TEST_F(DeviceTreeTest, GetPropertyFindsTheFirstOfTwinNames) {
  DeviceTreeNode *root = DeviceTreeRoot();
  ASSERT_EQ(DeviceTreeAddProperty(root, "twin", "first", 6, true), EFI_SUCCESS);
  ASSERT_EQ(DeviceTreeAddProperty(root, "twin", "second!", 8, true), EFI_SUCCESS);
  // Starts at a value no property here has, so the zero after the failed lookup must have been
  // written by the call.
  UINT32 length = 99;
  EXPECT_STREQ(static_cast<const char *>(DeviceTreeGetProperty(root, "twin", &length)), "first");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(DeviceTreeGetProperty(root, "absent", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ParseFlat(Flatten()).props.size(), 3u) << "both twins are flattened";
}

TEST_F(DeviceTreeTest, OverlongPropertyNamesAreCutToTheField) {
  const std::string longName(40, 'n');
  ASSERT_EQ(DeviceTreeAddProperty(DeviceTreeRoot(), longName.c_str(), "v", 2, true), EFI_SUCCESS);
  const FlatNode tree = ParseFlat(Flatten());
  ASSERT_EQ(tree.props.size(), 2u);
  // Of the 40 characters 31 are kept, which leaves room for a NUL in the 32-byte field.
  EXPECT_EQ(tree.props[1].name, std::string(31, 'n'));
}

TEST_F(DeviceTreeTest, FlattenUsesTheCallersBufferOrAllocatesOne) {
  ASSERT_NE(DeviceTreeFindNode("/chosen/memory-map", true), nullptr);
  const UINT32 length = FlatLength();
  // Sixteen spare bytes with a known pattern reveal a write past the end.
  std::vector<uint8_t> mine(length + 16, 0xAA);
  void *buffer = mine.data();
  // Passed in as 0 and the buffer is still filled: the length is a result, not a limit. The caller
  // has to provide enough room, measured beforehand as above.
  UINT32 written = 0;
  ASSERT_EQ(DeviceTreeFlatten(&buffer, &written), EFI_SUCCESS);
  EXPECT_EQ(buffer, mine.data());
  EXPECT_EQ(written, length);
  EXPECT_EQ(Bytes(mine.begin(), mine.begin() + length), Flatten());
  EXPECT_EQ(mine[length], 0xAA) << "nothing past the length is touched";

  const size_t records = MemoryLiveCount();
  void *allocated = nullptr;
  // A null buffer pointer asks for an allocation, which the caller then has to free. The length
  // may be left out.
  ASSERT_EQ(DeviceTreeFlatten(&allocated, nullptr), EFI_SUCCESS);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(MemoryLiveCount(), records + 1) << "a pool buffer for the caller";
  PoolFree(allocated);
}

TEST_F(DeviceTreeTest, EmptyTreeHasLengthZeroAndStoresNull) {
  DeviceTreeReset();
  UINT32 length = 123;
  uint8_t dummy = 0;
  // Begins as a valid pointer to show that an empty tree overwrites it with null instead of
  // leaving the caller's buffer in place.
  void *buffer = &dummy;
  EXPECT_EQ(DeviceTreeFlatten(&buffer, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(DeviceTreeFindNode("/", false), nullptr);
  EXPECT_EQ(DeviceTreeFindNode("/chosen", true), nullptr) << "no root, nothing to create under";
}

TEST_F(DeviceTreeTest, SlotsComeFromBlocksAndResetGivesEverythingBack) {
  DeviceTreeReset();
  EXPECT_EQ(MemoryLiveCount(), 0u);
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  EXPECT_EQ(MemoryLiveCount(), 3u) << "a node block, a property block and the copied name";
  // 255 node slots per block (slot 0 chains the blocks): the 256th node needs a second block.
  for (int i = 1; i < 255; ++i) ASSERT_NE(DeviceTreeAddChild(DeviceTreeRoot(), "n"), nullptr);
  // The root and 254 children now fill the 255 usable slots of the first node block.
  const size_t oneBlock = MemoryLiveCount();
  ASSERT_NE(DeviceTreeAddChild(DeviceTreeRoot(), "n"), nullptr);
  // A new node block and the copy of its name; the fourth property block still has room.
  EXPECT_EQ(MemoryLiveCount(), oneBlock + 2);
  // Each of the 256 nodes takes 48 bytes: 8 for its header, 36 for the name property's header and
  // 4 for a one-letter name with its NUL, padded.
  EXPECT_EQ(FlatLength(), 256u * 8 + 256u * (36 + 4));
  DeviceTreeReset();
  EXPECT_EQ(MemoryLiveCount(), 0u) << "blocks and copied values all freed";
  EXPECT_EQ(FlatLength(), 0u);
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS) << "a fresh tree after a reset";
  EXPECT_EQ(Flatten().size(), 48u);
}

TEST_F(DeviceTreeTest, FailedAllocationsLeaveTheTreeAsItWas) {
  DeviceTreeNode *root = DeviceTreeRoot();
  const Bytes before = Flatten();
  // From here each allocation fails until the call with -1 below. The tree's state can be compared
  // only after that, as flattening needs memory too.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(DeviceTreeAddProperty(root, "copy", "abc", 4, true), EFI_OUT_OF_RESOURCES);
  // A node slot is still free in the first block, but its name cannot be copied.
  EXPECT_EQ(DeviceTreeAddChild(root, "child"), nullptr);
  EXPECT_EQ(DeviceTreeFindNode("/efi/platform", true), nullptr);
  void *buffer = nullptr;
  EXPECT_EQ(DeviceTreeFlatten(&buffer, nullptr), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  // A slot that stayed linked after its value could not be copied would change the counts or the
  // bytes here.
  EXPECT_EQ(Flatten(), before) << "no half-made node or property remains";
  EXPECT_EQ(DeviceTreeFindNode("/child", false), nullptr);
  ASSERT_NE(DeviceTreeAddChild(root, "child"), nullptr) << "the returned slots are usable again";
}

TEST_F(DeviceTreeTest, ReferencedValuesAreNotFreedByReset) {
  static const char kConstant[] = "constant";
  // The same constant is added by reference and as a copy, so the reset has to tell them apart by
  // ownership: it frees the copy and leaves the static array alone.
  ASSERT_EQ(DeviceTreeAddProperty(DeviceTreeRoot(), "ref", kConstant, sizeof kConstant, false), EFI_SUCCESS);
  ASSERT_EQ(DeviceTreeAddProperty(DeviceTreeRoot(), "copy", kConstant, sizeof kConstant, true), EFI_SUCCESS);
  LeakCheck leaks;
  DeviceTreeReset();  // the simulated FreePool throws on anything it did not hand out
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

}  // namespace
