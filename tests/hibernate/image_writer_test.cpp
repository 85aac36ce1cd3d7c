// The hibernation-image maker: what it writes is resumed by the loader's own code on the
// simulated firmware, its encryption is OpenSSL's AES-CBC and its checks zlib's CRC-32.
#include <zlib.h>

#include "tests/hibernate/hibernate_fixture.h"
#include "tests/loader/macho_fixture.h"
#include "tools/lib/hibernation_image_writer.h"
#include "tools/lib/restore_stub_layout.h"

namespace {

using namespace hibernate_test;

constexpr uint64_t kRuntimeRegion = 0x5F00000;

// Restore code that starts with the stub's expectations block, so the writer fills it in.
Bytes FakeRestoreCode(std::mt19937 &rng, size_t size) {
  Bytes code(size);
  for (auto &b : code) b = static_cast<uint8_t>(rng());
  std::fill_n(code.begin(), sizeof(restore_stub::Expectations), 0);
  PutLe(code, 0, restore_stub::kExpectationsMagic, 4);
  return code;
}

class ImageWriterTest : public HibernateFixture {
 protected:
  void SetUp() override {
    HibernateFixture::SetUp();
    simfw::AddRuntimeRegion(EfiRuntimeServicesData, kRuntimeRegion, 1, 0x5C);
  }

  hibimage::Options BaseOptions() {
    hibimage::Options o;
    o.size = 2 * 1024 * 1024 + 8192;
    o.headerOffset = kImageOffset;
    o.partitionOffset = kPartitionStart;
    o.restoreCode = FakeRestoreCode(rng, 4096 + 300);
    o.restoreEntryOffset = restore_stub::kEntryOffset;
    o.restorePage = static_cast<uint32_t>(kRestorePage);
    o.runtimePage = static_cast<uint32_t>(kRuntimePage);
    o.runtimePageCount = 2;
    return o;
  }

  // Puts the partition's bytes in place, names the image and resumes it.
  simfw::KernelEntered Resume(const hibimage::Image &image, const Bytes &nvramKey) {
    simfw::WriteDevice(*disk, *partition, 0, image.partition);
    return ResumeFromNvram(nvramKey);
  }
};

TEST_F(ImageWriterTest, TheLoaderResumesWhatTheWriterWrites) {
  struct Case {
    const char *what;
    bool encrypted, asynchronous;
    unsigned extents;
    uint32_t previewWidth;
  };
  const Case cases[] = {
      {"plain, one extent", false, false, 1, 0},
      {"encrypted, two extents", true, false, 2, 0},
      {"encrypted, three extents, read asynchronously, with a preview", true, true, 3, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    simfw::Reset();
    SetUp();
    simfw::SimAsyncBlockRead *async = c.asynchronous ? &simfw::InstallAsyncBlockRead(*disk) : nullptr;
    hibimage::Options o = BaseOptions();
    o.extentCount = c.extents;
    if (c.encrypted) o.key = key;
    o.previewWidth = c.previewWidth;
    o.previewHeight = c.previewWidth ? 48 : 0;
    const hibimage::Image image = hibimage::WriteImage(o);
    ASSERT_TRUE(image.ok()) << image.error;
    ASSERT_EQ(image.extents.size(), c.extents);

    // The kernel's encryption, as OpenSSL does it, and the chaining value it ends with.
    if (c.encrypted) {
      const Bytes range(image.plain.begin() + image.cryptStart, image.plain.begin() + image.cryptEnd);
      const Bytes sealed = OpenSslCbcEncrypt(key, kHibernationChainStart, range);
      EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), image.sealed.begin() + image.cryptStart));
      EXPECT_EQ(Bytes(image.finalChain, image.finalChain + 16), Bytes(sealed.end() - 16, sealed.end()));
      EXPECT_EQ(image.cryptStart, image.restoreEnd) << "the restore code stays plain";
    } else {
      EXPECT_EQ(image.sealed, image.plain);
      EXPECT_EQ(Bytes(image.finalChain, image.finalChain + 16),
                Bytes(kHibernationChainStart, kHibernationChainStart + 16));
    }

    // The stub's expectations, against zlib's CRC-32.
    restore_stub::Expectations expect;
    std::memcpy(&expect, image.plain.data() + image.restoreOffset, sizeof expect);
    EXPECT_EQ(expect.imageSize, o.size);
    EXPECT_EQ(expect.checkedOffset, image.restoreEnd);
    EXPECT_EQ(expect.checkedOffset + expect.checkedLength, o.size);
    EXPECT_EQ(expect.checkedCrc32, crc32(0, image.plain.data() + expect.checkedOffset, expect.checkedLength));
    EXPECT_EQ(Bytes(expect.chain, expect.chain + 16), Bytes(image.finalChain, image.finalChain + 16));
    EXPECT_EQ(expect.flags, c.encrypted ? restore_stub::kFlagEncrypted : 0u);

    const simfw::KernelEntered entered = Resume(image, key);
    EXPECT_EQ(entered.entry, kRestorePage * 4096 + restore_stub::kEntryOffset);
    const uint8_t *base = FirstPart(entered);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(std::equal(image.plain.begin() + image.restoreOffset, image.plain.end(), base + image.restoreOffset))
        << "the first part, decrypted, as the kernel had it";
    const auto *restore = static_cast<const uint8_t *>(PhysToPtr(kRestorePage * 4096));
    EXPECT_TRUE(std::equal(o.restoreCode.begin() + sizeof expect, o.restoreCode.end(), restore + sizeof expect));
    const auto records = HandoffRecords(base);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1].first, HANDOFF_CHAINING_VALUE);
    EXPECT_EQ(records[1].second, Bytes(image.finalChain, image.finalChain + 16));
    if (async) {
      ASSERT_FALSE(async->reads.empty());
      EXPECT_EQ(async->reads.front().lba, (kPartitionStart + kImageOffset + 512) / 512)
          << "block numbers count from the disk's start";
    }
  }
}

TEST_F(ImageWriterTest, AnImageKeyThatIsNotTheKernelsRestarts) {
  hibimage::Options o = BaseOptions();
  o.key = key;
  const hibimage::Image image = hibimage::WriteImage(o);
  ASSERT_TRUE(image.ok()) << image.error;
  Bytes wrong = key;
  wrong[3] ^= 1;
  const simfw::KernelEntered entered = Resume(image, wrong);
  // Nothing checks the key before the jump; the restore stub's checks are what catch it.
  const uint8_t *base = FirstPart(entered);
  restore_stub::Expectations expect;
  std::memcpy(&expect, image.plain.data() + image.restoreOffset, sizeof expect);
  EXPECT_NE(crc32(0, base + expect.checkedOffset, expect.checkedLength), expect.checkedCrc32);
}

TEST(ImageWriterOptions, WhatNoKernelWritesIsRefused) {
  struct Case {
    const char *what;
    void (*change)(hibimage::Options &);
  };
  const Case cases[] = {
      {"a size that is no whole number of sectors", [](hibimage::Options &o) { o.size += 100; }},
      {"a first part of 4 GiB", [](hibimage::Options &o) { o.size = 1ull << 32; }},
      {"a header off a sector boundary", [](hibimage::Options &o) { o.headerOffset = 1000; }},
      {"no extents", [](hibimage::Options &o) { o.extentCount = 0; }},
      {"no restore code", [](hibimage::Options &o) { o.restoreCode.clear(); }},
      {"an entry past the restore code", [](hibimage::Options &o) { o.restoreEntryOffset = 1 << 20; }},
      {"a key of 15 bytes", [](hibimage::Options &o) { o.key.assign(15, 1); }},
      {"a preview without a height", [](hibimage::Options &o) { o.previewWidth = 10; }},
      {"a preview wider than a run can be",
       [](hibimage::Options &o) { o.previewWidth = 1 << 24, o.previewHeight = 1; }},
      {"a preview larger than the first part",
       [](hibimage::Options &o) {
         o.size = 16384;
         o.previewWidth = o.previewHeight = 8000;
       }},
  };
  for (const Case &c : cases) {
    hibimage::Options o;
    o.restoreCode.assign(4096, 0x90);
    ASSERT_TRUE(hibimage::WriteImage(o).ok());
    c.change(o);
    EXPECT_FALSE(hibimage::WriteImage(o).ok()) << c.what;
  }
}

// The command line writes what the library writes, with the real restore stub's block.
TEST(MkHibernateTool, WritesThePartitionImageWithTheStubsExpectations) {
  machotest::ScratchDir dir;
  const std::string tool = std::string(DIDA_BINARY_DIR) + "/tools/mkhibernate";
  const std::string stub = std::string(DIDA_BINARY_DIR) + "/e2e/restore-stub.bin";
  const std::string keyHex = "000102030405060708090A0B0C0D0E0F";
  const machotest::ToolRun run = machotest::RunTool(tool + " --restore-code " + stub + " --out " + dir.File("hib") +
                                                    " --key " + keyHex + " --size 0x100000 --header-offset 4096" +
                                                    " --partition-offset 0x2200000 --preview 32x16 --extents 3");
  ASSERT_EQ(run.status, 0) << run.output;
  hibimage::Options o;
  o.restoreCode = machotest::ReadFile(stub);
  ASSERT_GT(o.restoreCode.size(), restore_stub::kEntryOffset);
  o.restoreEntryOffset = restore_stub::kEntryOffset;
  o.key.resize(16);
  for (size_t i = 0; i < 16; ++i) o.key[i] = static_cast<uint8_t>(i);
  o.size = 0x100000;
  o.headerOffset = 4096;
  o.partitionOffset = 0x2200000;
  o.previewWidth = 32;
  o.previewHeight = 16;
  o.extentCount = 3;
  const hibimage::Image image = hibimage::WriteImage(o);
  ASSERT_TRUE(image.ok()) << image.error;
  const Bytes written = machotest::ReadFile(dir.File("hib"));
  EXPECT_EQ(written, image.partition);
  HibernationImageHeader header;
  std::memcpy(&header, written.data() + 4096, sizeof header);
  EXPECT_EQ(header.signature, HIBERNATE_SIGNATURE);
  EXPECT_EQ(header.restoreEntryOffset, restore_stub::kEntryOffset);
  EXPECT_EQ(HibernateJoin(header.partitionOffset), 0x2200000u);
  restore_stub::Expectations expect;
  std::memcpy(&expect, image.plain.data() + image.restoreOffset, sizeof expect);
  EXPECT_EQ(expect.magic, restore_stub::kExpectationsMagic) << "the stub's block is where the tool looks";
  EXPECT_EQ(expect.imageSize, 0x100000u);

  for (const std::string bad : {"--key 0011", "--size 12x", "--preview 10", "--bogus 1"}) {
    const machotest::ToolRun refused =
        machotest::RunTool(tool + " --restore-code " + stub + " --out " + dir.File("bad") + " " + bad);
    EXPECT_NE(refused.status, 0) << bad;
    EXPECT_NE(refused.output.find("mkhibernate: "), std::string::npos) << bad;
  }
}

}  // namespace
