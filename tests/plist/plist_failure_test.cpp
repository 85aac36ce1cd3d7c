// Untrusted text: deep nesting, long chains, huge elements and memory running out.
#include "tests/plist/plist_support.h"

namespace {

class PlistFailureTest : public PlistTest {};

// dicts nested inside one another through a key each, the innermost holding "leaf".
std::string NestedDicts(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "<dict><key>k</key>";
  text += "<string>leaf</string>";
  for (size_t i = 0; i < count; ++i) text += "</dict>";
  return text;
}

TEST_F(PlistFailureTest, NestingIsBoundedAtTheLimit) {
  // Each dict level takes two steps of nesting: the dict's members and the key's value.
  const size_t deepest = kPlistMaxNesting / 2;
  ParsedList ok = ParsePlistText(NestedDicts(deepest));
  ASSERT_EQ(ok.status, EFI_SUCCESS);
  const PlistNode *node = ok.root;
  for (size_t i = 1; i < deepest; ++i) node = PlistDictLookup(node, "k");
  EXPECT_STREQ(PlistGetString(node, "k", nullptr), "leaf");
  PlistFree(ok.root);

  ParsedList tooDeep = ParsePlistText(NestedDicts(deepest + 1));
  EXPECT_EQ(tooDeep.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(tooDeep.root, nullptr);
  ExpectNothingHeld();
}

TEST_F(PlistFailureTest, EndlessChainsFailWithoutExhaustingTheStack) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"arrays", "<dict><key>a</key>" +
                     [] {
                       std::string s;
                       for (int i = 0; i < 200000; ++i) s += "<array>";
                       return s;
                     }()},
      {"keys whose values are keys", "<dict>" +
                                         [] {
                                           std::string s;
                                           for (int i = 0; i < 200000; ++i) s += "<key>k</key>";
                                           return s + "<true/></dict>";
                                         }()},
      {"dicts, closed", NestedDicts(100000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ParsedList parsed = ParsePlistText(c.text);
    EXPECT_EQ(parsed.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(parsed.root, nullptr);
    ExpectNothingHeld(c.name);
  }
}

TEST_F(PlistFailureTest, HugeDataDecodesWholeOrFailsCleanly) {
  // 8 MiB of Base64 in lines, as writers wrap it.
  std::string base64;
  for (size_t i = 0; i < (8u << 20) / 4; ++i) {
    base64 += "AQID";
    if (i % 19 == 18) base64 += "\n\t";
  }
  const std::string text = "<dict><key>blob</key><data>" + base64 + "</data></dict>";
  ParsedList parsed = ParsePlistText(text);
  ASSERT_EQ(parsed.status, EFI_SUCCESS);
  const PlistNode *blob = PlistDictLookup(parsed.root, "blob");
  ASSERT_EQ(blob->dataLength, (8u << 20) / 4 * 3);
  for (UINT32 i = 0; i < blob->dataLength; i += 300007) EXPECT_EQ(blob->data[i], i % 3 + 1) << i;
  PlistFree(parsed.root);

  // Memory running out for the key's text or for the 6 MiB buffer fails the parse whole.
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    simfw::FailAllocationsAfter(n);
    ParsedList failed = ParsePlistText(text);
    simfw::FailAllocationsAfter(-1);
    EXPECT_EQ(failed.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(failed.root, nullptr);
    ExpectNothingHeld();
  }
}

constexpr const char *kRichList =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
    "<key>Kernel Flags</key><string>-v rd=disk0s2</string><key>Timeout</key><integer>5</integer>"
    "<key>Blob</key><data>AAECAwQFBgcICQ==</data><key>When</key><date>2026-12-20T12:00:00Z</date>"
    "<key>Root Match</key><dict><key>Class</key><string>Storage</string><key>List</key>"
    "<array><string>a</string><string>Storage</string><dict/><array><integer>1</integer><data>QUJD</data></array>"
    "</array></dict><key>Flag</key><true/><key>Off</key><false/><key>Empty</key><string></string></dict></plist>";

// Every allocation of the parse in turn fails: the parse then fails whole, with no
// root and nothing held, or succeeds with the full tree.
TEST_F(PlistFailureTest, AllocationFailureAnywhereLeavesNoPartialRoot) {
  ParsedList full = ParsePlistText(kRichList);
  ASSERT_EQ(full.status, EFI_SUCCESS);
  const std::string expected = PlistDump(full.root);
  PlistFree(full.root);
  int failures = 0;
  bool completed = false;
  for (int n = 0; n < 200 && !completed; ++n) {
    SCOPED_TRACE(n);
    simfw::FailAllocationsAfter(n);
    ParsedList parsed = ParsePlistText(kRichList);
    simfw::FailAllocationsAfter(-1);
    if (parsed.status == EFI_SUCCESS) {
      EXPECT_EQ(PlistDump(parsed.root), expected);
      PlistFree(parsed.root);
      completed = true;
    } else {
      EXPECT_EQ(parsed.status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(parsed.root, nullptr);
      ++failures;
    }
    ExpectNothingHeld();
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 10);
}

TEST_F(PlistFailureTest, NoNodeBlockMeansNoTree) {
  simfw::Reset();  // a pool without its block
  simfw::FailAllocationsAfter(0);
  ParsedList parsed = ParsePlistText("<dict><key>a</key><true/></dict>");
  simfw::FailAllocationsAfter(-1);
  EXPECT_EQ(parsed.status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(parsed.root, nullptr);
  EXPECT_EQ(PlistGetPoolStats().nodeBlocks, 0u);
  EXPECT_EQ(PlistGetPoolStats().internedTexts, 0u);
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

}  // namespace
