/*
 * Exercises file reads served from a memory buffer instead of a volume. A zeroed handle is given a
 * pool buffer and its length, then goes through the same read, seek, size and close calls as an
 * opened file. Reads move one position on, and a seek replaces it. The handle takes the buffer
 * over, so closing it must bring the live allocation count to zero.
 */
#include "firmware/memory.h"
#include "tests/files/file_support.h"

namespace {

using simfw::Bytes;

class FileMemoryTest : public SimTest {};

TEST_F(FileMemoryTest, ReadsSeeksAndEndOfFile) {
  const Bytes data = Pattern(100);
  auto *buffer = static_cast<UINT8 *>(PoolAlloc(data.size()));
  std::copy(data.begin(), data.end(), buffer);
  FileHandle h = {};
  FileOpenMemory(&h, buffer, 100);
  UINT64 size = 0;
  ASSERT_EQ(FileGetSize(&h, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 100u);

  Bytes out(60);
  UINTN n = 0;
  ASSERT_EQ(FileRead(&h, out.data(), 60, &n, false), EFI_SUCCESS);
  EXPECT_EQ(n, 60u);
  // Only 40 of the 100 bytes are left after the first 60, so the count comes back short while the
  // status stays a success.
  ASSERT_EQ(FileRead(&h, out.data(), 60, &n, true), EFI_SUCCESS);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), Bytes(data.begin() + 60, data.end()));
  n = 99;
  EXPECT_EQ(FileRead(&h, out.data(), 60, &n, false), EFI_SUCCESS);  // past the end: nothing, no error
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(FileSeek(&h, 10), EFI_SUCCESS);
  ASSERT_EQ(FileRead(&h, out.data(), 5, &n, false), EFI_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(data.begin() + 10, data.begin() + 15));
  ASSERT_EQ(FileSeek(&h, 0x100000010ull), EFI_SUCCESS);  // the low 32 bits: 0x10
  ASSERT_EQ(FileRead(&h, out.data(), 1, &n, false), EFI_SUCCESS);
  EXPECT_EQ(out[0], data[0x10]);
  // Seeking beyond the 100 bytes is accepted; it is the next read that shows it, by returning zero
  // bytes.
  ASSERT_EQ(FileSeek(&h, 5000), EFI_SUCCESS);
  EXPECT_EQ(FileRead(&h, out.data(), 5, &n, false), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);

  EFI_FILE_INFO *info = nullptr;
  EXPECT_EQ(FileGetInfo(&h, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(info, nullptr);
  FileClose(&h);  // the handle owns the buffer
  EXPECT_EQ(MemoryLiveCount(), 0u);
  EXPECT_EQ(h.buffer, nullptr);
}

TEST_F(FileMemoryTest, AHandleOfNoKindRefusesReads) {
  FileHandle h = {};
  uint8_t byte = 0;
  // The preset 99 shows that a refused read writes 0 to the count.
  UINTN n = 99;
  EXPECT_EQ(FileRead(&h, &byte, 1, &n, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(n, 0u);
  UINT64 size = 0;
  EXPECT_EQ(FileGetSize(&h, &size), EFI_INVALID_PARAMETER);
  // A seek succeeds even on this handle, which refuses both reads and size queries.
  EXPECT_EQ(FileSeek(&h, 4), EFI_SUCCESS);
  EXPECT_EQ(FileRead(nullptr, &byte, 1, &n, false), EFI_INVALID_PARAMETER);
  UINT8 *buffer = static_cast<UINT8 *>(PoolAlloc(4));
  FileOpenMemory(&h, buffer, 4);
  EXPECT_EQ(FileRead(&h, nullptr, 1, &n, false), EFI_INVALID_PARAMETER);
  FileClose(&h);
}

}  // namespace
