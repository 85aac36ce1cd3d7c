// Secrets at kernel entry: a boot that unlocks an encrypted root, finds a hibernated system
// waiting for the key of a volume the wipe-key file does not hold, and so boots normally.
// When the kernel is entered, no secret the loader read may be left anywhere but in the
// key store handed to the kernel: not in simulated RAM, not in a pool block (live, or freed
// unwiped), not in the loader's module state and not in NVRAM.
#include <algorithm>
#include <string>

#include "state/boot_mode.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "hibernate/resume_state.h"
#include "tests/loader/macho_fixture.h"
#include "tests/unlock/freed_blocks.h"
#include "tests/unlock/login_fixture.h"

namespace {

using namespace unlock_test;

const std::string kRootFolder = "com.dadoz.boot.R";
// A volume the wipe-key file has no key for.
const std::u16string kOtherVolume = u"77777777-8888-4999-AAAA-BBBBBBBBBBBB";

struct Found {
  std::string where;
  size_t secret;
};

class HandoffSecrets : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    simfw::ClearFreeRam();  // a secret earlier tests' boots left is not this boot's
    disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(2, 0x1F).End(), 8192);
    physical = &disk->AddPartition(Partition(1, 64, 64 + 4095, u"encrypted"));
    auto *boot = &disk->AddPartition(Partition(2, 64 + 4096, 64 + 8000, u"boot"));
    simfw::SimVolume &volume = simfw::AddVolumeOn(boot->handle);
    volume.AddFile("System\\Library\\CoreServices\\dida.zur", {'M', 'Z'});
    volume.AddFile(kRootFolder + "\\where.txt", {'R'});
    volume.AddFile(kRootFolder + "\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()));
    volume.AddFolder(kRootFolder + "\\System\\Library\\Extensions");
    const Plist plist = StandardWipeKey(rng, keys);
    simfw::WriteDevice(*disk, *physical, physical->byteCount - disk->blockSize, EncryptedHeader(rng, headerKey));
    const std::string text = plist.Document();
    volume.AddFile(kRootFolder + "\\EncryptedRoot.plist.wipekey",
                   OpenSslXtsEncrypt(headerKey, Bytes(text.begin(), text.end())));

    auto *image = simfw::LoadedImage();
    image->DeviceHandle = boot->handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    simfw::SetLoadOptions(u"-v keepsyms=1 slide=0");
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl(1);

    // The hibernated system: its key in NVRAM, its image on the encrypted partition.
    simfw::SetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(20, 0x5A));
    simfw::SetVariable(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID, 7, imageKey);
    Bytes path = disk->PartitionDevicePath(1);
    path.resize(path.size() - 4);
    simfw::DevicePathBuilder builder;
    builder.bytes = path;
    simfw::SetVariable(u"boot-image", LOADER_VENDOR_VARIABLE_GUID, 7, builder.File(u"0x8000:" + kOtherVolume).End());

    Attempt("Alice", u'1', kAlicePassword);
    secrets = {imageKey, keys.kek, keys.volumeKey, keys.secondVolumeKey, headerKey};
    for (const Bytes &typed : TypedSecret(kAlicePassword)) secrets.push_back(typed);
    nextVariable = simfw::SystemTable()->RuntimeServices->GetNextVariableName;
  }

  void Search(const std::string &where, const uint8_t *p, size_t n, std::vector<Found> &found) const {
    for (size_t i = 0; i < secrets.size(); ++i)
      if (std::search(p, p + n, secrets[i].begin(), secrets[i].end()) != p + n) found.push_back({where, i});
  }

  // Everything the loader could have left, at kernel entry; the key store is the kernel's.
  std::vector<Found> SearchEverywhere(const BootArgs &args) const {
    std::vector<Found> found;
    const uint64_t storeStart = args.keyStoreAddress, storeEnd = storeStart + args.keyStoreSize;
    const auto *ram = static_cast<const uint8_t *>(PhysToPtr(simfw::kRamBase));
    Search("RAM below the key store", ram, storeStart - simfw::kRamBase, found);
    Search("RAM above the key store", ram + (storeEnd - simfw::kRamBase), simfw::kRamTop - storeEnd, found);
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next)
      if (r->poolPointer) Search("a live pool block", static_cast<const uint8_t *>(r->poolPointer), r->size, found);
    const ResumeState &resume = HibernateState();
    Search("the resume state", reinterpret_cast<const uint8_t *>(&resume), sizeof resume, found);
    const UnlockState &unlock = UnlockStateGet();
    Search("the unlock state", reinterpret_cast<const uint8_t *>(&unlock), sizeof unlock, found);
    if (unlock.volumeKeys)
      Search("the volume-key table", reinterpret_cast<const uint8_t *>(unlock.volumeKeys),
             unlock.volumeKeyCount * sizeof(VolumeKeyEntry), found);
    // NVRAM, every variable still visible.
    CHAR16 name[256] = {};
    EFI_GUID guid = {};
    for (;;) {
      UINTN size = sizeof name;
      if (nextVariable(&size, name, &guid) != EFI_SUCCESS) break;
      const std::u16string text(reinterpret_cast<const char16_t *>(name));
      if (auto data = simfw::GetVariable(text, guid))
        Search("NVRAM " + std::string(text.begin(), text.end()), data->data(), data->size(), found);
    }
    for (const std::string &leak : FreedBlocks::leaks) found.push_back({"freed unwiped: " + leak, 0});
    return found;
  }

  std::mt19937 rng{91};
  Bytes headerKey = RandomBytes(rng, 16);
  WipeKeyKeys keys{rng};
  Bytes imageKey = RandomBytes(rng, 16);
  std::vector<Bytes> secrets;
  simfw::SimDisk *disk = nullptr;
  simfw::SimBlockDevice *physical = nullptr;
  decltype(EFI_RUNTIME_SERVICES::GetNextVariableName) nextVariable = nullptr;
};

TEST_F(HandoffSecrets, NothingSecretIsLeftWhenTheKernelStarts) {
  FreedBlocks::Install();
  FreedBlocks::secrets = secrets;
  UINT32 eax = 0;
  try {
    simfw::RunLoader();
    FAIL() << "the loader returned instead of entering the kernel:\n" << simfw::ConsoleText();
  } catch (const simfw::KernelEntered &entered) {
    eax = entered.eax;
  }
  EXPECT_TRUE(BootModeTest(BOOT_MODE_VOLUME_UNLOCKED)) << simfw::ConsoleText();
  EXPECT_TRUE(BootModeTest(BOOT_MODE_HIBERNATE_RESUME));
  const auto &args = *static_cast<const BootArgs *>(PhysToPtr(eax));
  ASSERT_NE(args.keyStoreAddress, 0u);
  const auto *store = static_cast<const uint8_t *>(PhysToPtr(args.keyStoreAddress));
  const std::vector<StoreRecord> records = ParseKeyStore(Bytes(store, store + args.keyStoreSize));
  ASSERT_EQ(records.size(), 2u) << "the kernel still gets the passphrase and the KEK";
  EXPECT_EQ(records[0].data, Bytes(kAlicePassword.begin(), kAlicePassword.end()));
  EXPECT_EQ(records[1].data, keys.kek);

  for (const Found &f : SearchEverywhere(args)) ADD_FAILURE() << "secret " << f.secret << " in " << f.where;
  EXPECT_FALSE(simfw::GetVariable(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID).has_value());
  EXPECT_GT(FreedBlocks::freed, 0u);
}

}  // namespace
