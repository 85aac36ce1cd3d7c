// The simulated disks: sgdisk, a real GPT reader, accepts their tables, and the block
// devices of partitions read the partition's own bytes.
#include <cstdio>
#include <fstream>

#include "firmware/device_path.h"
#include "tests/support/sim_test.h"

namespace {

// Standard error is merged into the returned text. The exit status is dropped, so callers must
// judge by the output; if the pipe cannot be opened, the marker text matches none of their
// searches.
std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "<popen failed>";
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

class DevicePathSimDiskTest : public SimTest {
 protected:
  // Both ends of a partition are inclusive: EFI has 1024 sectors, Boot Volume 7095. The two share
  // a type GUID and differ in their unique GUIDs, which lets a test tell whose entry it sees.
  void SetUp() override {
    SimTest::SetUp();
    disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(0, 0x1F).End(), 8192);
    simfw::GptPartition efi{}, boot{};
    for (int i = 0; i < 16; ++i) {
      efi.typeGuid[i] = boot.typeGuid[i] = static_cast<uint8_t>(0x30 + i);
      efi.uniqueGuid[i] = static_cast<uint8_t>(0x10 + i);
      boot.uniqueGuid[i] = static_cast<uint8_t>(0x20 + i);
    }
    efi.firstLba = 40, efi.lastLba = 1063, efi.name = u"EFI";
    boot.firstLba = 1064, boot.lastLba = 8158, boot.name = u"Boot Volume";
    disk->AddPartition(efi);
    disk->AddPartition(boot);
  }
  simfw::SimDisk *disk = nullptr;
};

TEST_F(DevicePathSimDiskTest, SgdiskReadsTheTable) {
  const std::string image = std::string(DIDA_BINARY_DIR) + "/sim_disk_test.img";
  // The temporary stream is destroyed at the end of this statement, so the file is closed and
  // complete before sgdisk opens it.
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(disk->bytes.data()), disk->bytes.size());
  EXPECT_NE(RunCommand("sgdisk -v " + image).find("No problems found"), std::string::npos)
      << RunCommand("sgdisk -v " + image);
  const std::string second = RunCommand("sgdisk -i 2 " + image);
  EXPECT_NE(second.find("First sector: 1064"), std::string::npos) << second;
  EXPECT_NE(second.find("Last sector: 8158"), std::string::npos) << second;
  EXPECT_NE(second.find("Partition name: 'Boot Volume'"), std::string::npos) << second;
  // The GUID text shows the first three fields of the stored bytes little-endian.
  EXPECT_NE(second.find("Partition unique GUID: 23222120-2524-2726-2829-2A2B2C2D2E2F"), std::string::npos) << second;
  // Reached even when a check above fails, as EXPECT does not leave the test.
  std::remove(image.c_str());
}

TEST_F(DevicePathSimDiskTest, PartitionsReadTheirOwnBytes) {
  simfw::SimBlockDevice &boot = *disk->partitions[1];
  // Fills sector 1065 of the disk, which is block 1 of the partition. Byte i is i * 7, cut to
  // eight bits, so a read's offset shows in its value: 21 at 3, 70 at 10.
  for (size_t i = 0; i < 512; ++i) disk->bytes[1064 * 512 + 512 + i] = static_cast<uint8_t>(i * 7);
  EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *diskIo = nullptr;
  auto *bs = simfw::SystemTable()->BootServices;
  ASSERT_EQ(bs->HandleProtocol(boot.handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&blockIo)),
            EFI_SUCCESS);
  ASSERT_EQ(bs->HandleProtocol(boot.handle, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&diskIo)),
            EFI_SUCCESS);
  EXPECT_TRUE(blockIo->Media->LogicalPartition);
  // Blocks are numbered from the partition's start, so the last of 7095 is 7094.
  EXPECT_EQ(blockIo->Media->LastBlock, 8158u - 1064u);
  std::vector<uint8_t> block(512);
  ASSERT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 1, 512, block.data()), EFI_SUCCESS);
  EXPECT_EQ(block[3], 21);
  uint8_t two[2] = {};
  ASSERT_EQ(diskIo->ReadDisk(diskIo, blockIo->Media->MediaId, 512 + 10, 2, two), EFI_SUCCESS);
  EXPECT_EQ(two[0], 70);
  // 100 is not a multiple of the 512-byte block.
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, 100, block.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 7095, 512, block.data()), EFI_INVALID_PARAMETER);
  // Starts on the partition's last byte and needs one more; the disk goes on there, but the
  // partition does not.
  EXPECT_EQ(diskIo->ReadDisk(diskIo, blockIo->Media->MediaId, 7095 * 512 - 1, 2, two), EFI_INVALID_PARAMETER);
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, 99, 0, 512, block.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(boot.reads.size(), 2u);  // the refused calls read nothing
  // From here a read with valid arguments fails with the status set on the device.
  boot.readError = EFI_DEVICE_ERROR;
  EXPECT_EQ(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 0, 512, block.data()), EFI_DEVICE_ERROR);
}

TEST_F(DevicePathSimDiskTest, PartitionPathsEndInTheirHardDriveNode) {
  const EFI_DEVICE_PATH_PROTOCOL *path = GetHandleDevicePath(disk->partitions[1]->handle);
  ASSERT_EQ(DevicePathNodeCount(path), 2u);
  EXPECT_EQ(GetGptPartitionNumber(path), 2);
  const auto *hd =
      reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(DevicePathFindNode(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP));
  ASSERT_NE(hd, nullptr);
  // Copied out first because EXPECT_EQ binds its arguments to references, which must be aligned.
  const uint64_t start = hd->PartitionStart, blocks = hd->PartitionSize;  // unaligned in the node
  EXPECT_EQ(start, 1064u);
  EXPECT_EQ(blocks, 8158u - 1064u + 1u);
  EXPECT_EQ(hd->Signature[0], 0x20);
}

}  // namespace
