// The boot servers' answers under /chosen, as the network-boot interface gives them.
#include "devicetree/device_tree.h"
#include "netboot/netboot.h"
#include "tests/handoff/handoff_support.h"
#include "tests/simfw/sim_network_boot.h"
#include "tests/support/sim_test.h"

namespace {

using handoff_test::Bytes;

// Starts like a BOOTREPLY and holds NULs and 0xFF, which no text copy would keep.
Bytes Packet(uint8_t seed, size_t size) {
  Bytes packet(size);
  // The step of 13 is odd, so the pattern runs through 256 different bytes before it repeats, and
  // a shifted copy compares unequal. With seed 0x40 the byte at index 3 is 0x40 + 39 = 0x67.
  for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(seed + i * 13);
  // These three bytes are written by index, so size must be at least 3.
  packet[0] = 2;
  packet[1] = 0;
  packet[2] = 0xFF;
  return packet;
}

// The two packets differ in seed and in length, so a response published under the other's name
// cannot compare equal.
const Bytes kDhcp = Packet(0x40, 300);
const Bytes kBsdp = Packet(0x90, 548);

class NetworkBootInfoTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Fresh();
  }
  // A new firmware and tree; what the tree takes is counted in leaks from here on.
  void Fresh() {
    // The order matters: the leak count starts on the fresh firmware and before the tree is built,
    // so the tree's own allocations are part of the balance. The handle is made last because it
    // must belong to the new firmware.
    simfw::Reset();
    leaks = LeakCheck();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    bootDevice = simfw::NewHandle();
  }
  // Everything given back once the tree is gone.
  void ExpectNothingLeft(const char *what = "") {
    // The tree must go before the comparison, since its nodes were allocated after the count began
    // and would show up as leaks.
    DeviceTreeReset();
    leaks.ExpectBalanced(what);
  }
  simfw::SimNetworkBootInformation &Install(EFI_HANDLE handle) {
    simfw::SimNetworkBootInformation &info = simfw::InstallNetworkBootInformation(handle);
    info.dhcp.data = kDhcp;
    info.bsdp.data = kBsdp;
    return info;
  }
  // The property as the kernel gets it, from the flattened tree.
  static std::optional<Bytes> Chosen(const char *name) {
    const handoff_test::FlatNode tree = handoff_test::ParseFlat(handoff_test::Flatten());
    const handoff_test::FlatNode *chosen = tree.Path("chosen");
    // A missing node and a missing property both give nullopt, while a property without bytes
    // gives an empty value. Comparing nullopt with a packet fails, so the tests need no separate
    // check for presence.
    if (!chosen || !chosen->Prop(name)) return std::nullopt;
    return *chosen->Prop(name);
  }
  EFI_HANDLE bootDevice = nullptr;
  LeakCheck leaks;
};

TEST_F(NetworkBootInfoTest, BothResponsesArePublishedWithTheirExactBytes) {
  simfw::SimNetworkBootInformation &info = Install(bootDevice);
  ASSERT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS);
  EXPECT_EQ(Chosen("dhcp-response"), kDhcp);
  EXPECT_EQ(Chosen("bsdp-response"), kBsdp);
  // A size query with no buffer, then one read of exactly that size, for each.
  const std::vector<std::pair<bool, UINTN>> dhcpCalls = {{false, 0}, {true, kDhcp.size()}};
  // Each pair tells whether a buffer was passed and the size passed with it, so the BSDP list is a
  // query with 0 and a read with 548.
  const std::vector<std::pair<bool, UINTN>> bsdpCalls = {{false, 0}, {true, kBsdp.size()}};
  EXPECT_EQ(info.dhcp.calls, dhcpCalls);
  EXPECT_EQ(info.bsdp.calls, bsdpCalls);
  ExpectNothingLeft();
}

TEST_F(NetworkBootInfoTest, TheBootDevicesInterfaceComesBeforeAnyOther) {
  simfw::SimNetworkBootInformation &other = Install(nullptr);
  // This instance is installed first and holds 40 other bytes, so a lookup that took just any
  // instance could be told apart by the published data as well as by the recorded calls.
  other.dhcp.data = Packet(1, 40);
  Install(bootDevice);
  ASSERT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS);
  EXPECT_EQ(Chosen("dhcp-response"), kDhcp);
  EXPECT_TRUE(other.dhcp.calls.empty());
}

TEST_F(NetworkBootInfoTest, WithoutOneOnTheBootDeviceAnyInstanceServes) {
  Install(nullptr);
  for (EFI_HANDLE handle : {bootDevice, static_cast<EFI_HANDLE>(nullptr)}) {
    ASSERT_EQ(PublishNetworkBootInfo(handle), EFI_SUCCESS);
    EXPECT_EQ(Chosen("dhcp-response"), kDhcp);
    EXPECT_EQ(Chosen("bsdp-response"), kBsdp);
    // The tree is rebuilt between the rounds. Otherwise the properties from the boot device's
    // round would still be there and satisfy the checks for the null handle.
    DeviceTreeReset();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  }
}

TEST_F(NetworkBootInfoTest, WithoutTheInterfaceNothingIsPublished) {
  EXPECT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS);
  // Passing false looks the node up without creating it, so the check itself does not make
  // /chosen.
  EXPECT_EQ(DeviceTreeFindNode("/chosen", false), nullptr) << "not even /chosen is made";
  ExpectNothingLeft();
}

// What each failure leaves out: a size the firmware cannot give ends the publishing, a
// failed read drops only its own response.
TEST_F(NetworkBootInfoTest, EachFailureLeavesOutWhatItConcerns) {
  // The flags say whether each property must exist afterwards and whether BSDP was queried at all.
  // When the DHCP read fails they are false, true, true: the DHCP size was known, so publishing
  // goes on to BSDP. A DHCP size of 65536, one more than 16 bits can hold, counts as a failed
  // query and gives three times false.
  struct Case {
    const char *what;
    void (*arrange)(simfw::SimNetworkBootInformation &);
    bool dhcp;
    bool bsdp;
    bool bsdpAsked;
  } cases[] = {
      {"the DHCP query answers not found", [](auto &i) { i.dhcp.queryError = EFI_NOT_FOUND; }, false, false, false},
      {"the DHCP response is empty", [](auto &i) { i.dhcp.data.clear(); }, false, false, false},
      {"the DHCP read fails", [](auto &i) { i.dhcp.readError = EFI_DEVICE_ERROR; }, false, true, true},
      {"the DHCP read claims more than the buffer", [](auto &i) { i.dhcp.filledReport = kDhcp.size() + 1; }, false,
       true, true},
      {"a DHCP size no datagram can have", [](auto &i) { i.dhcp.reportedSize = 65536; }, false, false, false},
      {"a DHCP size near the top of the address space", [](auto &i) { i.dhcp.reportedSize = 0xFFFFFFFEu; }, false,
       false, false},
      {"the BSDP query fails", [](auto &i) { i.bsdp.queryError = EFI_UNSUPPORTED; }, true, false, true},
      {"the BSDP read fails", [](auto &i) { i.bsdp.readError = EFI_TIMEOUT; }, true, false, true},
  };
  for (const Case &c : cases) {
    Fresh();
    simfw::SimNetworkBootInformation &info = Install(bootDevice);
    c.arrange(info);
    ASSERT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Chosen("dhcp-response").has_value(), c.dhcp) << c.what;
    EXPECT_EQ(Chosen("bsdp-response").has_value(), c.bsdp) << c.what;
    if (c.bsdp) EXPECT_EQ(Chosen("bsdp-response"), kBsdp) << c.what;
    // The recorded calls separate a BSDP response that was never asked for from one that was asked
    // for and failed; the tree looks the same in both cases.
    EXPECT_EQ(!info.bsdp.calls.empty(), c.bsdpAsked) << c.what;
    ExpectNothingLeft(c.what);
  }
}

TEST_F(NetworkBootInfoTest, AShorterFillIsPublishedAtTheLengthReturned) {
  simfw::SimNetworkBootInformation &info = Install(bootDevice);
  // The query reports 400 bytes and the read fills 300. The property must be cut to 300, or 100
  // bytes of unfilled buffer would reach the kernel.
  info.dhcp.reportedSize = kDhcp.size() + 100;  // the firmware asks for more than it fills
  ASSERT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS);
  EXPECT_EQ(Chosen("dhcp-response"), kDhcp);
}

TEST_F(NetworkBootInfoTest, OutOfMemory) {
  Install(bootDevice);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(PublishNetworkBootInfo(bootDevice), EFI_OUT_OF_RESOURCES) << "/chosen cannot be made";
  simfw::FailAllocationsAfter(-1);

  // With /chosen made while memory is still available, the next allocation to be refused is a
  // response buffer and no longer the node. That failure drops the responses but still returns
  // success.
  ASSERT_NE(DeviceTreeFindNode("/chosen", true), nullptr);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(PublishNetworkBootInfo(bootDevice), EFI_SUCCESS) << "a response buffer is not an error";
  // The limit is lifted before Chosen flattens the tree, so the lookups below run with memory
  // available.
  simfw::FailAllocationsAfter(-1);
  EXPECT_FALSE(Chosen("dhcp-response").has_value());
  EXPECT_FALSE(Chosen("bsdp-response").has_value());
  ExpectNothingLeft();
}

}  // namespace
