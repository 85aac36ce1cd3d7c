// The root-matching dictionary of a network boot: the interface named by its MAC address.
#include <string>

#include "netboot/netboot.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// The opening has 171 characters and the closing 28, which makes 199 around the hex digits. The
// size checks below rest on this sum, so a change to either text changes their numbers too.
const std::string kOpening =
    "<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key><dict>"
    "<key>IOPropertyMatch</key><dict><key>IOMACAddress</key><data format=\"hex\">";
const std::string kClosing = "</data></dict></dict></dict>";

// A MAC-address node: the 32-byte address field, then the interface type.
Bytes MacNode(const Bytes &address, uint8_t interfaceType) {
  // A shorter address leaves the rest of the field zero, as with the six Ethernet bytes. The
  // address may have at most 32 bytes, because the copy is not bounded and byte 32 belongs to the
  // type.
  Bytes data(33, 0);
  std::copy(address.begin(), address.end(), data.begin());
  data[32] = interfaceType;
  return data;
}

Bytes PathWithMac(const Bytes &address, uint8_t interfaceType) {
  // The MAC node sits between a PCI node and an IPv4 node, so the search has to step over one node
  // to reach it and must not be misled by the one after it.
  return simfw::DevicePathBuilder()
      .Pci(0, 0x19)
      .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode(address, interfaceType))
      .Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0))
      .End();
}

Bytes FullField() {
  Bytes field(32);
  // The values wrap past 0xFF: index 4 gives 0xFC and index 5 gives 0x03. The field therefore also
  // holds a byte whose hex form needs a leading zero.
  for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<uint8_t>(0xE0 + i * 7);
  return field;
}

std::string Hex(const Bytes &bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The high half comes first, so 0x1B gives "1b". The count must not exceed the number of
    // bytes.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

class NetworkRootMatchingTest : public SimTest {
 protected:
  // The text, and the size of the pool block it came in.
  std::string Matching(const Bytes &path, size_t *blockSize = nullptr) {
    CHAR8 *text = NetworkRootMatching(KeepPath(path));
    // Real text starts with "<dict>", so this marker cannot be mistaken for a result.
    if (!text) return "<null>";
    if (blockSize) {
      // The block must be looked up before PoolFree below. If the newest allocation is not the
      // text, the size is reported as 0, which fails the caller's comparison instead of measuring
      // some other block.
      const PageAllocation *newest = MemoryLiveList();
      *blockSize = newest && newest->poolPointer == text ? static_cast<size_t>(newest->size) : 0;
    }
    std::string out(text);
    PoolFree(text);
    return out;
  }
};

TEST_F(NetworkRootMatchingTest, TheAddressLengthFollowsTheInterfaceType) {
  const Bytes field = FullField();
  const Bytes ethernet = {0x00, 0x1B, 0x63, 0xAA, 0xBB, 0xCC};
  // Types 0 and 1 use six bytes of the field, which gives 12 digits; the other types tried here
  // use all 32 bytes, which gives 64 digits.
  struct Case {
    const char *what;
    Bytes address;
    uint8_t interfaceType;
    std::string digits;
  } cases[] = {
      {"Ethernet", ethernet, 1, "001b63aabbcc"},
      {"no type given", ethernet, 0, "001b63aabbcc"},
      {"type 2 takes the whole field", field, 2, Hex(field, 32)},
      {"type 6 takes the whole field", field, 6, Hex(field, 32)},
      {"type 255", field, 255, Hex(field, 32)},
  };
  for (const Case &c : cases) {
    LeakCheck leaks;
    size_t blockSize = 0;
    const std::string text = Matching(PathWithMac(c.address, c.interfaceType), &blockSize);
    EXPECT_EQ(text, kOpening + c.digits + kClosing) << c.what;
    // The text needs 199 characters, the digits and a NUL, and the block has one byte more. For
    // Ethernet that is 199 + 12 + 1 + 1 = 213, for a whole field 265.
    EXPECT_EQ(blockSize, c.digits.size() + 201) << c.what << ": one byte more than the text needs";
    leaks.ExpectBalanced(c.what);
  }
}

TEST_F(NetworkRootMatchingTest, AnEthernetAddressGivesTheTwoHundredElevenCharacterText) {
  const std::string text = Matching(PathWithMac({0x00, 0x1B, 0x63, 0xAA, 0xBB, 0xCC}, 1));
  // 171 characters of opening, 12 digits and 28 of closing make 211, without the NUL.
  EXPECT_EQ(text.size(), 211u);
  const std::string ending = "<data format=\"hex\">001b63aabbcc</data></dict></dict></dict>";
  ASSERT_GE(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
}

TEST_F(NetworkRootMatchingTest, TheFirstMacNodeNamesTheInterface) {
  // Both nodes are usable and differ in their address, so the result shows which one was taken.
  const Bytes path = simfw::DevicePathBuilder()
                         .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode({1, 2, 3, 4, 5, 6}, 1))
                         .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode({9, 9, 9, 9, 9, 9}, 1))
                         .End();
  EXPECT_EQ(Matching(path), kOpening + "010203040506" + kClosing);
}

TEST_F(NetworkRootMatchingTest, NoUsableMacNodeGivesNull) {
  // The type is the 33rd byte of the node's data. A node with 32 bytes or fewer has none, and
  // reading it anyway would take a byte of the following node, so such a node must give null.
  struct Case {
    const char *what;
    Bytes path;
  } cases[] = {
      {"a disk path", simfw::DevicePathBuilder().Pci(0, 0x1F).End()},
      {"only the end node", simfw::DevicePathBuilder().End()},
      {"a MAC node without its interface type",
       simfw::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(32, 0xAB)).End()},
      {"a MAC node with only a short address",
       simfw::DevicePathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(6, 0xAB)).End()},
      {"a MAC node behind a node shorter than its header",
       [] {
         Bytes path = simfw::DevicePathBuilder().Pci(0, 0x19).End();
         // Bytes 2 and 3 of a node hold its length, header included. A length of 2 is less than
         // the four header bytes, and a walk that followed it would go on reading in the middle of
         // the PCI node.
         path[2] = 2;  // the walk stops here
         const Bytes mac = simfw::DevicePathBuilder()
                               .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode({1, 2, 3, 4, 5, 6}, 1))
                               .End();
         path.insert(path.end(), mac.begin(), mac.end());
         return path;
       }()},
  };
  for (const Case &c : cases) EXPECT_EQ(Matching(c.path), "<null>") << c.what;
  EXPECT_EQ(NetworkRootMatching(nullptr), nullptr);
}

TEST_F(NetworkRootMatchingTest, OutOfMemoryGivesNull) {
  LeakCheck leaks;
  // With no allocation allowed the text block is refused. The result must be null, and the balance
  // below shows that nothing stays allocated on this path.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(NetworkRootMatching(KeepPath(PathWithMac({1, 2, 3, 4, 5, 6}, 1))), nullptr);
  simfw::FailAllocationsAfter(-1);
  leaks.ExpectBalanced();
}

// Through the boot arguments: a network boot names its root by the interface, and the
// root node says the root is on the network.
class NetworkRootVolumeTest : public BootArgsFixture {};

TEST_F(NetworkRootVolumeTest, ANetworkBootDevicePublishesTheMatchingAndNetBoot) {
  // The path has to be set before Create, which builds the tree from it.
  devicePath = KeepPath(PathWithMac({0x00, 0x1B, 0x63, 0xAA, 0xBB, 0xCC}, 1));
  ASSERT_EQ(Create(), EFI_SUCCESS);
  const FlatNode tree = ParseFlat(Flatten());
  const Bytes *netBoot = tree.Prop("net-boot");
  ASSERT_NE(netBoot, nullptr);
  // The property has no value; that it exists is the whole message.
  EXPECT_TRUE(netBoot->empty());
  const FlatNode *chosen = tree.Path("chosen");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(AsText(chosen->Prop("root-matching")), WithNul(kOpening + "001b63aabbcc" + kClosing));
  EXPECT_EQ(chosen->Prop("boot-uuid"), nullptr);
}

TEST_F(NetworkRootVolumeTest, TheConfigurationsRootUuidComesFirst) {
  // The device path below is still a network path, so the missing net-boot and root-matching show
  // that the configured UUID replaces the network root and is not merely added to it.
  SetConfig("<key>Root UUID</key><string>AB-CD</string>");
  devicePath = KeepPath(PathWithMac({0x00, 0x1B, 0x63, 0xAA, 0xBB, 0xCC}, 1));
  ASSERT_EQ(Create(), EFI_SUCCESS);
  const FlatNode tree = ParseFlat(Flatten());
  EXPECT_EQ(tree.Prop("net-boot"), nullptr);
  EXPECT_EQ(AsText(tree.Path("chosen")->Prop("boot-uuid")), WithNul("AB-CD"));
  EXPECT_EQ(tree.Path("chosen")->Prop("root-matching"), nullptr);
}

}  // namespace
