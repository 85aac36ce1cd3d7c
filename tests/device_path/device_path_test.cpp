/*
 * Checks the device path helpers on byte strings built node by node, with the expected answers
 * written out by hand. Cases lists the paths, and one test sends each through the helpers that
 * read, copy and rewrite it; Text and SiblingText turn the results into strings and free them, so
 * a leak check can follow. The remaining tests cover names in UTF-8, joining of paths, adding a
 * file node, and failing allocations. A null result becomes an empty optional, which keeps it
 * apart from an empty text.
 */
#include <cstring>
#include <optional>

#include "firmware/device_path.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;
using simfw::DevicePathBuilder;
using namespace std::string_literals;

constexpr const char *kSiblingName = "com.dadoz.Boot.plist";
const uint8_t kGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Low byte first, as device paths store UTF-16. No NUL is added, so a case decides itself where
// NULs stand.
Bytes Units(const std::u16string &text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The 38 bytes that follow a hard-drive node's four-byte header, 42 in all. Number, signature,
// format and signature type are set; the partition's start and size stay 0.
Bytes HardDriveData(uint32_t number, uint8_t format, uint8_t signatureType) {
  Bytes d(38, 0);
  std::memcpy(&d[0], &number, 4);
  std::memcpy(&d[20], kGuid, 16);
  d[36] = format;
  d[37] = signatureType;
  return d;
}

struct PathCase {
  const char *name;
  Bytes path;
  size_t nodes;
  size_t size;       // bytes the walk covers, end node included
  bool hasFileNode;  // DevicePathFindNode(4, 4), type masked
  bool network;
  // -1 when no hard-drive node has both the GPT format and a GPT signature.
  int gpt;
  // whole joins the text of a run of file nodes; last is the name in the run's final node, after
  // its last slash if it has one. nullopt stands for a null result.
  std::optional<std::string> whole, last;   // DevicePathToFileText
  // keep puts the new name after the folder of the final file node, append puts it straight behind
  // the old name.
  std::optional<std::string> keep, append;  // the whole text of MakeSiblingFilePath's result
  size_t siblingNodes;
};

std::vector<PathCase> Cases() {
  const std::u16string bootFile = u"\\System\\Library\\CoreServices\\dida.zur";
  std::vector<PathCase> cases;
  cases.push_back({"the end node alone", DevicePathBuilder().End(), 0, 4, false, false, -1, {}, {}, {}, {}, 0});
  // The file text has 37 units and a NUL: 6 + 42 + (4 + 76) + 4 = 132 bytes.
  cases.push_back({"the loader on a GPT partition",
                   DevicePathBuilder().Pci(0, 0x1F).HardDrive(2, 409640, 1000, kGuid).File(bootFile).End(), 3,
                   6 + 42 + 4 + 2 * 38 + 4, true, false, 2, "\\System\\Library\\CoreServices\\dida.zur", "dida.zur",
                   "\\System\\Library\\CoreServices\\com.dadoz.Boot.plist",
                   "\\System\\Library\\CoreServices\\dida.zurcom.dadoz.Boot.plist", 3});
  // Nodes are joined with no separator between them. The final node has no folder, so keep
  // replaces all of its text and leaves the first node alone.
  cases.push_back({"the folder and the name in two file nodes",
                   DevicePathBuilder().File(u"\\System\\Library\\CoreServices").File(u"dida.zur").End(), 2,
                   4 + 2 * 29 + 4 + 2 * 9 + 4, true, false, -1, "\\System\\Library\\CoreServicesdida.zur", "dida.zur",
                   "\\System\\Library\\CoreServicescom.dadoz.Boot.plist",
                   "\\System\\Library\\CoreServicesdida.zurcom.dadoz.Boot.plist", 2});
  // Slashes come out as backslashes, and the folder is found although the path has no backslash of
  // its own.
  cases.push_back({"forward slashes", DevicePathBuilder().File(u"/EFI/BOOT/BOOTIA32.EFI").End(), 1, 4 + 2 * 23 + 4,
                   true, false, -1, "\\EFI\\BOOT\\BOOTIA32.EFI", "BOOTIA32.EFI", "\\EFI\\BOOT\\com.dadoz.Boot.plist",
                   "\\EFI\\BOOT\\BOOTIA32.EFIcom.dadoz.Boot.plist", 1});
  cases.push_back({"a name without a folder", DevicePathBuilder().File(u"dida.zur").End(), 1, 4 + 18 + 4, true, false,
                   -1, "dida.zur", "dida.zur", "com.dadoz.Boot.plist", "dida.zurcom.dadoz.Boot.plist", 1});
  // The sibling ends at the file node: the vendor node behind it is counted in the source but
  // dropped from the result, hence 2 and 1.
  cases.push_back({"nodes after the file node",
                   DevicePathBuilder().File(u"\\a\\b").Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Bytes(20, 7)).End(), 2,
                   4 + 10 + 24 + 4, true, false, -1, "\\a\\b", "b", "\\a\\com.dadoz.Boot.plist",
                   "\\a\\bcom.dadoz.Boot.plist", 1});
  cases.push_back({"a network boot path",
                   DevicePathBuilder().Pci(0, 3).Mac(kMac).Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(23, 0)).End(),
                   3,
                   6 + 37 + 27 + 4,
                   false,
                   true,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  cases.push_back({"an MBR partition",
                   DevicePathBuilder().Pci(0, 0x1F).Node(4, 1, HardDriveData(1, 1, 1)).End(),
                   2,
                   6 + 42 + 4,
                   false,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  // One matching field is not enough: format 2 with signature type 1 still gives -1, not 3.
  cases.push_back({"a GPT format with an MBR signature",
                   DevicePathBuilder().Node(4, 1, HardDriveData(3, 2, 1)).End(),
                   1,
                   42 + 4,
                   false,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  // The MBR node with number 1 is passed over, 5 is taken and 6 is ignored.
  cases.push_back({"the first GPT hard-drive node counts",
                   DevicePathBuilder()
                       .Node(4, 1, HardDriveData(1, 1, 1))
                       .Node(4, 1, HardDriveData(5, 2, 2))
                       .Node(4, 1, HardDriveData(6, 2, 2))
                       .End(),
                   3,
                   3 * 42 + 4,
                   false,
                   false,
                   5,
                   {},
                   {},
                   {},
                   {},
                   0});
  // Read as a full record, the short node's format bytes would fall in the next node (all 2s).
  cases.push_back({"a hard-drive node too short for its record",
                   DevicePathBuilder().Node(4, 1, {7, 0, 0, 0, 0, 0}).Node(1, 0x55, Bytes(40, 2)).End(),
                   2,
                   10 + 44 + 4,
                   false,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  // Seven units are stored and four are text. The new name follows the text directly, so the spare
  // NULs do not end up in front of it.
  cases.push_back({"NULs after a lone node's text", DevicePathBuilder().Node(4, 4, Units(u"\\abc\0\0\0"s)).End(), 1,
                   4 + 14 + 4, true, false, -1, "\\abc", "abc", "\\com.dadoz.Boot.plist", "\\abccom.dadoz.Boot.plist",
                   1});
  // Text behind a NUL in the first node is skipped, yet the next node still adds its own: \x and y
  // give \xy.
  cases.push_back({"each node of a run up to its first NUL",
                   DevicePathBuilder().Node(4, 4, Units(u"\\x\0junk\0"s)).File(u"y").End(), 2, 4 + 16 + 4 + 4 + 4, true,
                   false, -1, "\\xy", "y", "\\xcom.dadoz.Boot.plist", "\\xycom.dadoz.Boot.plist", 2});
  // DevicePathFindNode masks the type and finds this node, while the text and sibling helpers do
  // not take it for a file node and give null.
  cases.push_back({"a file node with the type's high bit set",
                   DevicePathBuilder().Node(0x84, 4, Units(u"\\hidden\0"s)).End(),
                   1,
                   4 + 16 + 4,
                   true,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  // The first node is 7 bytes long, so the file node starts at offset 7 and its text at 11.
  // Reading the units as aligned 16-bit values would be wrong here.
  cases.push_back({"a file node at an odd address",
                   DevicePathBuilder().Node(1, 0x7E, {1, 2, 3}).File(u"\\odd\\n.efi").End(), 2, 7 + 4 + 22 + 4, true,
                   false, -1, "\\odd\\n.efi", "n.efi", "\\odd\\com.dadoz.Boot.plist",
                   "\\odd\\n.eficom.dadoz.Boot.plist", 2});
  // Sizes count UTF-16 units, the expected texts are UTF-8: U+00E8 is one unit and two bytes,
  // U+20AC one unit and three bytes.
  cases.push_back({"names beyond ASCII", DevicePathBuilder().File(u"\\Syst\u00e8me\\\u20ac.efi").End(), 1,
                   4 + 2 * 15 + 4, true, false, -1, "\\Syst\xc3\xa8me\\\xe2\x82\xac.efi", "\xe2\x82\xac.efi",
                   "\\Syst\xc3\xa8me\\com.dadoz.Boot.plist", "\\Syst\xc3\xa8me\\\xe2\x82\xac.eficom.dadoz.Boot.plist",
                   1});
  // Type 0x7F alone does not stop the walk; the subtype must be 0xFF. With 0x01 the node counts
  // like any other.
  cases.push_back({"an end-of-instance node does not end the path",
                   DevicePathBuilder().Pci(0, 1).Node(0x7F, 0x01, {}).Pci(0, 2).End(),
                   3,
                   6 + 4 + 6 + 4,
                   false,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  cases.push_back({"a zero-length node ends the walk",
                   [] {
                     // The short header at offset 6 says type 4, subtype 4, yet it is taken as the
                     // end and not as a file node; its four bytes count as the end node's.
                     Bytes b = DevicePathBuilder().Pci(0, 1).bytes;
                     b.insert(b.end(), {4, 4, 0, 0});
                     Bytes rest = DevicePathBuilder().File(u"\\unseen").End();
                     b.insert(b.end(), rest.begin(), rest.end());
                     return b;
                   }(),
                   1,
                   6 + 4,
                   false,
                   false,
                   -1,
                   {},
                   {},
                   {},
                   {},
                   0});
  return cases;
}

// Takes over the text and frees it, so the pointer must not be used afterwards.
std::optional<std::string> Text(CHAR8 *text) {
  if (!text) return std::nullopt;
  std::string out(text);
  PoolFree(text);
  return out;
}

// The whole file text of a new path (freed), after checking it is well formed.
std::optional<std::string> SiblingText(EFI_DEVICE_PATH_PROTOCOL *sibling, size_t expectedNodes) {
  // Returns before the count is compared, so a null shows up only in the caller's comparison with
  // the expected text.
  if (!sibling) return std::nullopt;
  EXPECT_EQ(DevicePathNodeCount(sibling), expectedNodes);
  const UINT8 *end = reinterpret_cast<const UINT8 *>(sibling) + DevicePathSize(sibling) - 4;
  EXPECT_EQ(Bytes(end, end + 4), Bytes({0x7F, 0xFF, 4, 0}));
  // The replaced node holds its text and one NUL, nothing more.
  const EFI_DEVICE_PATH_PROTOCOL *last = sibling;
  // The walk leaves last at the node before the end, which is where the new name was written.
  for (const EFI_DEVICE_PATH_PROTOCOL *n = sibling; !DevicePathIsEnd(n); n = DevicePathNextNode(n)) last = n;
  const UINT8 *text = reinterpret_cast<const UINT8 *>(last) + 4;
  // Units are tested as byte pairs because the node may start at an odd address.
  const size_t units = (DevicePathNodeLength(last) - 4) / 2;
  EXPECT_EQ(text[2 * units - 2] | text[2 * units - 1], 0);
  for (size_t i = 0; i + 1 < units; ++i) EXPECT_NE(text[2 * i] | text[2 * i + 1], 0) << i;
  auto out = Text(DevicePathToFileText(sibling, true));
  PoolFree(sibling);
  return out;
}

class DevicePathTest : public SimTest {};

TEST_F(DevicePathTest, EachHelperOnATableOfPaths) {
  for (const PathCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data());
    // Taken before the helpers run, so each text, sibling and copy of this case must be freed by
    // its end.
    const LeakCheck leaks;
    EXPECT_TRUE(DevicePathIsValid(path, c.path.size()));
    EXPECT_EQ(DevicePathNodeCount(path), c.nodes);
    EXPECT_EQ(DevicePathSize(path), c.size);
    EXPECT_EQ(DevicePathFindNode(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) != nullptr, c.hasFileNode);
    EXPECT_EQ(DevicePathIsNetwork(path), c.network);
    EXPECT_EQ(GetGptPartitionNumber(path), c.gpt);
    EXPECT_EQ(Text(DevicePathToFileText(path, true)), c.whole);
    EXPECT_EQ(Text(DevicePathToFileText(path, false)), c.last);
    EXPECT_EQ(SiblingText(MakeSiblingFilePath(path, kSiblingName, true), c.siblingNodes), c.keep);
    EXPECT_EQ(SiblingText(MakeSiblingFilePath(path, kSiblingName, false), c.siblingNodes), c.append);

    // A copy covers the nodes the walk covers and ends in a proper end node.
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> copy(DevicePathDuplicate(path));
    ASSERT_TRUE(copy);
    ASSERT_EQ(DevicePathSize(copy.Get()), c.size);
    const auto *bytes = reinterpret_cast<const UINT8 *>(copy.Get());
    // The last four bytes are compared on their own: for the zero-length case the source has 4, 4,
    // 0, 0 there and the copy an end node.
    EXPECT_EQ(Bytes(bytes, bytes + c.size - 4), Bytes(c.path.begin(), c.path.begin() + c.size - 4));
    EXPECT_EQ(Bytes(bytes + c.size - 4, bytes + c.size), Bytes({0x7F, 0xFF, 4, 0}));
    // The copy would otherwise live to the end of the loop body and count as a leak.
    copy.Reset();
    leaks.ExpectBalanced(c.name);
  }
}

TEST_F(DevicePathTest, SiblingNamesAreConvertedFromUtf8) {
  const Bytes path = DevicePathBuilder().File(u"\\EFI\\x.efi").End();
  auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  EXPECT_EQ(SiblingText(MakeSiblingFilePath(p, "\xc3\xa9t\xc3\xa9.plist", true), 1), "\\EFI\\\xc3\xa9t\xc3\xa9.plist");
  // An empty name is accepted and leaves just the folder, while DevicePathAppendFile refuses an
  // empty name.
  EXPECT_EQ(SiblingText(MakeSiblingFilePath(p, "", true), 1), "\\EFI\\");
  EXPECT_EQ(MakeSiblingFilePath(p, "cut\xe2\x82", true), nullptr);  // a sequence cut short
  EXPECT_EQ(MakeSiblingFilePath(p, nullptr, true), nullptr);
  EXPECT_EQ(MakeSiblingFilePath(nullptr, "x", true), nullptr);
  EXPECT_EQ(DevicePathToFileText(nullptr, true), nullptr);
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

TEST_F(DevicePathTest, AppendJoinsTwoPathsAndCopiesWhenOneIsMissing) {
  const Bytes three = DevicePathBuilder().Pci(0, 1).Pci(0, 2).File(u"\\a").End();
  const Bytes two = DevicePathBuilder().Pci(1, 3).Mac(kMac).End();
  auto *a = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(three.data());
  auto *b = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(two.data());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> joined(DevicePathAppend(a, b));
  ASSERT_TRUE(joined);
  EXPECT_EQ(DevicePathNodeCount(joined.Get()), 5u);
  const auto *bytes = reinterpret_cast<const UINT8 *>(joined.Get());
  Bytes expected(three.begin(), three.end() - 4);
  expected.insert(expected.end(), two.begin(), two.end());
  ASSERT_EQ(DevicePathSize(joined.Get()), expected.size());
  EXPECT_EQ(Bytes(bytes, bytes + expected.size()), expected);

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> onlyFirst(DevicePathAppend(a, nullptr));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> onlySecond(DevicePathAppend(nullptr, b));
  ASSERT_TRUE(onlyFirst && onlySecond);
  EXPECT_EQ(std::memcmp(onlyFirst.Get(), a, three.size()), 0);
  EXPECT_EQ(std::memcmp(onlySecond.Get(), b, two.size()), 0);
  EXPECT_EQ(DevicePathAppend(nullptr, nullptr), nullptr);
  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
}

TEST_F(DevicePathTest, AppendFileAddsOneNodeWithTheNameAndItsNul) {
  const Bytes volume = DevicePathBuilder().Pci(0, 0x1F).HardDrive(1, 40, 100, kGuid).End();
  auto *v = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(volume.data());
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> file(DevicePathAppendFile(v, u"\\EFI\\BOOT\\x.efi"));
  ASSERT_TRUE(file);
  EXPECT_EQ(DevicePathNodeCount(file.Get()), 3u);
  const EFI_DEVICE_PATH_PROTOCOL *node = DevicePathFindNode(file.Get(), MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  ASSERT_NE(node, nullptr);
  // \EFI\BOOT\x.efi has 15 units, so the node is 4 + 2 * 16 = 36 bytes long.
  EXPECT_EQ(DevicePathNodeLength(node), 4u + 2 * (15 + 1));
  EXPECT_EQ(Text(DevicePathToFileText(file.Get(), true)), "\\EFI\\BOOT\\x.efi");
  EXPECT_EQ(DevicePathAppendFile(v, u""), nullptr);
  EXPECT_EQ(DevicePathAppendFile(v, nullptr), nullptr);
  EXPECT_EQ(DevicePathAppendFile(nullptr, u"\\x"), nullptr);
}

TEST_F(DevicePathTest, AllocationFailureGivesNullAndHoldsNothing) {
  const Bytes path = DevicePathBuilder().File(u"\\System\\Library\\CoreServices").File(u"dida.zur").End();
  auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  PoolFree(PoolAlloc(1));  // the tracker's record block, so each call below counts its own allocations
  const LeakCheck leaks;
  // The limit stays in force, so the first allocation of each of these five calls fails.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(DevicePathDuplicate(p), nullptr);
  EXPECT_EQ(DevicePathAppend(p, p), nullptr);
  EXPECT_EQ(DevicePathAppendFile(p, u"x"), nullptr);
  EXPECT_EQ(DevicePathToFileText(p, true), nullptr);
  EXPECT_EQ(MakeSiblingFilePath(p, "x", true), nullptr);
  // Both take a scratch buffer besides their result: the second allocation fails.
  simfw::FailAllocationsAfter(1);
  EXPECT_EQ(DevicePathToFileText(p, true), nullptr);
  // Set again, since the call above has used up the one allocation that was let through.
  simfw::FailAllocationsAfter(1);
  EXPECT_EQ(MakeSiblingFilePath(p, "x", true), nullptr);
  simfw::FailAllocationsAfter(-1);
  // Shows that the first buffer was given back when the second could not be had.
  EXPECT_EQ(MemoryLiveCount(), 0u);
  leaks.ExpectBalanced();
}

}  // namespace
