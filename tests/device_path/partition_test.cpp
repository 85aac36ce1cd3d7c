// The block device of a sibling partition: same disk, any partition number.
#include "firmware/device_path.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;
using simfw::DevicePathBuilder;

Bytes SataDisk(uint8_t port) {
  return DevicePathBuilder().Pci(0, 0x1F).Node(MESSAGING_DEVICE_PATH, 0x12, {port, 0, 0xFF, 0xFF, 0, 0}).End();
}

simfw::GptPartition Partition(uint8_t tag, uint64_t first, uint64_t last, const char16_t *name) {
  simfw::GptPartition p{};
  for (int i = 0; i < 16; ++i) {
    p.typeGuid[i] = static_cast<uint8_t>(0xA0 + i);
    p.uniqueGuid[i] = static_cast<uint8_t>(tag * 16 + i);
  }
  p.firstLba = first;
  p.lastLba = last;
  p.name = name;
  return p;
}

class DevicePathPartitionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The second disk comes first in the handle database and shares the first node with
    // the first disk: a match on the first node alone would pick its partitions.
    other = &simfw::AddDisk(SataDisk(1), 8192);
    disk = &simfw::AddDisk(SataDisk(0), 8192);
    for (simfw::SimDisk *d : {other, disk}) {
      const uint8_t tag = d == disk ? 1 : 5;
      d->AddPartition(Partition(tag, 40, 1063, u"EFI"));
      d->AddPartition(Partition(tag + 1, 1064, 4095, u"Boot"));
      d->AddPartition(Partition(tag + 2, 4096, 8150, u"Root"));
    }
  }
  const EFI_DEVICE_PATH_PROTOCOL *PathOf(EFI_HANDLE handle) { return GetHandleDevicePath(handle); }
  simfw::SimDisk *disk = nullptr;
  simfw::SimDisk *other = nullptr;
};

TEST_F(DevicePathPartitionTest, FindsThePartitionWithTheNumberOnTheSameDisk) {
  const EFI_DEVICE_PATH_PROTOCOL *boot = PathOf(disk->partitions[1]->handle);
  ASSERT_EQ(GetGptPartitionNumber(boot), 2);
  const LeakCheck leaks;
  EXPECT_EQ(FindPartitionHandle(boot, 1), disk->partitions[0]->handle);
  EXPECT_EQ(FindPartitionHandle(boot, 2), disk->partitions[1]->handle);
  EXPECT_EQ(FindPartitionHandle(boot, 3), disk->partitions[2]->handle);
  EXPECT_EQ(FindPartitionHandle(PathOf(other->partitions[2]->handle), 1), other->partitions[0]->handle);
  leaks.ExpectBalanced("the handle list goes back");
}

TEST_F(DevicePathPartitionTest, FindsNothingWithoutAMatchingPartition) {
  const EFI_DEVICE_PATH_PROTOCOL *boot = PathOf(disk->partitions[1]->handle);
  EXPECT_EQ(FindPartitionHandle(boot, 4), nullptr);
  EXPECT_EQ(FindPartitionHandle(boot, -1), nullptr);
  // The whole disk has no hard-drive node: no partition of it has its node count.
  EXPECT_EQ(FindPartitionHandle(PathOf(disk->whole->handle), 2), nullptr);
  // A path that names a file on the partition has one node more than any partition.
  const Bytes file = [&] {
    Bytes b = disk->PartitionDevicePath(2);
    b.resize(b.size() - 4);
    Bytes f = DevicePathBuilder().File(u"\\x").End();
    b.insert(b.end(), f.begin(), f.end());
    return b;
  }();
  EXPECT_EQ(FindPartitionHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(file.data()), 1), nullptr);
  const Bytes end = DevicePathBuilder().End();
  EXPECT_EQ(FindPartitionHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(end.data()), 1), nullptr);
  EXPECT_EQ(FindPartitionHandle(nullptr, 1), nullptr);
  // A disk elsewhere, with the same partitions, is not the same disk.
  const Bytes usb = DevicePathBuilder().Pci(0, 0x14).Node(MESSAGING_DEVICE_PATH, 5, {1, 0}).End();
  simfw::SimDisk &stick = simfw::AddDisk(usb, 8192);
  stick.AddPartition(Partition(9, 40, 1063, u"EFI"));
  EXPECT_EQ(FindPartitionHandle(PathOf(stick.partitions[0]->handle), 2), nullptr);
}

TEST_F(DevicePathPartitionTest, HandlesWithoutADevicePathAreSkipped) {
  EFI_HANDLE bare = simfw::NewHandle();  // listed before the disk below
  static EFI_BLOCK_IO_PROTOCOL fake{};
  simfw::InstallProtocol(bare, EFI_BLOCK_IO_PROTOCOL_GUID, &fake);
  simfw::SimDisk &late = simfw::AddDisk(SataDisk(2), 8192);
  late.AddPartition(Partition(12, 40, 1063, u"EFI"));
  late.AddPartition(Partition(13, 1064, 4095, u"Boot"));
  EXPECT_EQ(FindPartitionHandle(PathOf(late.partitions[1]->handle), 1), late.partitions[0]->handle);
}

}  // namespace
