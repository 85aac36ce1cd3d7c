// Which user a typed login name selects: string names match a case-insensitive beginning,
// data names match a typed name that begins with them.
#include "tests/unlock/unlock_fixture.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

class CryptoUserLookup : public SimTest {
 protected:
  void TearDown() override { UnlockStateDiscard(); }
  // Adopts plist as the decrypted wipe-key file.
  static void Adopt(const Plist &plist) {
    std::string text = plist.Document();
    ASSERT_EQ(WipeKeyAdopt(text.data()), EFI_SUCCESS);
  }
  static Plist User(const std::string &ident, Plist names) {
    Plist user;
    user.Set("UserType", Plist::Int(kOrdinaryUser)).Set("UserIdent", Plist::Str(ident)).Set("UserNamesData", names);
    return user;
  }
  static Plist Root(std::vector<Plist> users) {
    Plist volumeKey;
    volumeKey.Set("VolumeKeyIdent", Plist::Str(kVolumeIdent));
    Plist root;
    root.Set("CryptoUsers", Plist::Arr(std::move(users))).Set("WrappedVolumeKeys", Plist::Arr({volumeKey}));
    return root;
  }
  static std::string Found(const std::string &typed) {
    const PlistNode *user = FindCryptoUser(typed.c_str());
    if (!user) return "<none>";
    const PlistNode *ident = PlistDictLookup(user, "UserIdent");
    return ident && ident->text ? ident->text : "<no ident>";
  }
};

TEST_F(CryptoUserLookup, TypedNamesAgainstStringAndDataNames) {
  Plist noNames;
  noNames.Set("UserIdent", Plist::Str("no-names"));
  Adopt(Root({
      Plist::Str("not a user"),
      noNames,
      User("alice", Plist::Str("Alice")),
      User("bob", Plist::Arr({Plist::Int(5), Plist::Str("Robert"), Plist::Dat(B("bob")),
                              Plist::Dat(Bytes{'c', 'a', 'r', 'o', 'l', 0, 'x'})})),
      User("dave", Plist::Str("Dave Jones")),
      User("alice-too", Plist::Str("Alice")),
  }));
  const struct {
    std::string typed, user;
  } cases[] = {
      {"Alice", "alice"},   {"aLICE", "alice"},        {"A", "alice"},  // one character that begins the name
      {"", "alice"},                                                    // the first user with a string name
      {"Alice ", "alice"},  // the stored name ends where the typed one goes on with a space
      {"Alicex", "<none>"}, {"Alice Jones", "alice"},  {"bob", "bob"},
      {"BOBBY", "bob"},                            // begins with the element's bytes
      {"bo", "<none>"},     {"Robert", "<none>"},  // strings in the array are not names
      {"carol", "bob"},                            // the element goes on with a zero byte
      {"Carol x", "bob"},   {"carolx", "<none>"},      {"dave", "dave"},
      {"Dave J", "dave"},   {"Dave Jones Jr", "dave"}, {"Dave Jonesy", "<none>"},
      {"@lice", "<none>"},  // '@' and 'A' differ in more than bit 0x20
      {"eve", "<none>"},
  };
  for (const auto &c : cases) EXPECT_EQ(Found(c.typed), c.user) << "typed \"" << c.typed << "\"";
}

TEST_F(CryptoUserLookup, NoWipeKeyFileNoUsers) {
  EXPECT_EQ(FindCryptoUser("Alice"), nullptr);
  EXPECT_EQ(FindCryptoUser(""), nullptr);
}

TEST_F(CryptoUserLookup, UsersAfterAnEntryThatStopsTheClassificationAreStillFound) {
  // The special users are looked for only up to the first entry that is not a user; login
  // names are looked for in every entry.
  Adopt(Root({User("alice", Plist::Str("Alice")), Plist::Str("stop"), User("zed", Plist::Str("Zed"))}));
  EXPECT_EQ(Found("zed"), "zed");
}

}  // namespace
