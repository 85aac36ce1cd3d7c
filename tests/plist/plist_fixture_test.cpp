// Property lists written by Python's plistlib (tests/plist/make_fixtures.py, run by the
// build) parse to the values the script recorded for them.
#include <fstream>
#include <map>
#include <sstream>

#include "firmware/file.h"
#include "firmware/memory.h"
#include "plist/options.h"
#include "tests/plist/plist_support.h"

namespace {

// Reads in binary mode so that bytes and line ends arrive unchanged. A file that can't be opened
// gives an empty string, not an error, so the tests check for empty text themselves.
std::string ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// expected.txt: blocks of "== NAME" followed by the dump (or "!invalid").
std::map<std::string, std::string> ReadExpected() {
  std::map<std::string, std::string> blocks;
  std::istringstream in(ReadHostFile(std::string(PLIST_FIXTURE_DIR) + "/expected.txt"));
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      name = line.substr(3);
      // Creates the entry even when no dump line follows, so a bare header still puts its fixture
      // among those that are checked.
      blocks[name];
    } else if (!name.empty()) {
      // getline drops the line end, so it is put back to match PlistDump, which ends each node
      // with one. An invalid fixture is therefore stored as "!invalid\n". Lines before the first
      // header are ignored.
      blocks[name] += line + "\n";
    }
  }
  return blocks;
}

std::string Fixture(const std::string &name) { return ReadHostFile(std::string(PLIST_FIXTURE_DIR) + "/" + name); }

class PlistFixtureTest : public PlistTest {
 protected:
  // The configuration has to be freed before the check, which counts its nodes and texts. Clearing
  // the pointer keeps the next test from using or freeing a released tree.
  void TearDown() override {
    PlistFree(ConfigDictionary);
    ConfigDictionary = nullptr;
    ExpectNothingHeld();
  }
};

TEST_F(PlistFixtureTest, PlistlibFilesParseToTheirRecordedValues) {
  const auto expected = ReadExpected();
  // With an empty map the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(expected.empty()) << "no fixtures in " << PLIST_FIXTURE_DIR;
  for (const auto &[name, dump] : expected) {
    SCOPED_TRACE(name);
    const std::string text = Fixture(name);
    ASSERT_FALSE(text.empty());
    ParsedList parsed = ParsePlistText(text);
    if (dump == "!invalid\n") {
      EXPECT_EQ(parsed.status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(parsed.root, nullptr);
    } else {
      ASSERT_EQ(parsed.status, EFI_SUCCESS);
      EXPECT_EQ(PlistDump(parsed.root), dump);
    }
    // The root is null for an invalid fixture, so this also covers failed parses. Checking after
    // each file ties a leak to the file that caused it.
    PlistFree(parsed.root);
    ExpectNothingHeld(name.c_str());
  }
}

// The configuration file read from the boot volume as the boot reads it.
TEST_F(PlistFixtureTest, ConfigurationFromTheBootVolume) {
  const std::string text = Fixture("config.plist");
  auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  volume.AddFile("\\System\\Library\\CoreServices\\com.dadoz.Boot.plist", simfw::Bytes(text.begin(), text.end()));
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  ASSERT_EQ(simfw::SystemTable()->BootServices->HandleProtocol(volume.handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                               reinterpret_cast<void **>(&fs)),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = nullptr;
  ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  // From here on the file code reads from this root, which stays open until the end of the test.
  FileSetBootVolume({root, nullptr});

  void *buffer = nullptr;
  UINTN size = 0;
  // The path has no leading backslash although the file was added with one; both must lead to the
  // same file.
  ASSERT_EQ(ReadWholeFile(nullptr, "System\\Library\\CoreServices\\com.dadoz.Boot.plist", &buffer, &size, true),
            EFI_SUCCESS);
  EXPECT_EQ(size, text.size());
  // With no place given for the root, the tree goes to ConfigDictionary, where the lookups below
  // find it.
  ASSERT_EQ(PlistParse(static_cast<CHAR8 *>(buffer), nullptr), EFI_SUCCESS);
  // The nodes hold their own texts, so the buffer can go before the first lookup.
  PoolFree(buffer);

  UINTN length = 0;
  const CHAR8 *flags = PlistGetString(nullptr, "Kernel Flags", &length);
  ASSERT_NE(flags, nullptr);
  const CHAR8 *msg = FindCommandLineOption(flags, "msg", &length);
  ASSERT_NE(msg, nullptr);
  // An option's value is a stretch inside a longer line, so it is built from pointer and length.
  // This one contains a blank, which must not cut it short.
  EXPECT_EQ(std::string(msg, length), "two words");
  const CHAR8 *rd = FindCommandLineOption(flags, "rd", &length);
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(std::string(rd, length), "disk0s2");
  // The command line given here is just "-v", so the UUID can come only from the parsed
  // configuration.
  const CHAR8 *uuid = GetOptionValue("-v", "Root UUID", &length, true);
  EXPECT_EQ(std::string(uuid, length), "5A2B9C14-0E3D-4F6A-8B7C-1D2E3F405162");
  INT64 timeout = 0;
  EXPECT_EQ(PlistGetInteger("Timeout", &timeout), EFI_SUCCESS);
  EXPECT_EQ(timeout, 5);
  // The returned text belongs to the caller and goes back through PoolFree.
  CHAR8 *match = PlistValueToXml("Root Match", &length);
  ASSERT_NE(match, nullptr);
  EXPECT_STREQ(match,
               "<dict><key>Match Class</key><string>BlockStorage</string><key>Properties</key><dict>"
               "<key>Volume UUID</key><string>5A2B9C14-0E3D-4F6A-8B7C-1D2E3F405162</string>"
               "<key>Whole</key><false/></dict></dict>");
  PoolFree(match);
  // The boot volume is unset before its root is closed, so the file code keeps no closed handle.
  // After that, a count of zero shows that ReadWholeFile closed the file it had opened.
  FileSetBootVolume({});
  root->Close(root);
  EXPECT_EQ(volume.openFiles, 0);
}

TEST_F(PlistFixtureTest, ExtensionInfoFilesAnswerTheSelectionQuestions) {
  // A null entry means that the file lacks the key; an empty list means no OSBundleLibraries, or
  // one without members.
  const struct {
    const char *file;
    const char *required;
    const char *executable;
    std::vector<std::string> libraries;
  } cases[] = {
      {"storage.Info.plist", "Root", "Storage", {"com.dadoz.kpi.bsd", "com.dadoz.kpi.libkern"}},
      {"console.Info.plist", "Console", "Console", {}},
      {"safe.Info.plist", "Safe Boot", "SafeOnly", {}},
      {"library.Info.plist", nullptr, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ParsedList parsed = ParsePlistText(Fixture(c.file));
    ASSERT_EQ(parsed.status, EFI_SUCCESS);
    const CHAR8 *required = PlistGetString(parsed.root, "OSBundleRequired", nullptr);
    const CHAR8 *executable = PlistGetString(parsed.root, "CFBundleExecutable", nullptr);
    EXPECT_EQ(required ? std::string(required) : "<none>", c.required ? c.required : "<none>");
    EXPECT_EQ(executable ? std::string(executable) : "<none>", c.executable ? c.executable : "<none>");
    std::vector<std::string> libraries;
    // The children of a dictionary are its key nodes in file order, so this gathers the names and
    // leaves their values aside.
    if (const PlistNode *dict = PlistDictLookup(parsed.root, "OSBundleLibraries"))
      for (const PlistNode *m = dict->child; m; m = m->next) libraries.push_back(m->text);
    EXPECT_EQ(libraries, c.libraries);
    const PlistNode *personalities = PlistDictLookup(parsed.root, "Personalities");
    ASSERT_NE(personalities, nullptr);
    // The first child is a key and that key's child is its value, so this looks for "Ports" in the
    // first personality, whatever its name.
    const PlistNode *ports = PlistDictLookup(personalities->child->child, "Ports");
    // Asserted before element 3 is read, as that is the last of the four.
    ASSERT_EQ(PlistArrayCount(ports), 4u);
    EXPECT_EQ(PlistNodeInteger(PlistArrayElement(ports, 3)), 3);
    PlistFree(parsed.root);
  }
}

}  // namespace
