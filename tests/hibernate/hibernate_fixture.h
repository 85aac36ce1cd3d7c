// Fixture for the resume tests: a disk whose first partition holds a hibernation image
// laid out in two extents, written the way the kernel writes it (the encrypted range with
// OpenSSL's AES-128-CBC), and the NVRAM variables that name it.
#pragma once
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/physical.h"
#include "devicetree/device_tree.h"
#include "hibernate/hibernate.h"
#include "hibernate/image_reader.h"
#include "hibernate/resume_handoff.h"
#include "hibernate/resume_state.h"
#include "tests/simfw/sim_hibernation.h"
#include "tests/support/sim_test.h"

namespace hibernate_test {

using Bytes = std::vector<uint8_t>;

inline void PutLe(Bytes &b, size_t offset, uint64_t value, size_t size) { simfw::PutLe(b, offset, value, size); }
inline uint64_t GetLe(const uint8_t *p, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline Bytes OpenSslCbcEncrypt(const Bytes &key, const uint8_t iv[16], const Bytes &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

constexpr uint64_t kRestorePage = 0x6000;  // 0x6000000: free simulated RAM
constexpr uint64_t kRuntimePage = 0x6100;
constexpr uint32_t kEntryOffset = 0x123;
constexpr uint64_t kPartitionStart = 64 * 512;  // on the disk
constexpr uint64_t kImageOffset = 64 * 512;     // of the header in the partition
constexpr uint64_t kSecondExtent = 4096 * 512;  // where the image goes on after the first extent

// The first part of an image and where it lies on the partition.
struct Image {
  Bytes plain;   // the first part as the kernel had it
  Bytes onDisk;  // encrypted where the header says
  uint64_t firstExtentLength;
  uint32_t restorePages = 2;
  uint64_t cryptStart = 0, cryptEnd = 0;
};

inline Image MakeImage(std::mt19937 &rng, const Bytes &key, size_t size, bool encrypted, uint32_t options = 0) {
  Image image;
  image.plain.resize(size);
  for (auto &b : image.plain) b = static_cast<uint8_t>(rng());
  Bytes &h = image.plain;
  std::fill(h.begin(), h.begin() + HIBERNATE_HEADER_SIZE, 0);
  PutLe(h, 0x08, size, 8);
  PutLe(h, 0x10, kRestorePage, 4);
  PutLe(h, 0x18, 5, 8);
  PutLe(h, 0x20, image.restorePages, 4);
  PutLe(h, 0x24, kEntryOffset, 4);
  PutLe(h, 0x58, HIBERNATE_SIGNATURE, 4);
  PutLe(h, 0x60, kRuntimePage, 4);
  PutLe(h, 0x64, 2, 4);
  PutLe(h, 0x68, kRuntimePage, 8);  // a 32-bit system: the area seen where it lies
  PutLe(h, 0xB0, options, 4);
  PutLe(h, 0x1D4, kPartitionStart, 8);
  image.firstExtentLength = size / 2 / 512 * 512;
  PutLe(h, 0x1DC, 32, 4);
  PutLe(h, 0x1E0, kImageOffset, 8);
  PutLe(h, 0x1E8, image.firstExtentLength, 8);
  PutLe(h, 0x1F0, kSecondExtent, 8);
  PutLe(h, 0x1F8, size - image.firstExtentLength, 8);
  image.onDisk = image.plain;
  if (encrypted) {
    image.cryptStart = 0x1E0 + 32 + image.restorePages * 4096;
    image.cryptEnd = size / 16 * 16 - 64;
    PutLe(h, 0x78, image.cryptStart, 8);
    PutLe(h, 0x1CC, image.cryptEnd, 8);
    image.onDisk = image.plain;
    const Bytes part(image.plain.begin() + image.cryptStart, image.plain.begin() + image.cryptEnd);
    const Bytes sealed = OpenSslCbcEncrypt(key, kHibernationChainStart, part);
    std::copy(sealed.begin(), sealed.end(), image.onDisk.begin() + image.cryptStart);
  }
  return image;
}

// The records of the hand-off area the header of the first part at base names, in order.
inline std::vector<std::pair<uint32_t, Bytes>> HandoffRecords(const uint8_t *base) {
  const uint64_t page = GetLe(base + 0xA0, 4), pages = GetLe(base + 0xA4, 4);
  const auto *area = static_cast<const uint8_t *>(PhysToPtr(page * 4096));
  std::vector<std::pair<uint32_t, Bytes>> records;
  for (size_t at = 0; page && at + 8 <= pages * 4096;) {
    const auto type = static_cast<uint32_t>(GetLe(area + at, 4));
    const auto length = static_cast<uint32_t>(GetLe(area + at + 4, 4));
    if (at + 8 + length > pages * 4096) {
      ADD_FAILURE() << "a record runs past the area";
      break;
    }
    records.emplace_back(type, Bytes(area + at + 8, area + at + 8 + length));
    at += 8 + length;
    if (type == HANDOFF_END) break;
  }
  return records;
}
// The first part as the restore code is given it.
inline const uint8_t *FirstPart(const simfw::KernelEntered &entered) {
  return static_cast<const uint8_t *>(PhysToPtr(static_cast<uint64_t>(entered.eax) * 4096));
}

class HibernateFixture : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(3, 0x1F).End(), 8192);
    simfw::GptPartition p{};
    p.typeGuid[0] = 0x48;
    for (int i = 0; i < 16; ++i) p.uniqueGuid[i] = static_cast<uint8_t>(0x90 + i);
    p.firstLba = 64;
    p.lastLba = 8000;
    p.name = u"system";
    partition = &disk->AddPartition(p);
  }

  void WriteImage(const Image &image) {
    simfw::WriteDevice(*disk, *partition, kImageOffset,
                       Bytes(image.onDisk.begin(), image.onDisk.begin() + image.firstExtentLength));
    simfw::WriteDevice(*disk, *partition, kSecondExtent,
                       Bytes(image.onDisk.begin() + image.firstExtentLength, image.onDisk.end()));
  }
  // "boot-image": the partition's path and a file node with the offset and maybe a UUID.
  void SetBootImage(const std::u16string &text) {
    Bytes path = disk->PartitionDevicePath(1);
    path.resize(path.size() - 4);
    simfw::DevicePathBuilder builder;
    builder.bytes = path;
    simfw::SetVariable(u"boot-image", LOADER_VENDOR_VARIABLE_GUID, 7, builder.File(text).End());
  }
  void SetImageKey(const Bytes &key) {
    simfw::SetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(20, 0x5A));
    simfw::SetVariable(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID, 7, key);
  }
  // Names the image already on the partition as an offset-only "boot-image" does, with
  // nvramKey as the image key, and runs the check; the restore code's entry.
  simfw::KernelEntered ResumeFromNvram(const Bytes &nvramKey) {
    SetImageKey(nvramKey);
    SetBootImage(OffsetText(kImageOffset));
    UINT8 uuid[16] = {};
    try {
      CheckHibernation(uuid);
    } catch (const simfw::KernelEntered &entered) {
      return entered;
    } catch (const simfw::SystemReset &) {
      ADD_FAILURE() << "restarted";
    }
    ADD_FAILURE() << "the restore code was not entered";
    return {};
  }
  static std::u16string OffsetText(uint64_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return std::u16string(text, text + std::strlen(text));
  }
  static bool Has(const char16_t *name) { return simfw::GetVariable(name, LOADER_VENDOR_VARIABLE_GUID).has_value(); }

  std::mt19937 rng{83};
  Bytes key = [this] {
    Bytes k(16);
    for (auto &b : k) b = static_cast<uint8_t>(rng());
    return k;
  }();
  simfw::SimDisk *disk = nullptr;
  simfw::SimBlockDevice *partition = nullptr;
};

}  // namespace hibernate_test
