// Network boot: files come whole from the boot device's load-file protocol, each
// transferred once.
#include <cstring>

#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "tests/files/file_support.h"

namespace {

using simfw::Bytes;

// The tests steer the inherited device: AddFile gives it contents, calls and Transfers() tell what
// was asked of it, and shortBy and transferError spoil a transfer.
class FileLoadFileTest : public FileLoadFileFixture {};

TEST_F(FileLoadFileTest, ALoadFileBootHasNoRootFolder) {
  // An invented address. The test only compares it and never reads through it.
  auto *anyRoot = reinterpret_cast<EFI_FILE_PROTOCOL *>(0x1000);
  const struct {
    FileBootVolume volume;
    bool loadFileBoot;
  } cases[] = {
      {{nullptr, nullptr}, false},
      {{anyRoot, nullptr}, false},
      {{nullptr, device->protocol}, true},
      {{anyRoot, device->protocol}, false},
  };
  for (const auto &c : cases) {
    FileSetBootVolume(c.volume);
    EXPECT_EQ(IsLoadFileBoot(), c.loadFileBoot);
    EXPECT_EQ(FileGetBootVolume().rootFolder, c.volume.rootFolder);
  }
}

TEST_F(FileLoadFileTest, AWholeReadFromTheStartGoesStraightIntoTheCallersBuffer) {
  const Bytes data = Pattern(5000);
  device->AddFile("com.dadoz.Boot.plist", data);
  FileHandle h;
  ASSERT_EQ(FileOpen("com.dadoz.Boot.plist", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  EXPECT_EQ(h.loadFile, device->protocol);
  ASSERT_NE(h.devicePath, nullptr);
  // One file-path node with the name and its NUL, then the end.
  EXPECT_EQ(DevicePathNodeCount(h.devicePath), 1u);
  // The node has a 4-byte header and 21 two-byte units, the 20 of the name and its NUL: 46 bytes.
  EXPECT_EQ(DevicePathNodeLength(h.devicePath), 4u + 2 * (20 + 1));
  EXPECT_TRUE(device->calls.empty());  // opening fetches nothing

  UINT64 size = 0;
  ASSERT_EQ(FileGetSize(&h, &size), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  Bytes read(data.size());
  UINTN n = 0;
  // The request covers the whole file from position 0, so no copy is kept in the handle and
  // h.buffer stays null. The two calls counted below also show that the read did not ask for the
  // size again.
  ASSERT_EQ(FileRead(&h, read.data(), read.size(), &n, false), EFI_SUCCESS);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(read, data);
  EXPECT_EQ(device->Transfers(), 1u);
  EXPECT_EQ(h.buffer, nullptr);
  ASSERT_EQ(device->calls.size(), 2u);  // the size, then the transfer
  EXPECT_EQ(device->calls[1].path, u"com.dadoz.Boot.plist");
  FileClose(&h);
}

TEST_F(FileLoadFileTest, PiecewiseReadsFetchTheFileOnceAndServeItFromMemory) {
  const Bytes data = Pattern(5000, 3);
  device->AddFile("kernel", data);
  FileHandle h;
  ASSERT_EQ(FileOpen("kernel", nullptr, &h, kFileOpenKernel), EFI_SUCCESS);
  Bytes read;
  uint8_t piece[8];
  UINTN n = 0;
  // Eight bytes are less than the file, so this read brings all 5000 into h.buffer and the later
  // ones are served from there.
  ASSERT_EQ(FileRead(&h, piece, 8, &n, false), EFI_SUCCESS);
  ASSERT_EQ(n, 8u);
  EXPECT_NE(h.buffer, nullptr);
  read.insert(read.end(), piece, piece + 8);
  Bytes rest(1000);
  // 4992 bytes are left: four reads of 1000, one of 992, and then a successful read of 0 bytes,
  // which marks the end of the file and stops the loop.
  do {
    ASSERT_EQ(FileRead(&h, rest.data(), rest.size(), &n, false), EFI_SUCCESS);
    read.insert(read.end(), rest.begin(), rest.begin() + n);
  } while (n);
  EXPECT_EQ(read, data);
  // Going back after the end must not cause a second transfer. Only 10 bytes follow position 4990,
  // so asking for 1000 gives a short count and no error.
  ASSERT_EQ(FileSeek(&h, 4990), EFI_SUCCESS);
  ASSERT_EQ(FileRead(&h, rest.data(), rest.size(), &n, false), EFI_SUCCESS);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 10), Bytes(data.end() - 10, data.end()));
  EXPECT_EQ(device->Transfers(), 1u);
  FileClose(&h);
}

TEST_F(FileLoadFileTest, ADevicePathIsUsedAsGivenAndCopied) {
  device->AddFile("\\boot\\x", Pattern(30));
  Bytes path = simfw::DevicePathBuilder().File(u"\\boot\\x").End();
  FileHandle h;
  // The path is not used then, and the mode does not matter.
  ASSERT_EQ(FileOpen("", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &h, kFileOpenRamDisk),
            EFI_SUCCESS);
  std::fill(path.begin(), path.end(), 0);  // the handle has its own copy
  Bytes read(30);
  UINTN n = 0;
  ASSERT_EQ(FileRead(&h, read.data(), 30, &n, false), EFI_SUCCESS);
  EXPECT_EQ(read, Pattern(30));
  EXPECT_EQ(device->calls.back().path, u"\\boot\\x");
  FileClose(&h);
}

TEST_F(FileLoadFileTest, OpenRefusals) {
  FileHandle h;
  EXPECT_EQ(FileOpen("", nullptr, &h, kFileOpenAny), EFI_NOT_FOUND);
  EXPECT_EQ(FileOpen(nullptr, nullptr, &h, kFileOpenAny), EFI_NOT_FOUND);
  // A RAM disk cannot be opened by name here, although the same mode is accepted with a device
  // path.
  EXPECT_EQ(FileOpen("ramdisk", nullptr, &h, kFileOpenRamDisk), EFI_UNSUPPORTED);
  // The limit does not count the NUL: a name of exactly kFileNameMaxUnits still opens, as shown
  // next, and one more unit is refused.
  EXPECT_EQ(FileOpen(std::string(kFileNameMaxUnits + 1, 'n').c_str(), nullptr, &h, kFileOpenAny), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(h.devicePath, nullptr);
  ASSERT_EQ(FileOpen(std::string(kFileNameMaxUnits, 'n').c_str(), nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  EXPECT_EQ(DevicePathNodeLength(h.devicePath), 4u + 2 * (kFileNameMaxUnits + 1));
  FileClose(&h);
  // From here allocations fail, first for a path made from a name and then for the copy of a given
  // path. The -1 below lifts this again, which the next open depends on.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(FileOpen("x", nullptr, &h, kFileOpenAny), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(0);
  const Bytes path = simfw::DevicePathBuilder().File(u"\\x").End();
  EXPECT_EQ(FileOpen("x", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &h, kFileOpenAny),
            EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(FileOpen("x", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  EXPECT_EQ(FileGetInfo(&h, &info), EFI_INVALID_PARAMETER);
  // A missing file is noticed at the first fetch.
  UINT64 size = 0;
  EXPECT_EQ(FileGetSize(&h, &size), EFI_NOT_FOUND);
  uint8_t byte;
  EXPECT_EQ(FileRead(&h, &byte, 1, nullptr, false), EFI_NOT_FOUND);
  FileClose(&h);
}

TEST_F(FileLoadFileTest, AShortOrFailedFetchLeavesNothingToServe) {
  const Bytes data = Pattern(300);
  device->AddFile("f", data);
  FileHandle h;
  ASSERT_EQ(FileOpen("f", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  uint8_t piece[8];
  // A value no read here could return, so the 0 expected below shows that a failed read sets the
  // count.
  UINTN n = 99;
  // With the transfer one byte short, the read must fail and keep no partly filled buffer.
  device->shortBy = 1;
  EXPECT_EQ(FileRead(&h, piece, 8, &n, false), EFI_DEVICE_ERROR);
  EXPECT_EQ(h.buffer, nullptr);
  EXPECT_EQ(n, 0u);
  device->shortBy = 0;
  device->transferError = EFI_TIMEOUT;
  EXPECT_EQ(FileRead(&h, piece, 8, &n, false), EFI_TIMEOUT);
  EXPECT_EQ(h.buffer, nullptr);
  // A whole-file read goes directly to the caller's memory, and the device's error must come
  // through that route as well.
  Bytes whole(300);
  EXPECT_EQ(FileRead(&h, whole.data(), 300, &n, false), EFI_TIMEOUT);
  device->transferError = EFI_SUCCESS;
  // Later reads fetch afresh instead of serving a buffer that was never filled.
  ASSERT_EQ(FileRead(&h, piece, 8, &n, false), EFI_SUCCESS);
  EXPECT_EQ(Bytes(piece, piece + 8), Bytes(data.begin(), data.begin() + 8));
  FileClose(&h);

  ASSERT_EQ(FileOpen("f", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  // Set after the open, so that the path is allocated normally and the file buffer is what fails.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(FileRead(&h, piece, 8, &n, false), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  FileClose(&h);
}

}  // namespace
