// The encrypted volume's header: what is accepted, which key it yields, and which copy
// on the partition is read.
#include "efi/protocols/block_io.h"
#include "tests/unlock/unlock_fixture.h"
#include "unlock/volume_header.h"

namespace {

using namespace unlock_test;

// Pins down three things in turn: whether a 512-byte header is accepted, which of its bytes serve
// as the data key, and which copy on the partition is read. The first tests work on headers built
// in memory by EncryptedHeader. The later ones use UnlockHeaderRead and put recording, failing
// protocol records in front of the fixture's physical volume, so a test can check both the bytes
// returned and the offsets or blocks asked for. Where the choice of copy matters, the two copies
// carry different keys, so comparing bytes tells which one came back.
TEST(UnlockVolumeHeader, AcceptsTheTwoSignaturesOnTheirTerms) {
  std::mt19937 rng(3);
  const Bytes key = RandomBytes(rng, 16);
  struct Case {
    const char *what;
    HeaderParams params;
    bool spoilChecksum;
    bool accepted;
  };
  const Case cases[] = {
      {"checked signature, good checksum", {}, false, true},
      {"checked signature, bad checksum", {}, true, false},
      {"plain signature, checksum words ignored", {0x00005343}, true, true},
      {"block type 0x11", {0x00005343, 0x11}, false, false},
      {"block type 0x00", {0x00005343, 0x00}, false, false},
      {"byte 11 not zero", {0x00005343, 0x10, 1}, false, false},
      {"checked signature, byte 11 not zero", {0x00015343, 0x10, 0x80}, false, false},
      {"signature version 2", {0x00025343}, false, false},
      {"other letters", {0x00005344}, false, false},
      {"zero signature", {0}, false, false},
  };
  for (const Case &c : cases) {
    Bytes h = EncryptedHeader(rng, key, c.params);
    // Stores the complement of the checksum computed from byte 8 on, so word 0 is wrong in every
    // bit whatever the random header holds. The plain signature must still pass with it.
    if (c.spoilChecksum) PutLe32(h, 0, ~BitwiseCrc32c(h.data() + 8, 504, 0xFFFFFFFF));
    EXPECT_EQ(CheckVolumeHeader(h.data()), c.accepted) << c.what;
  }
}

TEST(UnlockVolumeHeader, CheckedSignatureRejectsAnyChangedByteAndAnotherSeed) {
  std::mt19937 rng(4);
  const Bytes good = EncryptedHeader(rng, RandomBytes(rng, 16));
  ASSERT_TRUE(CheckVolumeHeader(good.data()));
  for (size_t at = 0; at < 512; ++at) {
    if (at >= 4 && at < 8) continue;  // the seed word, below
    // A fresh copy each round, so just one bit differs from the good header. A change in bytes 0
    // to 3 spoils the stored checksum, and one from byte 8 on spoils the computed one.
    Bytes h = good;
    h[at] ^= 0x01;
    // Byte 90 going from 1 to 0 turns the signature into the unchecked one.
    EXPECT_EQ(CheckVolumeHeader(h.data()), at == 90) << "byte " << at;
  }
  // The seed word is not covered by the checksum but must hold the initial value.
  Bytes h = good;
  // One bit away from the initial value 0xFFFFFFFF, then zero. The stored checksum still matches
  // in both cases, so the refusal can only come from the seed word itself.
  PutLe32(h, 4, 0xFFFFFFFE);
  EXPECT_FALSE(CheckVolumeHeader(h.data()));
  PutLe32(h, 4, 0);
  EXPECT_FALSE(CheckVolumeHeader(h.data()));
}

TEST(UnlockVolumeHeader, DataKeyNeedsAesXtsAndAnAesKeyLength) {
  std::mt19937 rng(5);
  // As long as the largest key the builder is given in full: 336 is refused for its value and not
  // for want of bytes, while 337 and 0xFFFF go past the end.
  const Bytes key = RandomBytes(rng, 336);
  struct Case {
    uint16_t type;
    int length;
    bool usable;
  };
  const Case cases[] = {{2, 16, true},      {2, 24, true},  {2, 32, true},   {2, 0, false},
                        {2, 15, false},     {2, 17, false}, {2, 23, false},  {2, 25, false},
                        {2, 31, false},     {2, 33, false}, {2, 336, false}, {2, 337, false},
                        {2, 0xFFFF, false}, {1, 16, false}, {3, 16, false},  {0, 32, false}};
  for (const Case &c : cases) {
    HeaderParams p;
    p.encryptionType = c.type;
    p.keyLength = c.length;
    const Bytes h = EncryptedHeader(rng, key, p);
    const UINT8 *found = nullptr;
    // 99 is no length from the table, so the 0 expected after a refusal can only come from the
    // call writing it.
    UINT32 length = 99;
    EXPECT_EQ(VolumeHeaderDataKey(h.data(), &found, &length), c.usable) << c.type << " " << c.length;
    if (c.usable) {
      // The key is not copied out: the pointer leads into the caller's header at byte 176 and is
      // good only while that buffer lives.
      EXPECT_EQ(found, h.data() + 176);
      EXPECT_EQ(length, static_cast<UINT32>(c.length));
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

// Disk I/O over a partition's own, failing at chosen offsets, recording every offset asked.
struct FlakyDiskIo {
  EFI_DISK_IO_PROTOCOL protocol;  // first: the protocol pointer is the record's address
  EFI_DISK_IO_PROTOCOL *inner;
  std::vector<uint64_t> failAt;
  EFI_STATUS failure;
  std::vector<uint64_t> offsets;

  // The offset is recorded before the failure check, so refused reads show up in offsets too. The
  // forwarded call passes inner as its self, because the real reader expects its own protocol
  // pointer and not this record.
  static EFI_STATUS EFIAPI Read(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
    auto *flaky = reinterpret_cast<FlakyDiskIo *>(self);
    flaky->offsets.push_back(offset);
    for (uint64_t bad : flaky->failAt)
      if (bad == offset) return flaky->failure;
    return flaky->inner->ReadDisk(flaky->inner, mediaId, offset, size, buffer);
  }
};

class UnlockHeaderRead : public UnlockFixture {
 protected:
  void *Interface(EFI_HANDLE handle, const EFI_GUID &guid) {
    void *interface = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(simfw::SystemTable()->BootServices->HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
    return interface;
  }
  // A handle with the physical volume's Block I/O and a flaky Disk I/O over it.
  EFI_HANDLE FlakyVolume(FlakyDiskIo &flaky, std::vector<uint64_t> failAt, EFI_STATUS failure = EFI_DEVICE_ERROR) {
    flaky.protocol = {0x00010000, FlakyDiskIo::Read, nullptr};
    flaky.inner = static_cast<EFI_DISK_IO_PROTOCOL *>(Interface(physical->handle, EFI_DISK_IO_PROTOCOL_GUID));
    flaky.failAt = std::move(failAt);
    flaky.failure = failure;
    EFI_HANDLE handle = simfw::NewHandle();
    simfw::InstallProtocol(handle, EFI_BLOCK_IO_PROTOCOL_GUID, Interface(physical->handle, EFI_BLOCK_IO_PROTOCOL_GUID));
    simfw::InstallProtocol(handle, EFI_DISK_IO_PROTOCOL_GUID, &flaky.protocol);
    return handle;
  }
};

TEST_F(UnlockHeaderRead, TheLastBlockCopyComesFirst) {
  const Bytes last = EncryptedHeader(rng, RandomBytes(rng, 16)), first = EncryptedHeader(rng, RandomBytes(rng, 16));
  WriteHeader(last, true);
  WriteHeader(first, false);
  UINT8 header[512];
  ASSERT_EQ(ReadVolumeHeader(physical->handle, header), EFI_SUCCESS);
  EXPECT_EQ(Bytes(header, header + 512), last);
  // Exactly one read: a last block that can be read must not lead to a look at offset 0.
  ASSERT_EQ(physical->reads.size(), 1u);
  EXPECT_EQ(physical->reads[0], std::make_pair(LastBlockOffset(), size_t{512}));
}

TEST_F(UnlockHeaderRead, OffsetZeroOnlyWhenTheLastBlockCannotBeRead) {
  const Bytes last = EncryptedHeader(rng, RandomBytes(rng, 16)), first = EncryptedHeader(rng, RandomBytes(rng, 16));
  WriteHeader(last, true);
  WriteHeader(first, false);
  UINT8 header[512];

  FlakyDiskIo lastFails{};
  EXPECT_EQ(ReadVolumeHeader(FlakyVolume(lastFails, {LastBlockOffset()}), header), EFI_SUCCESS);
  EXPECT_EQ(Bytes(header, header + 512), first);
  EXPECT_EQ(lastFails.offsets, (std::vector<uint64_t>{LastBlockOffset(), 0}));

  FlakyDiskIo bothFail{};
  // EFI_NO_MEDIA differs from the helper's default EFI_DEVICE_ERROR, which shows that the disk's
  // own status is handed on and not a fixed one.
  EXPECT_EQ(ReadVolumeHeader(FlakyVolume(bothFail, {LastBlockOffset(), 0}, EFI_NO_MEDIA), header), EFI_NO_MEDIA);
  EXPECT_EQ(bothFail.offsets.size(), 2u);
}

// Block I/O alone, as firmware without disk I/O on partitions offers it: whole blocks are
// read into a buffer aligned as the medium asks, the last block first.
struct FlakyBlockIo {
  EFI_BLOCK_IO_PROTOCOL protocol;  // first: the protocol pointer is the record's address
  EFI_BLOCK_IO_MEDIA media;
  EFI_BLOCK_IO_PROTOCOL *inner;
  std::vector<EFI_LBA> failAt;
  std::vector<std::pair<EFI_LBA, UINTN>> reads;

  // Plays strict firmware: a misaligned buffer or a size that is not whole blocks is refused, so
  // the header arrives only if the caller keeps both rules. IoAlign and BlockSize are divisors
  // here and must not be zero.
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
    auto *flaky = reinterpret_cast<FlakyBlockIo *>(self);
    flaky->reads.push_back({lba, size});
    if (reinterpret_cast<uintptr_t>(buffer) % flaky->media.IoAlign) return EFI_INVALID_PARAMETER;
    if (size % flaky->media.BlockSize) return EFI_BAD_BUFFER_SIZE;
    for (EFI_LBA bad : flaky->failAt)
      if (bad == lba) return EFI_DEVICE_ERROR;
    return flaky->inner->ReadBlocks(flaky->inner, mediaId, lba, size, buffer);
  }
};

TEST_F(UnlockHeaderRead, WithoutDiskIoTheHeaderComesThroughAlignedBlocks) {
  const Bytes last = EncryptedHeader(rng, RandomBytes(rng, 16)), first = EncryptedHeader(rng, RandomBytes(rng, 16));
  WriteHeader(last, true);
  WriteHeader(first, false);
  for (const bool lastFails : {false, true}) {
    FlakyBlockIo flaky{};
    flaky.inner = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface(physical->handle, EFI_BLOCK_IO_PROTOCOL_GUID));
    // Protocol and media are copied before they are altered, so the fixture's own records stay as
    // they were. Media must be pointed at the copy afterwards, or the caller would see the inner
    // medium's alignment instead of 64.
    flaky.protocol = *flaky.inner;
    flaky.media = *flaky.inner->Media;
    flaky.media.IoAlign = 64;
    flaky.protocol.Media = &flaky.media;
    flaky.protocol.ReadBlocks = FlakyBlockIo::Read;
    if (lastFails) flaky.failAt = {flaky.media.LastBlock};
    EFI_HANDLE onlyBlocks = simfw::NewHandle();
    simfw::InstallProtocol(onlyBlocks, EFI_BLOCK_IO_PROTOCOL_GUID, &flaky.protocol);

    UINT8 header[512];
    ASSERT_EQ(ReadVolumeHeader(onlyBlocks, header), EFI_SUCCESS) << lastFails;
    EXPECT_EQ(Bytes(header, header + 512), lastFails ? first : last);
    // 512 rounded up to whole blocks: 512-byte blocks give 1023 / 512 * 512 = 512, and 4096-byte
    // blocks give 4607 / 4096 * 4096 = 4096.
    const UINTN blockBytes = (512 + flaky.media.BlockSize - 1) / flaky.media.BlockSize * flaky.media.BlockSize;
    std::vector<std::pair<EFI_LBA, UINTN>> expected = {{flaky.media.LastBlock, blockBytes}};
    if (lastFails) expected.push_back({0, blockBytes});
    EXPECT_EQ(flaky.reads, expected);
  }
}

TEST_F(UnlockHeaderRead, MissingBlockIoIsReportedAsTheFirmwareSaysIt) {
  UINT8 header[512];
  EFI_HANDLE bare = simfw::NewHandle();
  void *unused = nullptr;
  // The firmware is asked directly, so the test demands the same status without fixing which error
  // that is.
  const EFI_STATUS missing =
      simfw::SystemTable()->BootServices->HandleProtocol(bare, &EFI_BLOCK_IO_PROTOCOL_GUID, &unused);
  ASSERT_TRUE(EFI_ERROR(missing));
  EXPECT_EQ(ReadVolumeHeader(bare, header), missing);
}

}  // namespace
