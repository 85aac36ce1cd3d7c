/*
 * Checks that a whole file can be fetched by name into a newly allocated buffer, from a volume or
 * from a load-file device. The Read helper makes the call, copies the result into a plain record
 * and frees the buffer, so the tests compare values and the fixtures' leak counts still balance.
 * On a volume the tests also watch the open files and the size of each request. On the load-file
 * device they watch which path was asked for, since the name is resolved against the folder of the
 * boot file.
 */
#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "tests/files/file_support.h"

namespace {

using simfw::Bytes;

struct Whole {
  EFI_STATUS status;
  Bytes bytes;  // the buffer, NUL included when asked for
  UINTN size;
  bool buffer;
};

Whole Read(const EFI_DEVICE_PATH_PROTOCOL *bootFile, const char *path, bool addNul) {
  // Neither start value can pass for a proper failure result, so a failed call that leaves the
  // outputs alone shows up as a buffer present and a size of 99.
  void *buffer = reinterpret_cast<void *>(1);
  UINTN size = 99;
  // Braced initialisers are evaluated from left to right, so the call has filled size and buffer
  // before the later members read them. Moving the status behind them in the struct would record
  // the start values.
  Whole w{ReadWholeFile(bootFile, path, &buffer, &size, addNul), {}, size, buffer != nullptr};
  if (buffer) {
    const auto *b = static_cast<const uint8_t *>(buffer);
    // The size leaves the NUL out, so one more byte is copied when it was asked for: ten bytes of
    // file give eleven here.
    w.bytes.assign(b, b + size + (addNul ? 1 : 0));
    PoolFree(buffer);
  }
  return w;
}

class FileReadWholeVolumeTest : public FileVolumeFixture {};

TEST_F(FileReadWholeVolumeTest, TheWholeFileWithOrWithoutANul) {
  volume->AddFile("ten.bin", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  volume->AddFile("empty.bin", {});
  Whole w = Read(nullptr, "ten.bin", true);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.size, 10u);
  EXPECT_EQ(w.bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));
  w = Read(nullptr, "ten.bin", false);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  w = Read(nullptr, "empty.bin", true);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.size, 0u);
  EXPECT_EQ(w.bytes, Bytes{0});
  w = Read(nullptr, "empty.bin", false);
  EXPECT_EQ(w.status, EFI_SUCCESS);
  // Zero bytes still come with a buffer, so a null pointer means failure and not an empty file.
  EXPECT_TRUE(w.buffer);
}

TEST_F(FileReadWholeVolumeTest, LargeFilesAreReadInChunks) {
  const Bytes data = Pattern(3 * 0x100000 + 1, 9);
  volume->AddFile("System\\Library\\Caches\\kernelcache", data);
  Whole w = Read(nullptr, "System\\Library\\Caches\\kernelcache", false);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.bytes, data);
  // The length comes from the file's own size here, so the last request is for the single byte
  // left after three full chunks.
  EXPECT_EQ(volume->reads, (std::vector<size_t>{0x100000, 0x100000, 0x100000, 1}));
}

TEST_F(FileReadWholeVolumeTest, FailuresGiveNoBufferAndLeaveNothingOpen) {
  volume->AddFile("bad.bin", Pattern(64)).readError = EFI_VOLUME_CORRUPTED;
  volume->AddFile("good.bin", Pattern(64));
  const struct {
    const char *path;
    EFI_STATUS status;
  } cases[] = {{"absent.bin", EFI_NOT_FOUND}, {"", EFI_NOT_FOUND}, {"bad.bin", EFI_VOLUME_CORRUPTED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Whole w = Read(nullptr, c.path, true);
    EXPECT_EQ(w.status, c.status);
    EXPECT_FALSE(w.buffer);
    EXPECT_EQ(w.size, 0u);
    // Only the fixture's root: a file whose read failed has been closed again.
    EXPECT_EQ(volume->openFiles, 1);
  }
  void *buffer = nullptr;
  EXPECT_EQ(ReadWholeFile(nullptr, "good.bin", nullptr, nullptr, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadWholeFile(nullptr, "good.bin", &buffer, nullptr, false), EFI_SUCCESS);  // the size is optional
  PoolFree(buffer);
  // Memory running out at any step.
  for (int n = 0; n < 4; ++n) {
    // Lets n allocations succeed and fails the next. A larger n may be enough for the whole read,
    // so success is accepted as well, but then the content has to be complete.
    simfw::FailAllocationsAfter(n);
    Whole w = Read(nullptr, "good.bin", true);
    simfw::FailAllocationsAfter(-1);
    if (w.status == EFI_SUCCESS) {
      EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.end() - 1), Pattern(64));
    } else {
      EXPECT_EQ(w.status, EFI_OUT_OF_RESOURCES) << n;
      EXPECT_FALSE(w.buffer);
      EXPECT_EQ(w.size, 0u);
    }
    // Holds on either outcome, so running out of memory after the open must still close the file.
    EXPECT_EQ(volume->openFiles, 1);
  }
}

class FileReadWholeLoadFileTest : public FileLoadFileFixture {};

TEST_F(FileReadWholeLoadFileTest, FilesComeFromBesideTheBootFile) {
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  const Bytes bootFile =
      simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).File(u"\\System\\Library\\CoreServices\\dida.zur").End();
  const auto *boot = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bootFile.data());
  const Bytes config = Pattern(700);
  device->AddFile("\\System\\Library\\CoreServices\\com.dadoz.Boot.plist", config);
  // The same name without a folder, with 5 bytes instead of 700, so the content tells which of the
  // two was fetched.
  device->AddFile("com.dadoz.Boot.plist", Pattern(5));

  Whole w = Read(boot, "com.dadoz.Boot.plist", true);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.size, config.size());
  EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.end() - 1), config);
  // The boot file's folder is kept and its last component, dida.zur, gives way to the name asked
  // for.
  EXPECT_EQ(device->calls.back().path, u"\\System\\Library\\CoreServices\\com.dadoz.Boot.plist");
  EXPECT_EQ(device->Transfers(), 1u);

  // Without the boot file's path the name is asked for as it stands.
  w = Read(nullptr, "com.dadoz.Boot.plist", false);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.bytes, Pattern(5));
  EXPECT_EQ(device->calls.back().path, u"com.dadoz.Boot.plist");

  // A boot path without a file node gives no sibling: the name alone is asked for.
  const Bytes noFile = simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End();
  w = Read(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(noFile.data()), "com.dadoz.Boot.plist", false);
  ASSERT_EQ(w.status, EFI_SUCCESS);
  EXPECT_EQ(w.bytes, Pattern(5));

  w = Read(boot, "absent.plist", true);
  EXPECT_EQ(w.status, EFI_NOT_FOUND);
  EXPECT_FALSE(w.buffer);
}

}  // namespace
