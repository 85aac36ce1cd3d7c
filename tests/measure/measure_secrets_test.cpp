// Files that carry or guard secrets are measured as they lie on disk: the wipe-key file
// still encrypted, the hibernation image's header as read. Neither the decrypted text nor
// any key reaches the TPM.
#include <algorithm>

#include "tests/hibernate/hibernate_fixture.h"
#include "tests/simfw/sim_tcg2.h"
#include "tests/unlock/unlock_fixture.h"
#include "unlock/wipe_key.h"

namespace {

using simfw::SimTcg2;

// Plain byte search, so zero bytes in either argument are ordinary data. An empty needle counts as
// found in any non-empty haystack, so an empty key would make the checks below fail instead of
// pass unnoticed.
bool Contains(const simfw::Bytes &haystack, const simfw::Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class MeasureWipeKeyTest : public unlock_test::UnlockFixture {};

TEST_F(MeasureWipeKeyTest, TheFileIsMeasuredEncryptedFromWhereItWasFound) {
  using namespace unlock_test;
  for (const std::string &path : {kCachePath, kRootPath}) {
    SCOPED_TRACE(path);
    // Each path starts on fresh firmware, so the file and the event of the first pass cannot
    // satisfy the second. The TPM is installed after the reset for the same reason.
    simfw::Reset();
    SetUp();
    SimTcg2 &tpm = simfw::InstallTcg2();
    const std::string plain = StandardWipeKey(rng, keys).Document();
    WriteHeader(EncryptedHeader(rng, headerKey));
    // The volume header and the file are made with the same headerKey, so the load can really
    // decrypt the file. Success then shows that the plain text was at hand while the encrypted
    // bytes were measured.
    const simfw::Bytes encrypted = OpenSslXtsEncrypt(headerKey, Text(plain));
    volume->AddFile(path, encrypted);
    ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
    ASSERT_EQ(tpm.events.size(), 1u);
    EXPECT_EQ(tpm.events[0].pcr, 9u);
    EXPECT_EQ(SimTcg2::Description(tpm.events[0]), path);
    EXPECT_EQ(tpm.events[0].hashed, encrypted);
    EXPECT_FALSE(Contains(tpm.events[0].hashed, Text("<key>"))) << "nothing of the decrypted text";
    EXPECT_FALSE(Contains(tpm.events[0].hashed, headerKey)) << "nor the volume header's key";
    // Unlock state from this pass is dropped before the next path is tried.
    UnlockStateDiscard();
  }
}

class MeasureResumeTest : public hibernate_test::HibernateFixture {
 protected:
  void SetUp() override {
    HibernateFixture::SetUp();
    simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x5F00000, 1, 0x5C);
  }
};

TEST_F(MeasureResumeTest, TheImageHeaderIsMeasuredAsReadAndNotTheKey) {
  using namespace hibernate_test;
  SimTcg2 &tpm = simfw::InstallTcg2();
  // The image is far larger than its header, so a measurement that took in more than the header
  // would show in the comparison below.
  const Image image = MakeImage(rng, key, 64 * 1024, true);
  WriteImage(image);
  ResumeFromNvram(key);
  ASSERT_EQ(tpm.events.size(), 1u);
  EXPECT_EQ(tpm.events[0].pcr, 9u);
  EXPECT_EQ(SimTcg2::Description(tpm.events[0]), "hibernation image header");
  // Exactly the first 512 bytes, taken from the copy as written to disk.
  EXPECT_EQ(tpm.events[0].hashed, simfw::Bytes(image.onDisk.begin(), image.onDisk.begin() + 512));
  EXPECT_FALSE(Contains(tpm.events[0].hashed, key));
}

}  // namespace
