// The key-store area and the login identifiers, from an unlock state set up directly.
#include "tests/unlock/login_fixture.h"

namespace {

using namespace unlock_test;

// The three identifiers differ, so one stored or published in another's place shows up. They have
// static storage because the unlock state is given pointers to them, not copies.
constexpr char kKekText[] = "5E1F0C2A-77B4-4C91-A0D3-9B8E2F61C4A7";
constexpr char kUnlockText[] = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
constexpr char kResetText[] = "F0E1D2C3-B4A5-4697-8879-6A5B4C3D2E1F";

// Fills the unlock state by hand, as an unlock would leave it, so the layout of the area can be
// tested without running the login dialogue.
class KeyStoreArea : public LoginFixture {
 protected:
  // An unlock with the external key: the KEK alone.
  void RecordKek(const Bytes &kek) {
    UnlockState &s = UnlockStateMutable();
    s.unlocked = true;
    s.kekIdent = kKekText;
    s.kekLength = static_cast<UINT32>(kek.size());
    std::copy(kek.begin(), kek.end(), s.kek);
  }
  // A passphrase unlock; resetIdent for one with the recovery key.
  void RecordPassphrase(const std::string &passphrase, const CHAR8 *resetIdent = nullptr, const Bytes &kek = {}) {
    // A passphrase unlock also yields a KEK, so that part is recorded first. An empty kek argument
    // stands for the fixture's own.
    RecordKek(kek.empty() ? keys.kek : kek);
    UnlockState &s = UnlockStateMutable();
    s.unlockIdent = kUnlockText;
    s.resetIdent = resetIdent;
    // Duplicated because the argument may be a temporary that ends with the caller's statement,
    // while the state is read later.
    s.passphrase = StrDup(passphrase.c_str());
    s.passphraseLength = passphrase.size();
  }
};

TEST_F(KeyStoreArea, RecordSizesRoundUpToEightBytes) {
  // A record is a 48-byte header and its data rounded up to 8 bytes: 9 bytes take 16, so 48 + 16 =
  // 64, and 17 take 24, so 72. An empty passphrase still gets a record, the header alone.
  const struct {
    size_t passphrase;
    uint64_t recordSize;
  } cases[] = {{0, 48}, {1, 56}, {5, 56}, {8, 56}, {9, 64}, {16, 64}, {17, 72}};
  for (const auto &c : cases) {
    simfw::Reset();
    SetUp();
    RecordPassphrase(std::string(c.passphrase, 'p'));
    UINT64 size = 0;
    // With no address to fill, the call only reports the size.
    ASSERT_EQ(BuildKeyStore(nullptr, &size, false), EFI_SUCCESS);
    EXPECT_EQ(size, c.recordSize + 64) << c.passphrase << ": and 64 for a 16-byte KEK";
    const std::vector<StoreRecord> records = ParseKeyStore(KeyStore());
    ASSERT_EQ(records.size(), 2u) << c.passphrase;
    EXPECT_EQ(records[0].next, c.recordSize) << c.passphrase;
    EXPECT_EQ(records[0].data, Bytes(c.passphrase, 'p'));
    EXPECT_EQ(records[1].next, 0u);
    UnlockStateDiscard();
  }
}

TEST_F(KeyStoreArea, TheRecordsAsTheKernelReadsThem) {
  const Bytes kek = RandomBytes(rng, 32);
  RecordPassphrase("pass phrase", kResetText, kek);
  const Bytes area = KeyStore();
  // 11 bytes of passphrase round up to 16 and give 48 + 16 = 64; the 32-byte KEK gives 48 + 32 =
  // 80.
  ASSERT_EQ(area.size(), 64u + 80u);
  const Bytes expectedPassphrase = [] {
    Bytes r(48, 0);
    PutLe32(r, 0, 64);
    PutLe32(r, 4, 2);
    Put(r, 12, UuidBytes(kUnlockText));
    PutLe32(r, 44, 11);
    const std::string p = "pass phrase";
    r.insert(r.end(), p.begin(), p.end());
    return r;
  }();
  // Compares 48 + 11 = 59 bytes and leaves out the 5 bytes of padding before the next record at
  // 64.
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 59), expectedPassphrase);
  // The first field stays zero because this is the last record; in the passphrase record it holds
  // 64, the distance to this one.
  Bytes expectedKek(48, 0);
  PutLe32(expectedKek, 4, 1);
  PutLe32(expectedKek, 8, 2);
  Put(expectedKek, 12, UuidBytes(kKekText));
  PutLe32(expectedKek, 44, 32);
  expectedKek.insert(expectedKek.end(), kek.begin(), kek.end());
  EXPECT_EQ(Bytes(area.begin() + 64, area.begin() + 64 + 80), expectedKek);
  EXPECT_EQ(Chosen("efilogin-reset-ident"), WithNul(kResetText));
  EXPECT_EQ(Chosen("efilogin-unlock-ident"), WithNul(kUnlockText));
  EXPECT_EQ(Chosen("efilogin-user-ident"), WithNul(kUnlockText));
}

TEST_F(KeyStoreArea, WithoutASlotOnlyTheSizeAndTheIdentifiers) {
  RecordPassphrase("abcdefghi");
  const UINT64 top = GetKernelVirtualTop();
  UINT64 size = 0;
  ASSERT_EQ(BuildKeyStore(nullptr, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 64u + 64u);
  EXPECT_EQ(GetKernelVirtualTop(), top) << "no kernel memory";
  EXPECT_EQ(Chosen("efilogin-unlock-ident"), WithNul(kUnlockText));
  EXPECT_EQ(Chosen("efilogin-reset-ident"), "<absent>");
  UINT32 length = 0;
  EXPECT_EQ(DeviceTreeGetProperty(DeviceTreeFindNode("/chosen", false), "efilogin-user-ident", &length),
            static_cast<const void *>(kUnlockText))
      << "the identifier text itself, not a copy";
}

TEST_F(KeyStoreArea, AGivenSlotIsWrittenInPlaceAndItsPaddingLeftAlone) {
  RecordPassphrase("12345");  // 5 bytes of data, 3 of padding
  // The 0xEE fill makes any byte written outside the records visible: the padding at 48 + 5 = 53
  // to 55 and the space from 56 + 64 = 120 on.
  Bytes area(200, 0xEE);
  UINT64 address = PtrToPhys(area.data());
  UINT64 size = 0;
  ASSERT_EQ(BuildKeyStore(&address, &size, false), EFI_SUCCESS);
  EXPECT_EQ(address, PtrToPhys(area.data()));
  EXPECT_EQ(size, 56u + 64u);
  EXPECT_EQ(Bytes(area.begin() + 53, area.begin() + 56), Bytes(3, 0xEE)) << "padding not written";
  EXPECT_EQ(Bytes(area.begin() + 120, area.end()), Bytes(80, 0xEE)) << "nothing after the area";
  const std::vector<StoreRecord> records = ParseKeyStore(Bytes(area.begin(), area.begin() + 120));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data, Bytes({'1', '2', '3', '4', '5'}));
  EXPECT_EQ(records[1].data, keys.kek);
  EXPECT_EQ(Chosen("efilogin-unlock-ident"), "<absent>") << "publishing was not asked for";
}

TEST_F(KeyStoreArea, AnEmptyStoreTakesNothing) {
  const UINT64 top = GetKernelVirtualTop();
  // The size starts at 7 so that the 0 expected below proves it was written, even though there is
  // nothing to store.
  UINT64 address = 0, size = 7;
  ASSERT_EQ(BuildKeyStore(&address, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(GetKernelVirtualTop(), top);
  EXPECT_EQ(BuildKeyStore(&address, nullptr, true), EFI_INVALID_PARAMETER);
}

TEST_F(KeyStoreArea, EveryAllocationThatFailsFailsTheStore) {
  bool built = false;
  // Lets one more allocation succeed in each round, so the failure moves on to the next allocation
  // until the store is built. The bound of 20 keeps a store that cannot be built from looping
  // without end, and the check after the loop reports it.
  for (int allowed = 0; allowed < 20 && !built; ++allowed) {
    simfw::Reset();
    SetUp();
    RecordPassphrase("secret", kResetText);
    UINT64 address = 0, size = 0;
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status = BuildKeyStore(&address, &size, true);
    // Lifted before anything is checked, so that only the call under test runs short of memory.
    simfw::FailAllocationsAfter(-1);
    if (status == EFI_SUCCESS) {
      built = true;
      EXPECT_NE(address, 0u);
      continue;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << allowed;
    EXPECT_EQ(address, 0u) << allowed;
    UnlockStateDiscard();
  }
  EXPECT_TRUE(built);
}

}  // namespace
