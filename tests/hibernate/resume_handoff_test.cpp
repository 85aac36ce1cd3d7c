// What the restore code is handed besides the image: the screen and its preview, the lock
// state, the key store after a login; and what a resume that fails gives back.
#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "tests/handoff/handoff_support.h"
#include "tests/hibernate/hibernate_fixture.h"
#include "unlock/key_store.h"
#include "unlock/unlock_state.h"

namespace {

using namespace hibernate_test;

// Resumes images built in memory under a simulated firmware and checks what the restore code
// receives beside them, or what a failed resume leaves behind. PreviewImage or Encrypt finishes an
// image, WriteImage, SetImageKey and SetBootImage put it and its key in place, and
// CheckHibernation then resumes at once or waits for ResumeWithVolumeKey or ResumeHibernatedImage.
// The simulation reports the kernel's entry and a reset as exceptions, which Run turns into a
// result or a test failure. Firmware services are watched or broken by swapping function pointers
// in the boot services table, with static members holding the originals and the counts.
constexpr uint32_t kSleptAt = 1700000000;

class ResumeHandoff : public HibernateFixture {
 protected:
  void SetUp() override {
    HibernateFixture::SetUp();
    // The clock and kSleptAt both lie between 1600000000 and 1800000000, the preview times used
    // below, so either of those falls clearly on one side of both.
    EFI_TIME now{};
    now.Year = 2024;  // 1704067200: after the sleep
    now.Month = 1;
    now.Day = 1;
    now.TimeZone = 2047;
    simfw::SetTime(now);
  }
  // An encrypted image whose preview (a description with time previewTime) ends well
  // inside the encrypted range.
  Image PreviewImage(uint32_t options, uint32_t previewTime) {
    // Made unencrypted, because the fields below go into plain and Encrypt rebuilds onDisk from
    // plain.
    Image image = MakeImage(rng, key, 2 * 1024 * 1024, false, options);
    PutLe(image.plain, 0xB4, kSleptAt, 4);
    // The preview follows the restore code, which starts at 0x1E0 + 32 = 512. With two restore
    // pages it starts at 512 + 8192 = 8704.
    previewStart = 0x1E0 + 32 + image.restorePages * 4096;
    PutLe(image.plain, 0x88, 5000, 4);
    PutLe(image.plain, 0x8C, 16, 4);
    // The description starts 16 bytes into the preview, and its time lies another 16 bytes into
    // the description.
    PutLe(image.plain, previewStart + 16 + 16, previewTime, 4);
    return Encrypt(image, 0x1E0 + 32);
  }
  // Leaves everything before start and the last 512 bytes readable on disk. The range has to be a
  // multiple of 16, since CBC works on whole blocks: 128 KiB from start 512 gives 131072 - 1024 =
  // 130048 bytes, or 8128 blocks.
  Image Encrypt(Image image, uint64_t start) {
    image.cryptStart = start;
    image.cryptEnd = image.plain.size() - 512;
    PutLe(image.plain, 0x78, image.cryptStart, 8);
    PutLe(image.plain, 0x1CC, image.cryptEnd, 8);
    // Copied after both range fields are set, so the header on disk names the same range as the
    // plain one.
    image.onDisk = image.plain;
    const Bytes part(image.plain.begin() + image.cryptStart, image.plain.begin() + image.cryptEnd);
    const Bytes sealed = OpenSslCbcEncrypt(key, kHibernationChainStart, part);
    std::copy(sealed.begin(), sealed.end(), image.onDisk.begin() + image.cryptStart);
    return image;
  }
  // Without a volume key the kernel has to be entered from within CheckHibernation; with one,
  // CheckHibernation must first return true. A reset or an ordinary return becomes a test failure
  // with an empty result, so callers need no handler of their own.
  simfw::KernelEntered Run(const Image &image, const std::u16string &bootImage, const UINT8 *volumeKey = nullptr) {
    WriteImage(image);
    SetImageKey(nvramKey);
    SetBootImage(bootImage);
    UINT8 uuid[16] = {};
    try {
      const bool waits = CheckHibernation(uuid);
      if (waits && volumeKey) {
        UINT8 copy[16];
        std::memcpy(copy, volumeKey, 16);
        ResumeWithVolumeKey(copy, 16);
      }
    } catch (const simfw::KernelEntered &entered) {
      return entered;
    } catch (const simfw::SystemReset &) {
    }
    ADD_FAILURE() << "the restore code was not entered";
    return {};
  }
  // Gives the first record of the type, or null. The pointer leads into the caller's vector and is
  // good only while that vector stays unchanged.
  static const Bytes *Record(const std::vector<std::pair<uint32_t, Bytes>> &records, uint32_t type) {
    for (const auto &r : records)
      if (r.first == type) return &r.second;
    return nullptr;
  }
  // A missing tree, node or property, or a value that is not 4 bytes long, gives 0. The states
  // expected below run from 1 to 4, so a lost property cannot pass for one of them.
  static uint32_t LockState(const std::vector<std::pair<uint32_t, Bytes>> &records) {
    const Bytes *tree = Record(records, HANDOFF_DEVICE_TREE);
    if (!tree) return 0;
    const handoff_test::FlatNode root = handoff_test::ParseFlat(*tree);
    const handoff_test::FlatNode *chosen = root.Path("/chosen");
    const Bytes *value = chosen ? chosen->Prop("IOScreenLockState") : nullptr;
    return value && value->size() == 4 ? static_cast<uint32_t>(GetLe(value->data(), 4)) : 0;
  }

  // A separate copy, so that a test can change what NVRAM holds while the image stays encrypted
  // with key.
  Bytes nvramKey = key;  // the key as NVRAM holds it
  uint64_t previewStart = 0;
};

TEST_F(ResumeHandoff, ThePreviewShowsOnceItsBytesAreDecrypted) {
  // A preview time ahead of the clock gives state 2, one behind it gives 3, and 0, no time at all,
  // gives 1.
  const struct { uint32_t previewTime, lockState; } cases[] = {{1800000000, 2}, {1600000000, 3}, {0, 1}};
  for (const auto &c : cases) {
    simfw::Reset();
    SetUp();
    simfw::SimConsoleControl &control = simfw::InstallConsoleControl(0);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    simfw::SimScreen &screen = simfw::InstallGraphicsOutput();
    const Image image = PreviewImage(HIBERNATE_OPTION_PROGRESS, c.previewTime);
    const simfw::KernelEntered entered = Run(image, OffsetText(kImageOffset));
    const auto records = HandoffRecords(FirstPart(entered));
    EXPECT_EQ(LockState(records), c.lockState) << c.previewTime;

    // Reads stop at the preview's end, rounded up to a block, so that it shows early.
    const uint64_t previewEnd = 512 + (previewStart + 5000 - 512 + 511) / 512 * 512;
    bool stopped = false;
    for (const auto &read : partition->reads)
      if (read.first + read.second == kImageOffset + previewEnd) stopped = true;
    EXPECT_TRUE(stopped) << c.previewTime;
    EXPECT_EQ(control.setModeCalls, std::vector<uint32_t>{1}) << "the display was started";

    const Bytes *graphics = Record(records, HANDOFF_GRAPHICS);
    ASSERT_NE(graphics, nullptr);
    EXPECT_EQ(GetLe(graphics->data(), 4), screen.FrameBufferBase());
    EXPECT_EQ(GetLe(graphics->data() + 12, 4), 1024u);
    EXPECT_EQ(GetLe(graphics->data() + 16, 4), 768u);
    EXPECT_EQ(GetLe(graphics->data() + 20, 4), 32u);
    EXPECT_TRUE(std::any_of(graphics->begin() + 24, graphics->begin() + 24 + 722, [](uint8_t b) { return b != 0; }))
        << "the bar's saved background goes along";
    const uint8_t *base = FirstPart(entered);
    EXPECT_EQ(GetLe(base + 0xB0, 4), 0u) << "graphics handed over";
  }
}

// Firmware changes the map key on every pool free (OVMF does): nothing may be freed between
// the last map taken and the exit.
struct FreesAfterTheMap {
  static inline decltype(EFI_BOOT_SERVICES::GetMemoryMap) getMap = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::FreePool) freePool = nullptr;
  static inline int sinceMap = 0;
  // Each call starts the count again, a mere size query included, so at the end sinceMap covers
  // just the frees that followed the last call.
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                        UINT32 *version) {
    sinceMap = 0;
    return getMap(size, map, key, descriptorSize, version);
  }
  static EFI_STATUS EFIAPI FreePool(void *buffer) {
    ++sinceMap;
    return freePool(buffer);
  }
  // To be called once per boot services table: a second call would save the wrappers as the
  // originals, and they would then call themselves without end.
  static void Install() {
    EFI_BOOT_SERVICES *bs = simfw::SystemTable()->BootServices;
    getMap = bs->GetMemoryMap;
    freePool = bs->FreePool;
    bs->GetMemoryMap = GetMemoryMap;
    bs->FreePool = FreePool;
    sinceMap = 0;
  }
};

TEST_F(ResumeHandoff, AfterALoginTheVolumeKeyCompletesTheImageKeyAndTheKeyStoreGoesAlong) {
  // The image key is the NVRAM key XORed with the volume key.
  const Bytes volumeKey = [this] {
    Bytes v(16);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  // XOR undoes itself: nvramKey ^ volumeKey gives key again, the key the image is encrypted with.
  for (int i = 0; i < 16; ++i) nvramKey[i] = key[i] ^ volumeKey[i];
  UnlockState &s = UnlockStateMutable();
  static const char kKekIdent[] = "5E1F0C2A-77B4-4C91-A0D3-9B8E2F61C4A7";
  static const char kUserIdent[] = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  s.unlocked = true;
  s.kekIdent = kKekIdent;
  s.kekLength = 16;
  s.unlockIdent = kUserIdent;
  // A heap copy, because the resume frees the passphrase; a literal could not be given back to the
  // pool.
  s.passphrase = StrDup("correct horse");
  s.passphraseLength = 13;
  BootModeUpdate(BOOT_MODE_VOLUME_UNLOCKED, 0);
  FreesAfterTheMap::Install();

  const Image image = Encrypt(MakeImage(rng, key, 256 * 1024, false), 0x1E0 + 32);
  const std::string uuid = "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B";
  const simfw::KernelEntered entered =
      Run(image, OffsetText(kImageOffset) + u":" + std::u16string(uuid.begin(), uuid.end()), volumeKey.data());
  const auto records = HandoffRecords(FirstPart(entered));
  std::vector<uint32_t> types;
  for (const auto &r : records) types.push_back(r.first);
  // The login adds one record, the key store, between the chaining value and the device tree.
  EXPECT_EQ(types, (std::vector<uint32_t>{HANDOFF_GRAPHICS, HANDOFF_CHAINING_VALUE, HANDOFF_KEY_STORE,
                                          HANDOFF_DEVICE_TREE, HANDOFF_MEMORY_MAP, HANDOFF_END}));
  const Bytes *store = Record(records, HANDOFF_KEY_STORE);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->size(), 64u + 64u);
  // The passphrase's 13 bytes start at 48 in the record and so end at 61.
  EXPECT_EQ(Bytes(store->begin() + 48, store->begin() + 61),
            Bytes({'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'}));
  EXPECT_EQ(LockState(records), 4u) << "after a login";
  const uint8_t *base = FirstPart(entered);
  // The comparison is with plain over the whole encrypted range, so a resume that used the NVRAM
  // key alone would fail here.
  const Bytes got(base + image.cryptStart, base + image.cryptEnd);
  EXPECT_TRUE(got == Bytes(image.plain.begin() + image.cryptStart, image.plain.begin() + image.cryptEnd))
      << "decrypted with the completed key";
  EXPECT_EQ(FreesAfterTheMap::sinceMap, 0) << "pool freed after the final map: its key is stale at the exit";
  // The hand-off holds the only copies the restore code needs.
  const UnlockState &after = UnlockStateGet();
  EXPECT_EQ(after.passphrase, nullptr) << "the passphrase copy is wiped and freed";
  EXPECT_EQ(after.kekLength, 0u);
  EXPECT_EQ(Bytes(after.kek, after.kek + sizeof after.kek), Bytes(sizeof after.kek, 0));
  const ResumeState &state = HibernateState();
  EXPECT_EQ(Bytes(state.imageKey, state.imageKey + 16), Bytes(16, 0)) << "the completed image key is wiped";
  UnlockStateDiscard();
}

// Refuses the exit whatever map key it is given, so fetching a fresh map and trying again does not
// help the loader.
struct FailingFirmware {
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return EFI_INVALID_PARAMETER; }
};

TEST_F(ResumeHandoff, AResumeThatFailsGivesItsMemoryBack) {
  struct Case {
    const char *what;
    std::function<void(Image &)> change;  // of the image
    std::function<void()> breakIt;        // of the firmware, once the image is found
    bool withKey;
    EFI_STATUS status;
    // Failing after the hand-off was built: the lock-state property and its value stay in
    // the tree.
    size_t treeRecords = 0;
  };
  const Case cases[] = {
      {"no key for an encrypted image", nullptr, nullptr, false, EFI_SECURITY_VIOLATION},
      {"an extent past the disk", [](Image &i) { PutLe(i.onDisk, 0x1F0, 1ull << 40, 8); }, nullptr, true,
       EFI_INVALID_PARAMETER},
      {"extents that end before the first part", [](Image &i) { PutLe(i.onDisk, 0x1F8, 4096, 8); }, nullptr, true,
       EFI_END_OF_MEDIA},
      {"restore pages taken", nullptr,
       [] {
         // Holds the first page the restore code has to occupy. It is taken before the count of
         // live memory below, so it belongs to the baseline and not to what the resume must give
         // back.
         EFI_PHYSICAL_ADDRESS taken = kRestorePage * 4096;
         ASSERT_NE(PageAlloc(AllocateAddress, EfiLoaderData, 1, &taken), nullptr);
       },
       true, EFI_OUT_OF_RESOURCES},
      {"boot services cannot be left", nullptr,
       [] { simfw::SystemTable()->BootServices->ExitBootServices = FailingFirmware::ExitBootServices; }, true,
       EFI_INVALID_PARAMETER, 2},
      {"an asynchronous read that cannot start", nullptr,
       [this] { simfw::InstallAsyncBlockRead(*disk).startStatus = EFI_DEVICE_ERROR; }, true, EFI_DEVICE_ERROR},
      {"an asynchronous read that fails", nullptr,
       [this] { simfw::InstallAsyncBlockRead(*disk).pollStatus = EFI_DEVICE_ERROR; }, true, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Image image = Encrypt(MakeImage(rng, key, 128 * 1024, false), 0x1E0 + 32);
    if (c.change) c.change(image);
    WriteImage(image);
    SetImageKey(key);
    const std::string uuid = "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B";
    SetBootImage(OffsetText(kImageOffset) + u":" + std::u16string(uuid.begin(), uuid.end()));
    // Done before CheckHibernation, which must still succeed: it leaves the image to the later
    // call, and the header does not go through the asynchronous reads broken here.
    if (c.breakIt) c.breakIt();
    UINT8 volume[16] = {};
    ASSERT_TRUE(CheckHibernation(volume)) << c.what;
    // Counted after CheckHibernation, so that whatever it keeps while waiting for the key is not
    // taken for a leak of the resume.
    const size_t records = MemoryLiveCount();
    EXPECT_EQ(ResumeHibernatedImage(c.withKey ? key.data() : nullptr, 16, false), c.status) << c.what;
    EXPECT_EQ(MemoryLiveCount(), records + c.treeRecords) << c.what << ": pages and the map given back";
    EXPECT_NE(gBS, nullptr) << c.what;
  }
}

// Every page range given back is searched for a sample of the decrypted image.
struct FreedPages {
  static inline EFI_STATUS(EFIAPI *original)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
  static inline Bytes sample;
  static inline int found = 0, freed = 0;
  // Searches before passing the call on, while the pages still belong to the loader. found counts
  // ranges that hold the sample, not the number of hits in them.
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    const auto *p = static_cast<const uint8_t *>(PhysToPtr(memory));
    ++freed;
    if (std::search(p, p + pages * 4096, sample.begin(), sample.end()) != p + pages * 4096) ++found;
    return original(memory, pages);
  }
};

TEST_F(ResumeHandoff, AFailedResumeWipesTheDecryptedImageBeforeItsPagesGoBack) {
  Image image = Encrypt(MakeImage(rng, key, 128 * 1024, false), 0x1E0 + 32);
  PutLe(image.onDisk, 0x1F8, 4096, 8);  // the extents end before the first part does
  WriteImage(image);
  SetImageKey(key);
  SetBootImage(OffsetText(kImageOffset) + u":3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B");
  UINT8 volume[16] = {};
  ASSERT_TRUE(CheckHibernation(volume));
  // Bytes 544 to 575 of the image, just inside the encrypted range that starts at 512. The disk
  // holds them as ciphertext, so finding them in memory means decrypted data was left there.
  FreedPages::sample.assign(image.plain.begin() + 0x1E0 + 64, image.plain.begin() + 0x1E0 + 96);
  FreedPages::found = FreedPages::freed = 0;
  FreedPages::original = simfw::SystemTable()->BootServices->FreePages;
  simfw::SystemTable()->BootServices->FreePages = FreedPages::FreePages;
  EXPECT_EQ(ResumeHibernatedImage(key.data(), 16, false), EFI_END_OF_MEDIA);
  simfw::SystemTable()->BootServices->FreePages = FreedPages::original;
  // Without this minimum the search could pass simply because no pages were freed.
  EXPECT_GE(FreedPages::freed, 3) << "restore code, runtime area and first part";
  EXPECT_EQ(FreedPages::found, 0);
}

}  // namespace
