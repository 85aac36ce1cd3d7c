// Finding a hibernated system in NVRAM, and resuming its image into the restore code.
#include "state/boot_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "tests/hibernate/hibernate_fixture.h"

namespace {

using namespace hibernate_test;

// Checks which NVRAM variables lead to a resume, and follows a resume through to the restore code
// or to the reset that ends it. CheckHibernation is the entry for nearly all of it: it consumes
// the key variables, then returns false for an ordinary boot, returns true when a volume key is
// still needed, or goes on to resume and does not return. The simulated firmware throws on kernel
// entry, reset and halt, which is how these endings are told apart. Loops call simfw::Reset and
// then SetUp, so that one case's variables, disk and hooks do not reach the next. The layout tests
// at the end need no firmware and work on a header alone.
const std::string kVolumeUuid = "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B";

class CheckHibernationTest : public HibernateFixture {};

TEST_F(CheckHibernationTest, WithoutItsVariablesThereIsNothingToResume) {
  UINT8 uuid[16] = {};
  EXPECT_FALSE(CheckHibernation(uuid));
  // The signature alone gives no key, yet it is deleted all the same: reading it and consuming it
  // are one step.
  simfw::SetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(20, 1));
  EXPECT_FALSE(CheckHibernation(uuid)) << "a signature without a key";
  EXPECT_FALSE(Has(u"boot-signature")) << "consumed as it was read";
}

TEST_F(CheckHibernationTest, SafeModeReadsNothing) {
  SetImageKey(key);
  BootModeUpdate(BOOT_MODE_SAFE, 0);
  UINT8 uuid[16] = {};
  EXPECT_FALSE(CheckHibernation(uuid));
  // Safe mode has to be decided before the variables are read, as reading would delete them.
  EXPECT_TRUE(Has(u"boot-signature"));
  EXPECT_TRUE(Has(u"boot-image-key"));
}

// A key variable of a size no hibernation writes is no key to resume with, but the secret
// it holds must not stay in NVRAM for the next boot to find.
TEST_F(CheckHibernationTest, KeyVariablesOfAnotherSizeAreDeletedUnused) {
  struct Case {
    const char *what;
    const char16_t *name;
    size_t size;
  };
  const Case cases[] = {
      {"an image key of 17 bytes", u"boot-image-key", 17},
      {"an image key of 32 bytes", u"boot-image-key", 32},
      {"switch variables of 60 bytes", u"boot-switch-vars", 60},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    SetBootImage(OffsetText(kImageOffset));
    // The comparison is by content, since one side is a std::u16string. Switch variables carry
    // their own key and come without a signature, so for them the signature check below holds from
    // the start.
    if (c.name == std::u16string(u"boot-image-key"))
      simfw::SetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(20, 0x5A));
    simfw::SetVariable(c.name, LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(c.size, 0xC7));
    UINT8 uuid[16] = {};
    EXPECT_FALSE(CheckHibernation(uuid)) << c.what << ": the ordinary boot";
    EXPECT_FALSE(Has(c.name)) << c.what;
    EXPECT_FALSE(Has(u"boot-signature")) << c.what;
    const ResumeState &state = HibernateState();
    EXPECT_EQ(Bytes(state.imageKey, state.imageKey + 16), Bytes(16, 0)) << c.what;
    // boot-image names a place on the disk, so an empty list of reads shows that the key was
    // turned down before the disk was touched.
    EXPECT_TRUE(partition->reads.empty()) << c.what << ": no image looked for";
  }
}

// A resume that fails leaves no image key behind, whichever way it was started.
TEST_F(CheckHibernationTest, AFailedResumeWipesTheImageKey) {
  // The two rounds fail in different calls: without a volume the reset comes out of
  // CheckHibernation, with one it comes out of ResumeWithVolumeKey. No image is written in either,
  // so looking for the header has to fail.
  for (bool withVolume : {false, true}) {
    simfw::Reset();
    SetUp();
    SetImageKey(key);
    SetBootImage(OffsetText(kImageOffset) +
                 (withVolume ? u":" + std::u16string(kVolumeUuid.begin(), kVolumeUuid.end()) : u""));
    UINT8 uuid[16] = {};
    bool restarted = false;
    try {
      if (CheckHibernation(uuid)) {
        Bytes volumeKey(16, 0x42);
        ResumeWithVolumeKey(volumeKey.data(), volumeKey.size());
      }
    } catch (const simfw::SystemReset &) {
      restarted = true;
    }
    EXPECT_TRUE(restarted) << withVolume << ": no image on the disk";
    const ResumeState &state = HibernateState();
    EXPECT_EQ(Bytes(state.imageKey, state.imageKey + 16), Bytes(16, 0)) << withVolume;
    EXPECT_EQ(state.imageKeyLength, 0u) << withVolume;
  }
}

TEST_F(CheckHibernationTest, AVolumeUuidWaitsForTheVolumeKey) {
  struct Case {
    const char *what;
    bool switchVars;
    std::optional<Bytes> backupKey;  // HBKP
    Bytes expectedKey;
  };
  Bytes backup(32, 0);
  // Byte 0 stays 0 while the others do not: byte 1 is 9, byte 2 is 18. The first byte by itself
  // thus keeps the resume waiting for the volume key, though the rest of the key is not zero.
  for (int i = 1; i < 32; ++i) backup[i] = static_cast<uint8_t>(i * 9);
  Bytes xored = key;
  // The 32-byte controller key is mixed in with its first 16 bytes, the length of the image key.
  for (int i = 0; i < 16; ++i) xored[i] ^= backup[i];
  const Case cases[] = {
      {"boot-signature and boot-image-key", false, std::nullopt, key},
      {"boot-switch-vars", true, std::nullopt, key},
      {"a controller key beginning with 0 completes the key", false, backup, xored},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    if (c.switchVars) {
      // The key takes the last 16 of the 44 bytes, from 28 on. The 0x11 filler would show up in
      // the compared key if it were read from another offset.
      Bytes vars(44, 0x11);
      std::copy(key.begin(), key.end(), vars.begin() + 28);
      simfw::SetVariable(u"boot-switch-vars", LOADER_VENDOR_VARIABLE_GUID, 7, vars);
    } else {
      SetImageKey(key);
    }
    if (c.backupKey) simfw::InstallControllerKeys().values[CONTROLLER_KEY_HBKP] = *c.backupKey;
    SetBootImage(OffsetText(kImageOffset) + u":" + std::u16string(kVolumeUuid.begin(), kVolumeUuid.end()));
    UINT8 uuid[16] = {};
    // No image has been written to the disk here, so waiting for the volume key does not depend on
    // finding a header first.
    ASSERT_TRUE(CheckHibernation(uuid)) << c.what;
    UINT8 expectedUuid[16];
    ASSERT_TRUE(ParseUuidString(kVolumeUuid.c_str(), expectedUuid));
    EXPECT_EQ(Bytes(uuid, uuid + 16), Bytes(expectedUuid, expectedUuid + 16)) << c.what;
    const ResumeState &s = HibernateState();
    EXPECT_EQ(Bytes(s.imageKey, s.imageKey + 16), c.expectedKey) << c.what;
    EXPECT_EQ(s.headerOffset, kImageOffset) << c.what;
    // All three are checked in every case, as both ways of passing the key have to leave nothing
    // of it in NVRAM.
    EXPECT_FALSE(Has(u"boot-switch-vars") || Has(u"boot-signature") || Has(u"boot-image-key")) << c.what;
    EXPECT_TRUE(Has(u"boot-image")) << "boot-image stays";
  }
}

TEST_F(CheckHibernationTest, OnceConsumedEveryOtherOutcomeRestarts) {
  struct Case {
    const char *what;
    std::u16string bootImage;  // empty: none
    bool backupKeyNonZero;
  };
  const Case cases[] = {
      {"no boot-image", u"", false},
      {"an offset alone, no image there", OffsetText(kImageOffset), false},
      {"a controller key that completes the image key",
       OffsetText(kImageOffset) + u":" + std::u16string(kVolumeUuid.begin(), kVolumeUuid.end()), true},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    SetImageKey(key);
    if (!c.bootImage.empty()) SetBootImage(c.bootImage);
    // The first byte is 0x77 and not 0, so the key counts as complete. The loader then goes
    // straight to the disk although boot-image names a volume.
    if (c.backupKeyNonZero) simfw::InstallControllerKeys().values[CONTROLLER_KEY_HBKP] = Bytes(32, 0x77);
    UINT8 uuid[16] = {};
    bool restarted = false;
    try {
      // The result is not looked at: returning at all, with true or with false, leaves restarted
      // unset and fails the case.
      CheckHibernation(uuid);
    } catch (const simfw::SystemReset &reset) {
      restarted = true;
      EXPECT_EQ(reset.type, EfiResetCold) << c.what;
    }
    EXPECT_TRUE(restarted) << c.what;
    EXPECT_FALSE(Has(u"boot-image-key")) << c.what;
    if (!c.bootImage.empty()) EXPECT_FALSE(partition->reads.empty()) << c.what << ": the header was looked for";
  }
}

class ResumeTest : public HibernateFixture {
 protected:
  void SetUp() override {
    HibernateFixture::SetUp();
    // Gives the firmware's memory map a runtime region, which the hand-off's map record must then
    // contain.
    simfw::AddRuntimeRegion(EfiRuntimeServicesData, kRuntimeRegion, 1, 0x5C);
  }
  // Runs the resume as a boot with an offset-only "boot-image" does; the restore code's entry.
  simfw::KernelEntered Resume(const Image &image) {
    WriteImage(image);
    return ResumeFromNvram(key);
  }
  static constexpr uint64_t kRuntimeRegion = 0x5F00000;
};

TEST_F(ResumeTest, AnEncryptedImageReachesTheRestoreCodeDecrypted) {
  for (bool asynchronous : {false, true}) {
    simfw::Reset();
    SetUp();
    simfw::SimAsyncBlockRead *async = nullptr;
    if (asynchronous) {
      async = &simfw::InstallAsyncBlockRead(*disk);
      // The read is not finished at the first poll, so a loader that did not wait for it would use
      // a buffer that is still being filled.
      async->pollsUntilDone = 3;
    }
    // More than 3 MiB, so with reads of at most 1 MiB the first part takes several, and decryption
    // has to carry its chaining value from one to the next.
    const Image image = MakeImage(rng, key, 3 * 1024 * 1024 + 4096, true);
    const simfw::KernelEntered entered = Resume(image);
    EXPECT_EQ(entered.entry, kRestorePage * 4096 + kEntryOffset) << asynchronous;
    EXPECT_EQ(gBS, nullptr) << "boot services left";
    const ResumeState &state = HibernateState();
    EXPECT_EQ(Bytes(state.imageKey, state.imageKey + 16), Bytes(16, 0)) << "the image key is wiped once used";

    const uint8_t *base = FirstPart(entered);
    // The first part as the kernel had it, but for the header fields the loader writes.
    Bytes got(base, base + image.plain.size());
    // These fields are cleared in the copy because image.plain holds zero there; the values the
    // loader wrote are read from base further down. A change anywhere else in the header would
    // show as a difference.
    for (size_t field : {0x40u, 0x9Cu, 0xA0u, 0xA4u, 0xA8u, 0xB0u}) std::fill_n(got.begin() + field, 4, 0);
    // Reports the first differing offset, which tells more than a failed comparison of several
    // megabytes would.
    const auto differ = std::mismatch(got.begin(), got.end(), image.plain.begin());
    EXPECT_EQ(differ.first, got.end()) << asynchronous << ": first difference at 0x" << std::hex
                                       << (differ.first - got.begin()) << " of a first part at 0x" << entered.eax * 4096
                                       << ", handed over at 0x" << GetLe(base + 0xA0, 4) * 4096;
    EXPECT_EQ(GetLe(base + 0x9C, 4), 0x5300u);
    EXPECT_EQ(GetLe(base + 0xB0, 4), HIBERNATE_NO_GRAPHICS) << "no screen in this firmware";

    // The restore code, and its sampled checksum.
    const auto *restore = static_cast<const uint8_t *>(PhysToPtr(kRestorePage * 4096));
    const size_t codeOffset = 0x1E0 + 32;
    // The restore code is also copied to its own pages, since it has to run outside the first part
    // it works on.
    EXPECT_EQ(Bytes(restore, restore + 8192),
              Bytes(image.plain.begin() + codeOffset, image.plain.begin() + codeOffset + 8192));
    uint32_t sum = 0;
    // One 32-bit word is taken from each page, at index (page + 5) & 0x3FF; the mask keeps it
    // within the page's 1024 words. Page 0 gives the word at byte 20, page 1 the one at 4096 + 24
    // = 4120, and the sum wraps at 32 bits.
    for (uint32_t page = 0; page < 2; ++page)
      sum += static_cast<uint32_t>(GetLe(restore + page * 4096 + ((page + 5) & 0x3FF) * 4, 4));
    EXPECT_EQ(GetLe(base + 0x40, 4), sum);

    // The hand-off area.
    ASSERT_NE(GetLe(base + 0xA0, 4), 0u);
    const auto records = HandoffRecords(base);
    std::vector<uint32_t> types;
    for (const auto &r : records) types.push_back(r.first);
    EXPECT_EQ(types, (std::vector<uint32_t>{HANDOFF_GRAPHICS, HANDOFF_CHAINING_VALUE, HANDOFF_DEVICE_TREE,
                                            HANDOFF_MEMORY_MAP, HANDOFF_END}));
    ASSERT_EQ(records.size(), 5u);
    // The graphics record is present at its full length even without a screen, so the record order
    // stays the same in both cases.
    EXPECT_EQ(records[0].second, Bytes(748, 0)) << "no graphics handed over";
    // CBC combines each decrypted block with the ciphertext before it, so whoever continues needs
    // the last 16 encrypted bytes. They come from onDisk here, because decrypting in place
    // overwrites them in the first part.
    EXPECT_EQ(records[1].second,
              Bytes(image.onDisk.begin() + image.cryptEnd - 16, image.onDisk.begin() + image.cryptEnd))
        << "the chaining value after the last block";
    // EFI_MEMORY_DESCRIPTOR itself is 40 bytes long. The map has to be walked and copied by the
    // size the firmware reports, 48, or the entries after the first would be misread.
    EXPECT_EQ(records[3].second.size() % 48, 0u) << "the firmware's descriptor size";
    EXPECT_GE(records[3].second.size(), 48u) << "the runtime region";
    if (async) {
      // An empty list would let the loop below pass without checking anything.
      EXPECT_FALSE(async->reads.empty());
      for (const auto &read : async->reads) {
        EXPECT_EQ(read.bytes % 512, 0u);
        EXPECT_LE(read.bytes, 1024u * 1024);
      }
      EXPECT_TRUE(partition->reads.size() == 1) << "only the header through disk I/O";
    }
  }
}

TEST_F(ResumeTest, AWrongHeaderOrMachineRestarts) {
  struct Case {
    const char *what;
    std::function<void(Image &)> change;
    uint32_t facs;  // 0: no ACPI
  };
  const Case cases[] = {
      {"signature", [](Image &i) { PutLe(i.onDisk, 0x58, 0x73696D66, 4); }, 0},
      {"another machine", [](Image &i) { PutLe(i.onDisk, 0x80, 0x1234, 8); }, 0x4321},
      {"an extent list past the first part", [](Image &i) { PutLe(i.onDisk, 0x1DC, 0x7FFFFFF0, 4); }, 0},
      // Decrypted in place, the header copy would give the restore code's and the runtime
      // area's page counts from garbage.
      {"an encrypted range over the header", [](Image &i) { PutLe(i.onDisk, 0x78, 0x20, 8); }, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Image image = MakeImage(rng, key, 64 * 1024, true);
    // The changes go into onDisk after encryption. They reach the loader as written, because they
    // lie in the header, which is not encrypted.
    c.change(image);
    if (c.facs) {
      // The FACS carries the hardware signature, here 0x4321 against the image's 0x1234. It has to
      // be placed first, as the FADT holds its address.
      void *facs = simfw::Place(simfw::AcpiFacs(c.facs));
      void *fadt = simfw::Place(simfw::AcpiFadt(2, simfw::AddressOf(facs), 0));
      simfw::InstallAcpi({fadt});
    }
    WriteImage(image);
    SetImageKey(key);
    SetBootImage(OffsetText(kImageOffset));
    UINT8 uuid[16] = {};
    bool restarted = false;
    try {
      CheckHibernation(uuid);
    } catch (const simfw::SystemReset &) {
      restarted = true;
    }
    EXPECT_TRUE(restarted) << c.what;
    // Boot services still being there shows that the image was turned down before the loader gave
    // them up.
    EXPECT_NE(gBS, nullptr) << c.what;
  }
}

// A resume that fails after leaving boot services has no ordinary boot to go back to: it
// resets with the failure, and halts should the firmware's reset come back.
TEST_F(ResumeTest, AFailureAfterLeavingBootServicesNeverReturnsToTheBoot) {
  for (const bool resetReturns : {false, true}) {
    simfw::Reset();
    SetUp();
    // This call is made after ExitBootServices, which makes it a way to fail past the point of
    // return.
    simfw::FailSetVirtualAddressMap(EFI_INVALID_PARAMETER);
    simfw::ResetSystemReturnsAfterExit(resetReturns);
    WriteImage(MakeImage(rng, key, 64 * 1024, true));
    SetImageKey(key);
    SetBootImage(OffsetText(kImageOffset));
    UINT8 uuid[16] = {};
    std::optional<simfw::SystemReset> reset;
    bool halted = false;
    try {
      const bool waits = CheckHibernation(uuid);
      // Either return value would be wrong: the caller would go on with an ordinary boot that has
      // no boot services left.
      ADD_FAILURE() << resetReturns << ": CheckHibernation returned " << waits << " without boot services";
    } catch (const simfw::SystemReset &r) {
      reset = r;
    } catch (const simfw::Halted &) {
      halted = true;
    }
    EXPECT_EQ(gBS, nullptr) << resetReturns << ": the failure came after the exit";
    // The returned reset is not thrown but recorded, and Halted arrives in its place. Taking it
    // from the record lets the checks below serve both rounds; a size of 1 also shows that the
    // loader does not try the reset again.
    if (resetReturns) {
      EXPECT_TRUE(halted) << "the processor stops once the reset came back";
      ASSERT_EQ(simfw::ReturnedResets().size(), 1u);
      reset = simfw::ReturnedResets()[0];
    }
    ASSERT_TRUE(reset) << resetReturns;
    EXPECT_EQ(reset->type, EfiResetCold) << resetReturns;
    // The firmware failed with EFI_INVALID_PARAMETER, but the reset carries the loader's own
    // status: 0x11 is 17, EFI_NO_MAPPING, with the error bit at the top of 32 bits.
    EXPECT_EQ(reset->status, 0x80000011u) << resetReturns << ": the mapping's status, EFI_NO_MAPPING";
  }
}

// The firmware's runtime mapping runs without boot services: the loader has forgotten them
// when it asks for the mapping, so nothing it does on the way (messages included) can
// reach them.
struct MappingWatch {
  static inline decltype(EFI_RUNTIME_SERVICES::SetVirtualAddressMap) original = nullptr;
  static inline int calls = 0;
  static inline bool bootServicesKnown = false;
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN size, UINTN descriptorSize, UINT32 version,
                                                EFI_MEMORY_DESCRIPTOR *map) {
    ++calls;
    // Sampled during the call, since checking gBS after the resume could not tell whether it was
    // cleared before the mapping or after it.
    bootServicesKnown = gBS != nullptr;
    return original(size, descriptorSize, version, map);
  }
};

TEST_F(ResumeTest, BootServicesAreForgottenAsSoonAsTheyAreLeft) {
  EFI_RUNTIME_SERVICES *runtime = simfw::SystemTable()->RuntimeServices;
  MappingWatch::original = runtime->SetVirtualAddressMap;
  MappingWatch::calls = 0;
  runtime->SetVirtualAddressMap = MappingWatch::SetVirtualAddressMap;
  const Image image = MakeImage(rng, key, 256 * 1024, true, HIBERNATE_OPTION_PROGRESS);
  // Anything printed before the resume is dropped, so the search below sees its output alone.
  simfw::ClearConsole();
  Resume(image);
  // UEFI lets the virtual address map be set once per boot. The count also shows that the hook
  // ran, without which the next check would hold by its initial value.
  EXPECT_EQ(MappingWatch::calls, 1);
  EXPECT_FALSE(MappingWatch::bootServicesKnown) << "boot services still known during the runtime mapping";
  EXPECT_EQ(simfw::ConsoleText().find("KESTO"), std::string::npos) << simfw::ConsoleText();
  const EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
}

// Each case changes one header field of an image that is otherwise valid, so the status can be
// traced to that field. A size of 0 leaves the image as made. Several values sit right at a limit:
// entry offset 8192 is the first byte after two restore pages, and 512 is the first start allowed
// for the encrypted range, where 496 is still refused. A list of 40 bytes holds two 16-byte
// extents and half of a third.
TEST(HibernateLayout, EveryPartMustLieInsideTheFirstPart) {
  struct Case {
    const char *what;
    size_t offset, size;
    uint64_t value;
    EFI_STATUS status;
  } cases[] = {
      {"as made", 0, 0, 0, EFI_SUCCESS},
      {"smaller than its header", 0x08, 8, 511, EFI_VOLUME_CORRUPTED},
      {"no extent", 0x1DC, 4, 0, EFI_VOLUME_CORRUPTED},
      {"a cut extent", 0x1DC, 4, 40, EFI_VOLUME_CORRUPTED},
      {"restore code past the end", 0x20, 4, 100, EFI_VOLUME_CORRUPTED},
      {"an entry outside the restore code", 0x24, 4, 8192, EFI_VOLUME_CORRUPTED},
      {"a preview past the end", 0x88, 4, 70000, EFI_VOLUME_CORRUPTED},
      {"a description past the preview", 0x8C, 4, 90, EFI_VOLUME_CORRUPTED},
      {"an encrypted end past the first part", 0x1CC, 8, 65536 + 16, EFI_VOLUME_CORRUPTED},
      {"an encrypted range of a part block", 0x1CC, 8, 0x3008, EFI_VOLUME_CORRUPTED},
      {"an encrypted range starting inside the header", 0x78, 8, 0x100, EFI_VOLUME_CORRUPTED},
      {"an encrypted range starting at the header's last block", 0x78, 8, 512 - 16, EFI_VOLUME_CORRUPTED},
      {"an encrypted range starting right after the header", 0x78, 8, 512, EFI_SUCCESS},
  };
  std::mt19937 rng(5);
  const Bytes key(16, 1);
  for (const Case &c : cases) {
    Image image = MakeImage(rng, key, 65536, true);
    // Gives the two preview cases something to exceed: a description at 90 would have 10 bytes
    // left, while its time alone ends at byte 20. It also shows that a preview this small is
    // accepted.
    PutLe(image.plain, 0x88, 100, 4);  // a preview of 100 bytes, its description at 0
    if (c.size) PutLe(image.plain, c.offset, c.value, c.size);
    // Only the header is handed over, so the limits are judged by the numbers in it, without
    // reading any of the image.
    HibernationImageHeader header;
    std::memcpy(&header, image.plain.data(), sizeof header);
    ImageLayout layout;
    EXPECT_EQ(ImageLayoutFromHeader(&header, &layout), c.status) << c.what;
  }
}

TEST(HibernateLayout, ScreenLockStates) {
  // A login outweighs the times: the same 100 and 50 without one give kLockStateBeforePreview.
  EXPECT_EQ(ScreenLockState(true, 100, 50), kLockStateAfterLogin);
  EXPECT_EQ(ScreenLockState(false, 0, 50), kLockStateUnknown);
  EXPECT_EQ(ScreenLockState(false, 100, 50), kLockStateBeforePreview);
  // Equal times still count as before the preview, and 101 is the first value after it. A third
  // argument of 0 counts as after as well, while a second argument of 0 gives unknown.
  EXPECT_EQ(ScreenLockState(false, 100, 100), kLockStateBeforePreview);
  EXPECT_EQ(ScreenLockState(false, 100, 101), kLockStateAfterPreview);
  EXPECT_EQ(ScreenLockState(false, 100, 0), kLockStateAfterPreview);
  // A size that fills its pages exactly gets one more: 8192 / 4096 + 1 = 3, while 8191 / 4096 + 1
  // = 2.
  EXPECT_EQ(HandoffPageCount(8192), 3u);
  EXPECT_EQ(HandoffPageCount(8191), 2u);
}

}  // namespace
