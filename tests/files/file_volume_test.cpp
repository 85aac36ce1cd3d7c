/*
 * Runs the file calls against a simulated volume: opening by UTF-8 path, describing, reading in
 * chunks, seeking and closing. Each test adds files to the fixture's volume, opens them relative
 * to its root folder and compares the results with the volume's own log of reads and count of open
 * files. The root stays open throughout, so a count of 1 means that the test has closed everything
 * it opened. Info records belong to the caller and must be freed, or the fixture's teardown
 * reports them as leaked.
 */
#include <cstring>

#include "firmware/memory.h"
#include "tests/files/file_support.h"

namespace {

using simfw::Bytes;

class FileVolumeTest : public FileVolumeFixture {};

// Minute and second are fixed at 30 and 15, so the tests tell times apart by year, month, day and
// hour.
EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour) {
  return EFI_TIME{year, month, day, hour, 30, 15, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
}

TEST_F(FileVolumeTest, OpenReadDescribeAndClose) {
  const Bytes data = Pattern(10000);
  simfw::SimFile &f = volume->AddFile("\\System\\Library\\CoreServices\\dida.zur", data, Time(2026, 12, 20, 9));
  f.created = Time(2020, 1, 2, 3);
  f.accessed = Time(2026, 12, 21, 4);
  f.attributes = EFI_FILE_READ_ONLY;

  FileHandle h;
  ASSERT_EQ(FileOpen("System\\Library\\CoreServices\\dida.zur", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  EXPECT_NE(h.file, nullptr);
  EXPECT_EQ(h.loadFile, nullptr);
  EXPECT_EQ(h.buffer, nullptr);
  // The fixture's root folder and this file.
  EXPECT_EQ(volume->openFiles, 2);

  UINT64 size = 0;
  ASSERT_EQ(FileGetSize(&h, &size), EFI_SUCCESS);
  EXPECT_EQ(size, data.size());
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(FileGetInfo(&h, &info), EFI_SUCCESS);
  EXPECT_EQ(info->FileSize, data.size());
  // The space taken on the volume, not the length: 10240 is 20 * 512, the next multiple of 512
  // above 10000.
  EXPECT_EQ(info->PhysicalSize, 10240u);
  EXPECT_EQ(info->CreateTime.Year, 2020);
  EXPECT_EQ(info->LastAccessTime.Day, 21);
  EXPECT_EQ(info->ModificationTime.Hour, 9);
  // The archive bit was not set above, so callers must expect more attributes than the file was
  // given.
  EXPECT_EQ(info->Attribute, EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY);
  EXPECT_EQ(std::u16string(info->FileName), u"dida.zur");
  PoolFree(info);

  Bytes read(data.size());
  UINTN n = 0;
  ASSERT_EQ(FileRead(&h, read.data(), read.size(), &n, false), EFI_SUCCESS);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(read, data);
  ASSERT_EQ(FileSeek(&h, 5000), EFI_SUCCESS);
  uint8_t piece[10];
  ASSERT_EQ(FileRead(&h, piece, sizeof piece, &n, false), EFI_SUCCESS);
  EXPECT_EQ(Bytes(piece, piece + 10), Bytes(data.begin() + 5000, data.begin() + 5010));
  ASSERT_EQ(FileRead(&h, piece, sizeof piece, nullptr, false), EFI_SUCCESS);  // the count is optional

  FileClose(&h);
  EXPECT_EQ(volume->openFiles, 1);
  FileHandle zero = {};
  // Closing zeroes the whole handle, compared here byte by byte, which is what lets the second
  // close find nothing to do.
  EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
  FileClose(&h);  // a closed handle is left alone
  FileClose(nullptr);
}

TEST_F(FileVolumeTest, ReadsGoToTheFirmwareInChunksOfOneMebibyte) {
  constexpr size_t M = 0x100000;
  // The requests follow the length asked for, not the file size. With 1.5 MiB stored and 3 MiB
  // asked for, the first request brings 1 MiB, the second half of one and the third nothing, so a
  // short answer alone does not end the loop. An empty answer does: the empty file gets one
  // request. A length of zero makes no request at all.
  const struct {
    const char *name;
    size_t fileSize, length;
    // Passed as the last argument of FileRead: stops after the first chunk, so 3 MiB asked for
    // gives 1 MiB.
    bool once;
    std::vector<size_t> reads;
    size_t bytes;
  } cases[] = {
      {"3 MiB", 3 * M, 3 * M, false, {M, M, M}, 3 * M},
      {"2.5 MiB", 5 * M / 2, 5 * M / 2, false, {M, M, M / 2}, 5 * M / 2},
      {"asked past the end", 3 * M / 2, 3 * M, false, {M, M, M}, 3 * M / 2},
      {"once", 3 * M, 3 * M, true, {M}, M},
      {"small", 100, 50, false, {50}, 50},
      {"empty file", 0, 10, false, {10}, 0},
      {"nothing asked", 100, 0, false, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Pattern(c.fileSize, 7);
    volume->AddFile("big.bin", data);
    // The log runs on across cases, so it is emptied to hold only the requests of this one.
    volume->reads.clear();
    FileHandle h;
    ASSERT_EQ(FileOpen("big.bin", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
    // The extra byte at the end keeps its 0xEE only if the read stays within the length asked for.
    Bytes read(c.length + 1, 0xEE);
    UINTN n = 99;
    ASSERT_EQ(FileRead(&h, read.data(), c.length, &n, c.once), EFI_SUCCESS);
    EXPECT_EQ(n, c.bytes);
    EXPECT_EQ(volume->reads, c.reads);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.bytes, read.begin()));
    EXPECT_EQ(read[c.length], 0xEE);
    FileClose(&h);
  }
}

TEST_F(FileVolumeTest, FirmwareErrorsComeBackAsTheyAre) {
  // The error is tied to reading, so the open below still succeeds.
  volume->AddFile("bad.bin", Pattern(100)).readError = EFI_DEVICE_ERROR;
  FileHandle h;
  ASSERT_EQ(FileOpen("bad.bin", nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  uint8_t buffer[100];
  UINTN n = 99;
  EXPECT_EQ(FileRead(&h, buffer, sizeof buffer, &n, false), EFI_DEVICE_ERROR);
  // The count is set to 0 on a failed read too, so it never keeps the caller's old value.
  EXPECT_EQ(n, 0u);
  FileClose(&h);
}

TEST_F(FileVolumeTest, OpenRefusals) {
  volume->AddFile("x.txt", Pattern(4));
  const Bytes other = simfw::DevicePathBuilder().Pci(0, 2).File(u"\\elsewhere").End();
  const auto *otherPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(other.data());
  // The device path matters in kernel mode alone: there it makes the open unsupported even though
  // x.txt exists, while the other modes ignore it and open by path. In the last case E2 82 begins
  // a three-byte UTF-8 sequence whose third byte is absent, which is an error of its own and not a
  // missing file.
  const struct {
    const char *name;
    const char *path;
    const EFI_DEVICE_PATH_PROTOCOL *devicePath;
    UINT32 mode;
    EFI_STATUS status;
  } cases[] = {
      {"an empty path", "", nullptr, kFileOpenAny, EFI_NOT_FOUND},
      {"no path", nullptr, nullptr, kFileOpenAny, EFI_NOT_FOUND},
      {"a missing file", "absent.txt", nullptr, kFileOpenAny, EFI_NOT_FOUND},
      {"a kernel by device path", "x.txt", otherPath, kFileOpenKernel, EFI_UNSUPPORTED},
      {"a device path is ignored otherwise", "x.txt", otherPath, kFileOpenAny, EFI_SUCCESS},
      {"also for a RAM disk", "x.txt", otherPath, kFileOpenRamDisk, EFI_SUCCESS},
      {"a kernel by path", "x.txt", nullptr, kFileOpenKernel, EFI_SUCCESS},
      {"a UTF-8 sequence cut short", "x\xe2\x82", nullptr, kFileOpenAny, EFI_BAD_BUFFER_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle h;
    EXPECT_EQ(FileOpen(c.path, c.devicePath, &h, c.mode), c.status);
    // The test does not clear the handle itself, so a failed open has to leave the file pointer
    // null for this check and for the close after it.
    EXPECT_EQ(h.file != nullptr, c.status == EFI_SUCCESS);
    FileClose(&h);
  }
  EXPECT_EQ(FileOpen("x.txt", nullptr, nullptr, kFileOpenAny), EFI_INVALID_PARAMETER);
  // With no boot volume set, even a file that exists is reported as not found.
  FileSetBootVolume({});
  FileHandle h;
  EXPECT_EQ(FileOpen("x.txt", nullptr, &h, kFileOpenAny), EFI_NOT_FOUND);
}

// Names are refused when they do not fit the name buffer, never cut to fit it.
TEST_F(FileVolumeTest, NamesLongerThanTheBufferAreRefused) {
  const std::string longest(kFileNameMaxUnits, 'a');
  volume->AddFile(longest, Pattern(3));
  FileHandle h;
  ASSERT_EQ(FileOpen(longest.c_str(), nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  FileClose(&h);
  EXPECT_EQ(FileOpen((longest + "a").c_str(), nullptr, &h, kFileOpenAny), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(h.file, nullptr);
  std::string wide;  // two bytes per character in UTF-8, one unit in UTF-16
  for (size_t i = 0; i < kFileNameMaxUnits; ++i) wide += "\xc3\xa9";
  volume->AddFile(wide, Pattern(3));
  // The limit counts UTF-16 units, not UTF-8 bytes: this name has twice as many bytes as the limit
  // and still fits.
  ASSERT_EQ(FileOpen(wide.c_str(), nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  FileClose(&h);
  EXPECT_EQ(FileOpen((wide + "\xc3\xa9").c_str(), nullptr, &h, kFileOpenAny), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(volume->openFiles, 1);
}

TEST_F(FileVolumeTest, InfoForLongNamesTakesASecondCall) {
  const std::string name = "a file name well beyond the first guess of the record, with more words.txt";
  volume->AddFile(name, Pattern(12));
  FileHandle h;
  ASSERT_EQ(FileOpen(name.c_str(), nullptr, &h, kFileOpenAny), EFI_SUCCESS);
  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(FileGetInfo(&h, &info), EFI_SUCCESS);
  EXPECT_EQ(simfw::Narrow(info->FileName), name);
  // The fixed part of the record takes 80 bytes and the name two per unit with its NUL: 74
  // characters give 80 + 2 * 75 = 230.
  EXPECT_EQ(info->Size, 80u + 2 * (name.size() + 1));
  PoolFree(info);
  // Fetching this record takes two allocations, a first guess and then one of the size the
  // firmware asked for. Letting n succeed makes the first fail at n = 0 and the second at n = 1.
  for (int n = 0; n < 2; ++n) {
    simfw::FailAllocationsAfter(n);
    // A non-null start value shows that a failure resets the pointer, so the caller cannot free a
    // stale one.
    info = reinterpret_cast<EFI_FILE_INFO *>(1);
    EXPECT_EQ(FileGetInfo(&h, &info), EFI_OUT_OF_RESOURCES) << n;
    EXPECT_EQ(info, nullptr);
    UINT64 size = 0;
    // Armed again because the call above used up the allowance. The size query fails at the same
    // two points.
    simfw::FailAllocationsAfter(n);
    EXPECT_EQ(FileGetSize(&h, &size), EFI_OUT_OF_RESOURCES) << n;
  }
  simfw::FailAllocationsAfter(-1);
  FileClose(&h);
  FileHandle none = {};
  EXPECT_EQ(FileGetInfo(&none, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileGetInfo(nullptr, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileGetInfo(&h, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
