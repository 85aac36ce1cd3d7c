// The flattened tree's firmware addresses after the runtime move: only the "table" values
// of the configuration-table entries and of the runtime services change, whatever their
// width, and a damaged tree is never read or written past its end.
#include "devicetree/flat_tree_addresses.h"

#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

constexpr uint64_t kMoved = 0x05000000;  // one moved region of 16 pages
constexpr uint64_t kNewPlace = 0x00A00000;

UINT64 MoveOneRegion(void *calls, UINT64 address) {
  ++*static_cast<int *>(calls);
  if (address < kMoved || address >= kMoved + 0x10000) return address;
  return address - kMoved + kNewPlace;
}

class FlatTreeAddressesTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  }
  static void Add(const char *path, const char *name, const Bytes &value) {
    DeviceTreeNode *node = DeviceTreeFindNode(path, true);
    ASSERT_NE(node, nullptr) << path;
    ASSERT_EQ(DeviceTreeAddProperty(node, name, value.data(), static_cast<UINT32>(value.size()), true), EFI_SUCCESS);
  }
  static void AddEntry(const char *guid, const Bytes &table) {
    DeviceTreeNode *tables = DeviceTreeFindNode("/efi/configuration-table", true);
    DeviceTreeNode *child = DeviceTreeAddChild(tables, guid);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(DeviceTreeAddProperty(child, "guid", "0123456789abcdef", 16, true), EFI_SUCCESS);
    ASSERT_EQ(DeviceTreeAddProperty(child, "table", table.data(), static_cast<UINT32>(table.size()), true),
              EFI_SUCCESS);
  }
};

TEST_F(FlatTreeAddressesTest, OnlyTheFirmwareTableAddressesFollowTheMove) {
  AddEntry("EB9D2D31-2D88-11D3-9A16-0090273FC14D", Le(kMoved + 0x1000, 8));
  AddEntry("8868E871-E4F1-11D3-BC22-0080C73C8881", Le(0x07000000, 8));  // not in the moved region
  AddEntry("00000001-0000-0000-0000-000000000000", Le(kMoved + 0x20, 4));
  AddEntry("00000002-0000-0000-0000-000000000000", Le(kMoved, 2));  // no address width: left alone
  Add("/efi/runtime-services", "table", Le(kMoved + 0x3000, 4));
  Add("/efi", "table", Le(kMoved, 8));                           // not a firmware table's node
  Add("/chosen/configuration-table/x", "table", Le(kMoved, 8));  // the names, but not under /efi
  Add("/efi/runtime-services/deeper", "table", Le(kMoved, 8));

  Bytes tree = Flatten();
  int calls = 0;
  FlatTreeConvertFirmwareAddresses(tree.data(), static_cast<UINT32>(tree.size()), MoveOneRegion, &calls);
  EXPECT_EQ(calls, 4) << "three entries with an address and the runtime services";
  const FlatNode root = ParseFlat(tree);
  const FlatNode *tables = root.Path("efi/configuration-table");
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(*tables->Child("EB9D2D31-2D88-11D3-9A16-0090273FC14D")->Prop("table"), Le(kNewPlace + 0x1000, 8));
  EXPECT_EQ(*tables->Child("8868E871-E4F1-11D3-BC22-0080C73C8881")->Prop("table"), Le(0x07000000, 8));
  EXPECT_EQ(*tables->Child("00000001-0000-0000-0000-000000000000")->Prop("table"), Le(kNewPlace + 0x20, 4));
  EXPECT_EQ(*tables->Child("00000002-0000-0000-0000-000000000000")->Prop("table"), Le(kMoved, 2));
  EXPECT_EQ(*root.Path("efi/runtime-services")->Prop("table"), Le(kNewPlace + 0x3000, 4));
  EXPECT_EQ(*root.Path("efi")->Prop("table"), Le(kMoved, 8));
  EXPECT_EQ(*root.Path("chosen/configuration-table/x")->Prop("table"), Le(kMoved, 8));
  EXPECT_EQ(*root.Path("efi/runtime-services/deeper")->Prop("table"), Le(kMoved, 8));
}

// Every shortened copy of a tree is walked inside its own heap block (ASan watches the end).
TEST_F(FlatTreeAddressesTest, ATruncatedTreeIsWalkedInsideItsLength) {
  AddEntry("EB9D2D31-2D88-11D3-9A16-0090273FC14D", Le(kMoved + 0x1000, 8));
  Add("/efi/runtime-services", "table", Le(kMoved + 0x3000, 8));
  const Bytes tree = Flatten();
  for (size_t length = 0; length < tree.size(); ++length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    std::memcpy(copy.get(), tree.data(), length);
    int calls = 0;
    FlatTreeConvertFirmwareAddresses(copy.get(), static_cast<UINT32>(length), MoveOneRegion, &calls);
    EXPECT_LE(calls, 2) << length;
  }
}

}  // namespace
