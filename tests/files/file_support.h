// Fixtures for the file-access tests: a boot volume with its root folder open, or a
// network boot device serving files through the load-file protocol.
#pragma once
#include "firmware/file.h"
#include "tests/support/sim_test.h"

// The i >> 8 term moves the sequence on by one every 256 bytes. Without it the bytes would repeat
// with period 256, and data taken 256 bytes too far on would still compare equal. With seed 1,
// byte 0 is 1, byte 1 is 32 and byte 256 is 2.
inline simfw::Bytes Pattern(size_t size, uint8_t seed = 1) {
  simfw::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

class FileVolumeFixture : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    volume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    ASSERT_EQ(simfw::SystemTable()->BootServices->HandleProtocol(volume->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                 reinterpret_cast<void **>(&fs)),
              EFI_SUCCESS);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    FileSetBootVolume({root, nullptr});
    // Counted once the root is open, so that whatever setup itself leaves allocated is not taken
    // for a leak.
    records = MemoryLiveCount();
  }
  void TearDown() override {
    // The boot volume is cleared first, so that it no longer names the root when that is closed.
    FileSetBootVolume({});
    // The root counts as an open file, so the count can reach zero only after this close.
    root->Close(root);
    EXPECT_EQ(volume->openFiles, 0) << "files left open";
    EXPECT_EQ(MemoryLiveCount(), records) << "tracked records leaked";
  }
  simfw::SimVolume *volume = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  size_t records = 0;
};

class FileLoadFileFixture : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    device = &simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End());
    FileSetBootVolume({nullptr, device->protocol});
    records = MemoryLiveCount();
  }
  void TearDown() override {
    FileSetBootVolume({});
    EXPECT_EQ(MemoryLiveCount(), records) << "tracked records leaked";
  }
  simfw::SimLoadFileDevice *device = nullptr;
  size_t records = 0;
};
