// mkwipekey: the header and wipe-key file it makes are read back by the loader's own unlock,
// on the simulated disk: the header accepted, the file decrypted and parsed, the users found
// by name, and each passphrase (and nothing else) unwrapping the KEK the tool wrote.
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "firmware/text.h"
#include "tests/loader/macho_fixture.h"
#include "tests/unlock/unlock_fixture.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;
using machotest::ReadFile;
using machotest::RunTool;
using machotest::ScratchDir;
using machotest::ToolRun;

// Each test runs the mkwipekey program in a scratch folder and reads the identifiers it prints.
// Most then put its files on the simulated disk with Install, call LoadWipeKey, and unlock through
// the loader's functions, comparing the resulting state with the tool's printed identifiers and
// its KEK file. The order matters: users can be looked up only after the load, and volume keys
// unwrapped only after a user has unlocked the KEK. The loader's state is global, so TearDown
// discards it between tests. The last two tests judge the program alone, by its exit status and
// messages.
std::string MkWipeKey() { return std::string(DIDA_BINARY_DIR) + "/tools/mkwipekey"; }

// "key value" lines, and the user lines as "user NAME" -> ident.
std::map<std::string, std::string> Printed(const std::string &output) {
  // Lines are split at white space, so user names in these tests must not contain any. A key
  // printed twice keeps its last value.
  std::map<std::string, std::string> fields;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value, name;
    words >> key;
    if (key == "user") {
      // The identifier is the fourth word of a user line, so the third is read into value and then
      // overwritten. "user alice X IDENT" gives the key "user alice" with the value "IDENT".
      words >> name >> value >> value;
      key += " " + name;
    } else {
      words >> value;
    }
    fields[key] = value;
  }
  return fields;
}

class MkWipeKeyTest : public UnlockFixture {
 protected:
  void TearDown() override {
    UnlockStateDiscard();
    UnlockFixture::TearDown();
  }
  // The users text goes into the command line as it is, so callers put shell quotes around values
  // with spaces or special characters. The three output paths stay the same within a test, so
  // Install and the KEK comparisons know where to look.
  ToolRun Make(const std::string &users) {
    return RunTool(MkWipeKey() + " --header " + dir.File("header") + " --wipekey " + dir.File("wipekey") +
                   " --kek-out " + dir.File("kek") + " " + users);
  }
  // The tool's files where the loader looks: the header in the physical volume's last
  // block, the wipe-key file in the boot volume's cache folder.
  void Install() {
    const Bytes header = ReadFile(dir.File("header"));
    // ASSERT_EQ returns from the function it stands in, which is why Install is void. A header of
    // the wrong size is never written to the disk.
    ASSERT_EQ(header.size(), 512u);
    WriteHeader(header);
    volume->AddFile(kCachePath, ReadFile(dir.File("wipekey")));
  }
  // The resetUser is null for an ordinary login. With the recovery key it names the user whose
  // password is to be reset.
  static bool Unlocks(const PlistNode *user, const PlistNode *resetUser, const char *passphrase) {
    return UnlockWithPassphrase(user, resetUser, reinterpret_cast<const CHAR8 *>(passphrase)) == EFI_SUCCESS;
  }
  ScratchDir dir;
};

TEST_F(MkWipeKeyTest, PasswordsAndTheRecoveryKeyUnlockTheKekItWrote) {
  // The second line of the file must not become part of the password.
  machotest::WriteText(dir.File("bob.password"), "hunter2\nnot part of it\n");
  const ToolRun run = Make("--user 'alice:open sesame' --user-file bob:" + dir.File("bob.password") +
                           " --recovery-key ABCD-EFGH-JKMN-PQR5-TUVW-XYZ2");
  ASSERT_EQ(run.status, 0) << run.output;
  // Fragments are searched for rather than whole secrets, so that a partly printed one is found
  // too.
  for (const char *secret : {"sesame", "hunter2", "ABCD-EFGH"})
    EXPECT_EQ(run.output.find(secret), std::string::npos) << "a passphrase was printed: " << run.output;
  for (const char *file : {"header", "wipekey", "kek"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.File(file).c_str(), &st), 0) << file;
    // The mask keeps the nine permission bits. 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file << " holds key material";
  }
  auto printed = Printed(run.output);
  const Bytes kek = ReadFile(dir.File("kek"));
  ASSERT_EQ(kek.size(), 16u);
  Install();

  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  // This is a reference to the loader's state, so the checks below see the result of each later
  // unlock through it.
  const UnlockState &s = UnlockStateGet();
  // Alice, bob and the recovery key each count as one user.
  EXPECT_EQ(PlistArrayCount(s.cryptoUsers), 3u);
  ASSERT_NE(s.recoveryKeyUser, nullptr);
  // No --external-key was given, so there is no such user and an unlock by that way finds nothing.
  EXPECT_EQ(s.externalKeyUser, nullptr);
  EXPECT_EQ(UnlockWithExternalKey(), EFI_NOT_FOUND);

  // The tool was given "alice", so finding "Alice" shows that the lookup ignores case.
  const PlistNode *alice = FindCryptoUser(reinterpret_cast<const CHAR8 *>("Alice"));
  const PlistNode *bob = FindCryptoUser(reinterpret_cast<const CHAR8 *>("bob"));
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(alice, bob);
  // The wrong passphrases come first, while nothing is unlocked yet, so the check of s.unlocked
  // proves that a failed try leaves the state locked.
  EXPECT_FALSE(Unlocks(alice, nullptr, "hunter2")) << "bob's password is not alice's";
  EXPECT_FALSE(Unlocks(alice, nullptr, "open sesam"));
  EXPECT_FALSE(s.unlocked);

  ASSERT_TRUE(Unlocks(alice, nullptr, "open sesame"));
  EXPECT_EQ(StateKek(), kek);
  EXPECT_EQ(TextOf(s.kekIdent), printed["kek-ident"]);
  EXPECT_EQ(TextOf(s.unlockIdent), printed["user alice"]);
  // Uses the KEK that alice's unlock has just left in the state.
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  UINT8 uuid[16], volumeKey[16];
  // Volume keys are looked up by the 16 bytes of the identifier, so the printed text is parsed
  // first.
  ASSERT_TRUE(ParseUuidString(reinterpret_cast<const CHAR8 *>(printed["volume-ident"].c_str()), uuid));
  EXPECT_TRUE(FindVolumeKey(uuid, volumeKey, sizeof volumeKey));

  // Two users take part here: the recovery key's identifier becomes unlockIdent, and bob's, as the
  // user to reset, becomes resetIdent.
  ASSERT_TRUE(Unlocks(s.recoveryKeyUser, bob, "ABCD-EFGH-JKMN-PQR5-TUVW-XYZ2"));
  EXPECT_EQ(StateKek(), kek);
  EXPECT_EQ(TextOf(s.unlockIdent), printed["recovery-ident"]);
  EXPECT_EQ(TextOf(s.resetIdent), printed["user bob"]);

  // Bob's password came from the first line of its file.
  ASSERT_TRUE(Unlocks(bob, nullptr, "hunter2"));
  EXPECT_EQ(TextOf(s.unlockIdent), printed["user bob"]);
  EXPECT_EQ(StateKek(), kek);
}

// The loader's reader decodes no entities: a name with a character XML escapes must still
// be found by what the user types.
TEST_F(MkWipeKeyTest, NamesWithXmlSpecialCharactersCanLogIn) {
  const struct {
    const char *name, *passphrase;
  } users[] = {{"alice", "pw-alice"}, {"r&d", "pw-rd"}, {"<root>", "pw-root"}, {"x>y", "pw-xy"}};
  std::string arguments;
  // The single quotes keep the shell from acting on &, < and > in the names.
  for (const auto &u : users) arguments += std::string(" --user '") + u.name + ":" + u.passphrase + "'";
  const ToolRun run = Make(arguments);
  ASSERT_EQ(run.status, 0) << run.output;
  auto printed = Printed(run.output);
  Install();
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  const UnlockState &s = UnlockStateGet();
  // All users unlock in turn from one load. The identifier changes with each user, while the KEK
  // stays the same.
  for (const auto &u : users) {
    SCOPED_TRACE(u.name);
    const PlistNode *user = FindCryptoUser(reinterpret_cast<const CHAR8 *>(u.name));
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(Unlocks(user, nullptr, u.passphrase));
    EXPECT_EQ(TextOf(s.unlockIdent), printed[std::string("user ") + u.name]);
    EXPECT_EQ(StateKek(), ReadFile(dir.File("kek")));
  }
  // Had the tool written the escaped form, the loader would have kept it as the name, and this
  // lookup would find a user.
  EXPECT_EQ(FindCryptoUser(reinterpret_cast<const CHAR8 *>("r&amp;d")), nullptr) << "no entity text is stored";
}

TEST_F(MkWipeKeyTest, TheExternalKeyUserNeedsNoPassphrase) {
  // The external-key user alone is enough to meet the tool's demand for at least one user.
  const ToolRun run = Make("--external-key --iterations 5");
  ASSERT_EQ(run.status, 0) << run.output;
  Install();
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  EXPECT_EQ(UnlockStateGet().recoveryKeyUser, nullptr);
  ASSERT_EQ(UnlockWithExternalKey(), EFI_SUCCESS);
  EXPECT_EQ(StateKek(), ReadFile(dir.File("kek")));
}

// A hibernation image is encrypted with a key made from the volume key, so a scenario can
// fix the volume key and its identifier; the loader's unwrap must find exactly those.
TEST_F(MkWipeKeyTest, AGivenVolumeKeyIsTheOneTheLoaderUnwraps) {
  const ToolRun run = Make(
      "--user 'alice:open sesame' --volume-key 0F1E2D3C4B5A69788796A5B4C3D2E1F0"
      " --volume-ident 6a3b2c1d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  ASSERT_EQ(run.status, 0) << run.output;
  // The identifier is printed in the lower case it was given in.
  EXPECT_EQ(Printed(run.output)["volume-ident"], "6a3b2c1d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  Install();
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  const PlistNode *alice = FindCryptoUser(reinterpret_cast<const CHAR8 *>("alice"));
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(Unlocks(alice, nullptr, "open sesame"));
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  // The bytes stand in the order of the text, 6a3b2c1d becoming 6A 3B 2C 1D, not with the first
  // fields swapped as in an EFI_GUID in memory.
  const UINT8 uuid[16] = {0x6A, 0x3B, 0x2C, 0x1D, 0x4E, 0x5F, 0x4A, 0x6B,
                          0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D};
  UINT8 volumeKey[16] = {};
  ASSERT_TRUE(FindVolumeKey(uuid, volumeKey, sizeof volumeKey));
  EXPECT_EQ(Bytes(volumeKey, volumeKey + 16),
            (Bytes{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}));
}

// --check tries one secret with the loader's own unlock: the right ones unlock the volume's
// key, the wrong ones and unknown users exit 3, and files the loader would refuse exit 1.
TEST_F(MkWipeKeyTest, CheckTriesASecretAgainstTheVolume) {
  machotest::WriteText(dir.File("bob.password"), "hunter2\n");
  const ToolRun made = Make("--user 'alice:open sesame' --user-file bob:" + dir.File("bob.password") +
                            " --recovery-key ABCD-EFGH-JKMN-PQR5-TUVW-XYZ2");
  ASSERT_EQ(made.status, 0) << made.output;
  auto printed = Printed(made.output);
  const std::string files = " --header " + dir.File("header") + " --wipekey " + dir.File("wipekey");
  struct Case {
    std::string who;
    int status;
    const char *message;
  };
  // Bob is tried with alice's password to show that a secret counts only for its own user. The
  // wrong recovery key differs in its last character alone.
  const Case cases[] = {
      {"--user 'alice:open sesame'", 0, "unlocked by user alice"},
      {"--user-file bob:" + dir.File("bob.password"), 0, "unlocked by user bob"},
      {"--recovery-key ABCD-EFGH-JKMN-PQR5-TUVW-XYZ2", 0, "unlocked by the recovery key"},
      {"--user 'alice:open sesam'", 3, "the passphrase does not unlock user alice"},
      {"--user bob:'open sesame'", 3, "the passphrase does not unlock user bob"},
      {"--user carol:x", 3, "the volume has no user carol"},
      {"--recovery-key ABCD-EFGH-JKMN-PQR5-TUVW-XYZ3", 3, "does not unlock the recovery key"},
      {"--external-key", 3, "no external-key user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    const ToolRun run = RunTool(MkWipeKey() + " --check" + files + " " + c.who);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(machotest::Contains(run.output, c.message)) << run.output;
    if (c.status == 0) {
      // The identifier must equal the one printed when the volume was made, and the line end in
      // the pattern rules out a longer value that merely starts with it.
      EXPECT_TRUE(machotest::Contains(run.output, "kek-ident " + printed["kek-ident"] + "\n")) << run.output;
      EXPECT_TRUE(machotest::Contains(run.output, "volume-keys 1 of 1\n")) << run.output;
    }
  }

  // A header whose key is not the one the file was encrypted with, and one that is no header.
  const ToolRun other = RunTool(MkWipeKey() + " --header " + dir.File("other-header") + " --wipekey " +
                                dir.File("other-wipekey") + " --user a:b");
  ASSERT_EQ(other.status, 0) << other.output;
  Bytes broken = ReadFile(dir.File("header"));
  // XOR with 0xFF flips every bit, so the byte changes whatever its value was.
  broken[10] ^= 0xFF;  // the block type
  machotest::WriteFile(dir.File("broken-header"), broken);
  const struct {
    std::string arguments;
    const char *message;
  } refused[] = {
      {" --header " + dir.File("other-header") + " --wipekey " + dir.File("wipekey"), "does not decrypt"},
      {" --header " + dir.File("broken-header") + " --wipekey " + dir.File("wipekey"), "not a volume header"},
      {" --header " + dir.File("header") + " --wipekey " + dir.File("bob.password"), "does not decrypt"},
  };
  for (const auto &r : refused) {
    // Alice's passphrase is the right one, so the refusal can come only from the files, and the
    // status is 1 rather than 3.
    const ToolRun run = RunTool(MkWipeKey() + " --check" + r.arguments + " --user 'alice:open sesame'");
    EXPECT_EQ(run.status, 1) << r.arguments << run.output;
    EXPECT_TRUE(machotest::Contains(run.output, r.message)) << run.output;
  }
}

TEST_F(MkWipeKeyTest, RefusesWhatCannotMakeAUsableVolume) {
  // Several cases miss by one detail. The first volume key has 30 digits, and the second has 32
  // characters but ends in G, which is no hexadecimal digit. The first identifier is one digit
  // short, and the second has a plus sign where a hyphen belongs.
  const struct {
    const char *arguments, *message;
  } cases[] = {
      {"", "at least one user"},
      {"--user alice", "NAME:PASSWORD"},
      {"--user :secret", "NAME:PASSWORD"},
      {"--user alice:", "NAME:PASSWORD"},
      {"--recovery-key ABC1", "cannot hold"},
      {"--recovery-key lmno", "cannot hold"},
      {"--recovery-key ABCS", "cannot hold"},
      {"--user a:b --iterations 0", "--iterations"},
      {"--user a:b --iterations -3", "--iterations"},
      {"--user a:b --frobnicate", "unknown option"},
      {"--user-file a:/nonexistent/password", "cannot read"},
      {"--user a:b --volume-key 0F1E2D3C4B5A69788796A5B4C3D2E1", "32 hexadecimal digits"},
      {"--user a:b --volume-key 0F1E2D3C4B5A69788796A5B4C3D2E1FG", "32 hexadecimal digits"},
      {"--user a:b --volume-ident 6A3B2C1D-4E5F-4A6B-8C7D-9E0F1A2B3C4", "must be a UUID"},
      {"--user a:b --volume-ident 6A3B2C1D-4E5F-4A6B-8C7D+9E0F1A2B3C4D", "must be a UUID"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = Make(c.arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    struct stat st {};
    // Make passes the header path in every case, so stat must fail here. A header that exists
    // would mean the tool wrote output before it had checked its arguments.
    EXPECT_NE(stat(dir.File("header").c_str(), &st), 0) << "no file is written for a refused volume";
  }
}

}  // namespace
