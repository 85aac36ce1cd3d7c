// Naming the root volume: "rd" on the command line, the configuration's "Root Match" and
// "Root UUID", the volume header's identifier (also inside a wrapper volume) and the GPT
// partition's GUID, in that order.
#include <openssl/evp.h>

#include <cstdio>

#include "handoff/boot_args.h"
#include "handoff/chosen.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Checks which source names the root volume in the /chosen node, and what text each source gives.
// The fixture turns a simulated GPT partition into the boot device, with or without a volume
// header; a test then builds the boot arguments with Create and reads the properties back, or
// calls the text functions and PublishRootVolume directly. Expected volume identifiers are
// computed here with OpenSSL rather than by the code under test. BootFromPartition has to run
// before a test relies on the disk or on the partition's handle and path, and the tables that boot
// once per row call Restart first.
const uint8_t kPartitionGuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The first three fields of a GUID are stored little-endian and the last eight bytes in order: 78
// 56 34 12 reads as 12345678 and BC 9A as 9ABC, while 01 23 stays 0123.
const char kPartitionGuidText[] = "12345678-9ABC-DEF0-0123-456789ABCDEF";
const Bytes kVolumeId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// The name-based UUID text computed with OpenSSL's MD5.
std::string ExpectedVolumeUuid(const Bytes &identifier) {
  // Hashed ahead of the identifier, so the same eight identifier bytes give the same UUID each
  // time. The order of the two updates matters: swapping them changes the digest.
  const uint8_t space[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                             0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  EVP_DigestUpdate(md, space, sizeof space);
  EVP_DigestUpdate(md, identifier.data(), identifier.size());
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  // The top four bits of byte 6 become the version, 3, and the top two bits of byte 8 become
  // binary 10, the variant. The other bits of the digest stay as they are.
  d[6] = (d[6] & 0x0F) | 0x30;
  d[8] = (d[8] & 0x3F) | 0x80;
  // The text takes 32 digits, 4 dashes and a NUL, 37 bytes in total.
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
                d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return text;
}

class ChosenRootVolumeTest : public BootArgsFixture {
 protected:
  // The boot device becomes partition 1 of a GPT disk; its header, if any, is written.
  simfw::SimBlockDevice &BootFromPartition(const Bytes &header = {},
                                           uint64_t headerOffset = simfw::kVolumeHeaderOffset) {
    disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(2, 0x1F).End(), 8192);
    simfw::GptPartition partition{};
    partition.typeGuid[0] = 0xAF;
    std::memcpy(partition.uniqueGuid, kPartitionGuid, 16);
    // Both ends are inclusive, so the partition holds 4096 blocks, starting at block 64 of the
    // disk. Header offsets are relative to the partition, not to the disk.
    partition.firstLba = 64;
    partition.lastLba = 64 + 4095;
    partition.name = u"root";
    simfw::SimBlockDevice &device = disk->AddPartition(partition);
    if (!header.empty()) simfw::WriteDevice(*disk, device, headerOffset, header);
    // The fixture's handle and path must name the same partition: the volume header is read
    // through the handle, and PublishRootVolume is given both.
    deviceHandle = device.handle;
    devicePath = GetHandleDevicePath(device.handle);
    return device;
  }
  std::string Chosen(const char *name) {
    UINT32 length = 0;
    const auto *value =
        static_cast<const char *>(DeviceTreeGetProperty(DeviceTreeFindNode("/chosen", false), name, &length));
    // The string is built from the property's length, so a terminating NUL is part of the result.
    // Expected values therefore go through WithNul, and a property stored without its NUL would
    // not match.
    return value ? std::string(value, length) : "<absent>";
  }
  std::string VolumeText() {
    // The function is told of 64 bytes in a zeroed buffer of 65, so the last byte stays NUL
    // whatever is written within the limit.
    CHAR8 buffer[65] = {};
    return VolumeUuidText(deviceHandle, buffer, 64) ? buffer : "<none>";
  }
  simfw::SimDisk *disk = nullptr;
};

TEST_F(ChosenRootVolumeTest, TheSourcesInTheirOrder) {
  const std::string dictXml = "<dict><key>IOProviderClass</key><string>X</string></dict>";
  const std::string volumeUuid = ExpectedVolumeUuid(kVolumeId);
  // Rows leave the lower-ranked sources in place, so a wrong order shows up. The first has an rd
  // argument, a Root UUID and a volume header, and still expects no property; the third has both
  // configuration keys, and Root Match wins. The last row shows that the argument's name must
  // match in full, since rdx=1 does not count as rd.
  struct Case {
    const char *what;
    const char *commandLine;
    std::string config;
    bool header;
    std::string bootUuid;      // with its NUL, or "<absent>"
    std::string rootMatching;  // with its NUL, or "<absent>"
    bool volumeRead;
  } cases[] = {
      {"rd on the command line", " -v rd=md0", "<key>Root UUID</key><string>AB-CD</string>", true, "<absent>",
       "<absent>", false},
      {"rd with no value", " rd", "", true, "<absent>", "<absent>", false},
      {"Root Match", " -v", "<key>Root Match</key>" + dictXml + "<key>Root UUID</key><string>AB-CD</string>", true,
       "<absent>", WithNul(dictXml), false},
      {"Root UUID", " -v", "<key>Root UUID</key><string>AB-CD</string>", true, WithNul("AB-CD"), "<absent>", false},
      {"the volume header", " -v", "", true, WithNul(volumeUuid), "<absent>", true},
      {"the partition", " -v", "", false, WithNul(kPartitionGuidText), "<absent>", true},
      {"a name that only starts like rd", " rdx=1", "", false, WithNul(kPartitionGuidText), "<absent>", true},
  };
  for (const Case &c : cases) {
    Restart();
    if (!c.config.empty()) SetConfig(c.config);
    simfw::SimBlockDevice &device = BootFromPartition(c.header ? simfw::VolumeHeader("H+", kVolumeId) : Bytes{});
    ASSERT_EQ(Create(c.commandLine), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Chosen("boot-uuid"), c.bootUuid) << c.what;
    EXPECT_EQ(Chosen("root-matching"), c.rootMatching) << c.what;
    EXPECT_EQ(DeviceTreeGetProperty(DeviceTreeRoot(), "net-boot", nullptr), nullptr) << c.what;
    // Reads on the device tell whether the search got as far as the volume. An rd argument or a
    // configuration key settles the matter without touching the disk, while the partition's GUID
    // is used only after a look for a header.
    EXPECT_EQ(!device.reads.empty(), c.volumeRead) << c.what;
  }
}

TEST_F(ChosenRootVolumeTest, TheVolumeHeaderGivesANameBasedUuid) {
  BootFromPartition(simfw::VolumeHeader("H+", kVolumeId));
  const std::string text = VolumeText();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text, ExpectedVolumeUuid(kVolumeId));
  // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash come
  // before it. Index 19 is likewise the first digit of the fourth group.
  EXPECT_EQ(text[14], '3') << "version 3";
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << "the standard variant";
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-');
}

TEST_F(ChosenRootVolumeTest, VolumeHeaderCases) {
  const Bytes otherId = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  // A wrapper whose embedded volume starts 3 sectors plus 2 blocks of 4096 bytes in.
  const uint64_t embedded = simfw::kVolumeHeaderOffset + simfw::EmbeddedVolumeOffset(3, 4096, 2);
  // HX is accepted as an outer signature but not as the one a wrapper names: that row has a valid
  // H+ header at the embedded offset and still gives no name. In the last row the start lies far
  // beyond the 4096-block partition, so the lookup has to end without a name.
  struct Case {
    const char *what;
    Bytes outer;
    Bytes inner;  // written at the embedded offset when not empty
    std::string expected;
  } cases[] = {
      {"H+", simfw::VolumeHeader("H+", kVolumeId), {}, ExpectedVolumeUuid(kVolumeId)},
      {"HX", simfw::VolumeHeader("HX", otherId), {}, ExpectedVolumeUuid(otherId)},
      {"other signature", simfw::VolumeHeader("HY", kVolumeId), {}, "<none>"},
      {"no header", Bytes(512, 0), {}, "<none>"},
      {"a wrapper around H+", simfw::WrapperVolumeHeader(3, 4096, 2), simfw::VolumeHeader("H+", otherId),
       ExpectedVolumeUuid(otherId)},
      {"a wrapper whose inner volume has no header", simfw::WrapperVolumeHeader(3, 4096, 2), Bytes(512, 0), "<none>"},
      {"a wrapper around something else", simfw::WrapperVolumeHeader(3, 4096, 2, "HX"),
       simfw::VolumeHeader("H+", otherId), "<none>"},
      {"a wrapper pointing past the volume", simfw::WrapperVolumeHeader(0xFFFF, 0xFFFFFFFF, 0xFFFF), {}, "<none>"},
  };
  for (const Case &c : cases) {
    Restart();
    simfw::SimBlockDevice &device = BootFromPartition(c.outer);
    // With 512-byte sectors the inner header lands at 1024 + 3 * 512 + 2 * 4096 = 10752 bytes into
    // the partition.
    if (!c.inner.empty()) simfw::WriteDevice(*disk, device, embedded, c.inner);
    EXPECT_EQ(VolumeText(), c.expected) << c.what;
  }
}

TEST_F(ChosenRootVolumeTest, VolumeHeaderReadsUseTheMediaAndAFailedReadGivesNoName) {
  simfw::SimBlockDevice &device = BootFromPartition(simfw::VolumeHeader("H+", kVolumeId));
  ASSERT_NE(VolumeText(), "<none>");
  ASSERT_EQ(device.reads.size(), 1u);
  EXPECT_EQ(device.reads[0], std::make_pair(uint64_t{1024}, size_t{512}));
  // The header is still on the disk and was found a moment ago, so the missing name can come only
  // from the read error.
  device.readError = EFI_DEVICE_ERROR;
  EXPECT_EQ(VolumeText(), "<none>");
}

TEST_F(ChosenRootVolumeTest, NoNameWithoutBlockDevicesOrRoom) {
  CHAR8 buffer[65];
  // The fill pattern shows which bytes a call touches, both when it refuses and when it succeeds.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(VolumeUuidText(deviceHandle, buffer, 64), nullptr) << "the handle has no block or disk I/O";
  EXPECT_EQ(PartitionGuidText(deviceHandle, buffer, 64), nullptr) << "and no device path";
  BootFromPartition(simfw::VolumeHeader("H+", kVolumeId));
  EXPECT_EQ(VolumeUuidText(deviceHandle, buffer, 36), nullptr) << "36 bytes cannot hold the text";
  EXPECT_EQ(PartitionGuidText(deviceHandle, buffer, 36), nullptr);
  EXPECT_EQ(buffer[0], 'x') << "nothing is written";
  EXPECT_EQ(VolumeUuidText(deviceHandle, buffer, 37), buffer);
  EXPECT_EQ(buffer[36], 0);
  EXPECT_EQ(buffer[37], 'x') << "at most 37 bytes are written";
}

TEST_F(ChosenRootVolumeTest, PartitionGuidCases) {
  // Builds the data of a hard drive node without its 4-byte node header: partition number at 0,
  // signature at 20, partition format at 36 and signature type at 37. GPT uses 2 for both of the
  // last two, and the text is given only when both match.
  const auto hardDrive = [](uint8_t format, uint8_t signatureType) {
    Bytes d(38, 0);
    d[0] = 1;
    std::memcpy(&d[20], kPartitionGuid, 16);
    d[36] = format;
    d[37] = signatureType;
    return d;
  };
  // The row with two drive nodes has a valid GPT node second, yet expects no name because the
  // search stops at the first. The short node ends after 20 bytes, just where the signature would
  // begin.
  struct Case {
    const char *what;
    Bytes path;
    std::string expected;
  } cases[] = {
      {"GPT", simfw::DevicePathBuilder().Pci(0, 1).Node(4, 1, hardDrive(2, 2)).End(), kPartitionGuidText},
      {"MBR format", simfw::DevicePathBuilder().Pci(0, 1).Node(4, 1, hardDrive(1, 2)).End(), "<none>"},
      {"MBR signature", simfw::DevicePathBuilder().Pci(0, 1).Node(4, 1, hardDrive(2, 1)).End(), "<none>"},
      {"only the first drive node counts",
       simfw::DevicePathBuilder().Node(4, 1, hardDrive(1, 1)).Node(4, 1, hardDrive(2, 2)).End(), "<none>"},
      {"a short drive node", simfw::DevicePathBuilder().Node(4, 1, Bytes(20, 2)).End(), "<none>"},
      {"no drive node", simfw::DevicePathBuilder().Pci(0, 1).End(), "<none>"},
  };
  for (const Case &c : cases) {
    EFI_HANDLE handle = simfw::NewHandle();
    simfw::InstallProtocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, simfw::KeepBytes(c.path));
    CHAR8 buffer[65] = {};
    const CHAR8 *text = PartitionGuidText(handle, buffer, 64);
    EXPECT_EQ(text ? std::string(text) : "<none>", c.expected) << c.what;
  }
}

// The copies the tree made are all that stays: the rendered matching text is freed.
TEST_F(ChosenRootVolumeTest, OnlyThePropertyCopiesStayAllocated) {
  struct Case {
    const char *what;
    std::string config;
    bool header;
  } cases[] = {
      {"Root Match", "<key>Root Match</key><dict><key>IOProviderClass</key><string>X</string></dict>", false},
      {"Root UUID", "<key>Root UUID</key><string>AB-CD</string>", false},
      {"the volume header", "", true},
  };
  for (const Case &c : cases) {
    Restart();
    if (!c.config.empty()) SetConfig(c.config);
    BootFromPartition(c.header ? simfw::VolumeHeader("H+", kVolumeId) : Bytes{});
    DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
    // Adding a property beforehand makes the tree allocate its block now. Otherwise that
    // allocation would fall between the two counts and look like a leftover of PublishRootVolume.
    ASSERT_EQ(DeviceTreeAddProperty(chosen, "first", "x", 1, false), EFI_SUCCESS) << "the property block exists";
    const size_t before = MemoryLiveCount();
    PublishRootVolume(DeviceTreeRoot(), chosen, devicePath, deviceHandle, " -v");
    // The one extra allocation is the value's copy, which the tree owns and frees on reset.
    EXPECT_EQ(MemoryLiveCount(), before + 1) << c.what;
    const DeviceTreeProperty *added = chosen->lastProperty;
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->ownsValue, 1) << c.what;
    // Guards against a call that adds nothing, in which case the last property would still be the
    // one added above.
    EXPECT_NE(std::string(added->name), "first") << c.what;
  }
}

}  // namespace
