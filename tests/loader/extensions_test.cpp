// Loading extensions for a bare kernel: which bundles are found and selected, and the driver
// blocks the kernel gets for them.
#include "tests/loader/extensions_fixture.h"

namespace {

using namespace extensions_test;

// Backslashes are the volume's separator; the driver blocks carry the same path with forward
// slashes, so the expectations below spell it System/Library/Extensions/.
constexpr char kSystem[] = "System\\Library\\Extensions";

// The fixture's SetUp has already taken the 0x3000 bytes from 0x200000 as the kernel, so the first
// block of a test is expected at 0x203000, which is kKernelTop.
class ExtensionsTest : public ExtensionsFixture {};

TEST_F(ExtensionsTest, ABundleWithContentsAndAFlatOne) {
  const Bytes fooImage = SampleKernelBytes();
  const std::string fooInfo = InfoPlist("com.example.foo", "Root", "Foo");
  AddBundle(kSystem, "Foo.kext", true, fooInfo, "Foo", UniversalExecutable(fooImage));
  Bytes barImage = fooImage;
  // Only the last byte differs between the two images, which is enough to fail the comparisons
  // below if a block held the other bundle's executable.
  barImage.back() ^= 0xFF;
  const std::string barInfo = InfoPlist("com.example.bar", "Local-Root", "Bar");
  AddBundle(kSystem, "Bar.kext", false, barInfo, "Bar", barImage);

  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // The path names the folder of the executable, not the executable itself: Contents/Binary/ for a
  // bundle with Contents, the bundle folder for a flat one.
  const Block &foo = blocks.at("System/Library/Extensions/Foo.kext/Contents/Binary/");
  EXPECT_EQ(foo.plist, fooInfo) << "the Info.plist as it was read";
  EXPECT_TRUE(foo.plistNul);
  EXPECT_TRUE(foo.pathNul);
  EXPECT_EQ(foo.executable, fooImage) << "the x86-64 image of the universal file";
  const Block &bar = blocks.at("System/Library/Extensions/Bar.kext/");
  EXPECT_EQ(bar.plist, barInfo);
  EXPECT_EQ(bar.executable, barImage);
  // The blocks follow the kernel, one after the other, in the order the folder lists them.
  EXPECT_EQ(bar.address, kKernelTop);
  // Blocks start on page boundaries, so the length is rounded up to the next multiple of 4096. A
  // bar.length of 5000, for instance, becomes 8192 and puts Foo at 0x205000.
  EXPECT_EQ(foo.address, kKernelTop + ((bar.length + 4095) & ~4095u));
}

TEST_F(ExtensionsTest, WhichBundlesGetABlock) {
  const Bytes image = SampleKernelBytes();
  // A well-formed universal file whose single image is i386, so the refusal comes from the missing
  // x86-64 image and not from a broken header.
  const Bytes noX86_64 = macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(3000, 1)}}).bytes;
  struct Case {
    const char *what;
    std::string info;
    const char *executableName;
    Bytes executable;
    bool block;
    // Zero for a block without an executable, where Blocks() also expects the address in the
    // header to be zero.
    uint32_t executableLength;
  };
  // The value of OSBundleRequired decides first: a string other than "Safe Boot" selects the
  // bundle, even an empty one. The executable decides next. Naming none still gives a block with
  // the plist and path alone, while naming one that is missing or has no usable image drops the
  // bundle.
  const Case cases[] = {
      {"required for the root", InfoPlist("a", "Root", "A"), "A", image, true, static_cast<uint32_t>(image.size())},
      {"required, with an empty value", InfoPlist("a", "", "A"), "A", image, true, static_cast<uint32_t>(image.size())},
      {"for safe boots only", InfoPlist("a", "Safe Boot", "A"), "A", image, false, 0},
      {"not required", InfoPlist("a", nullptr, "A"), "A", image, false, 0},
      {"a required value that is not a string",
       "<plist><dict><key>CFBundleIdentifier</key><string>a</string><key>OSBundleRequired</key><true/></dict></plist>",
       nullptr,
       {},
       false,
       0},
      {"no executable named", InfoPlist("a", "Root"), nullptr, {}, true, 0},
      {"the named executable is missing", InfoPlist("a", "Root", "A"), nullptr, {}, false, 0},
      {"an executable without an x86-64 image", InfoPlist("a", "Root", "A"), "A", noX86_64, false, 0},
      {"an executable that is no Mach-O file", InfoPlist("a", "Root", "A"), "A", Bytes(500, 'z'), false, 0},
      {"an Info.plist that is no property list", "not a plist", nullptr, {}, false, 0},
      {"no Info.plist", "", nullptr, {}, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the name A.kext and count the blocks in the memory map, so each needs a
    // volume and a device tree of its own.
    SetUp();
    AddBundle(kSystem, "A.kext", true, c.info, c.executableName, c.executable);
    // Taken after the bundle is in place and just before the load, so a later difference can only
    // come from the load itself.
    const UINT64 topBefore = GetKernelVirtualTop();
    EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
    const auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), c.block ? 1u : 0u);
    if (c.block) {
      const Block &b = blocks.begin()->second;
      EXPECT_EQ(b.header.executableLength, c.executableLength);
      // The sum is the header, the plist with its NUL, the path with its NUL and the executable.
      // The path of A.kext has 49 characters, so a plist of 200 characters without an executable
      // gives 24 + 201 + 50 = 275.
      EXPECT_EQ(b.length, 24 + c.info.size() + 1 + b.header.pathLength + c.executableLength);
    } else {
      EXPECT_EQ(GetKernelVirtualTop(), topBefore) << "no kernel memory kept";
    }
    TearDown();
  }
}

TEST_F(ExtensionsTest, WhichFoldersAreBundles) {
  // The bundles share one identifier on purpose: a duplicate does not keep a required bundle from
  // getting its own block.
  const std::string info = InfoPlist("a", "Root");
  // The ending must be exactly ".kext" in lower case and must belong to a folder. That rules out
  // foo.KEXT, Kext, a.kexts and the plain file x.kext, while a folder named just .kext, with
  // nothing before the dot, counts.
  AddBundle(kSystem, "foo.KEXT", true, info);
  AddBundle(kSystem, "Kext", true, info);
  AddBundle(kSystem, ".kext", true, info);
  AddBundle(kSystem, "a.kexts", true, info);
  volume->AddFile(std::string(kSystem) + "\\x.kext", Text(info));
  AddBundle(kSystem, "Real.kext", true, info);
  AddBundle(kSystem, "Not.kext", true, info);
  volume->AddFolder(std::string(kSystem) + "\\Inner\\Deep.kext");  // bundles are not looked for in other folders
  // With a valid, required Info.plist, the place of Deep.kext is the only thing that keeps it from
  // getting a block.
  AddBundle(std::string(kSystem) + "\\Inner", "Deep.kext", false, info);
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  std::vector<std::string> paths;
  // Blocks() returns a map, so the paths come out sorted by character, whatever the order of the
  // blocks in memory; the dot of .kext sorts before the letters.
  for (const auto &[path, block] : Blocks()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"System/Library/Extensions/.kext/Contents/Binary/",
                                             "System/Library/Extensions/Not.kext/Contents/Binary/",
                                             "System/Library/Extensions/Real.kext/Contents/Binary/"}));
}

TEST_F(ExtensionsTest, PlugInsOneLevelDeep) {
  const std::string info = InfoPlist("a", "Root");
  AddBundle(kSystem, "Foo.kext", true, info);
  AddBundle(std::string(kSystem) + "\\Foo.kext\\Contents\\PlugIns", "Bar.kext", true, info);
  // Bar.kext is itself a plug-in, and a plug-in's own PlugIns folder is not searched, so Deep.kext
  // is absent from the expected paths.
  AddBundle(std::string(kSystem) + "\\Foo.kext\\Contents\\PlugIns\\Bar.kext\\Contents\\PlugIns", "Deep.kext", true,
            info);
  AddBundle(kSystem, "Flat.kext", false, info);
  // A flat bundle has no Contents, so its PlugIns folder lies directly in the bundle, and the path
  // in the block keeps that shape.
  AddBundle(std::string(kSystem) + "\\Flat.kext\\PlugIns", "FlatPlug.kext", false, info);
  // A PlugIns folder beside Contents does not count for a bundle that has Contents.
  AddBundle(std::string(kSystem) + "\\Foo.kext\\PlugIns", "Stray.kext", false, info);
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  std::vector<std::string> paths;
  for (const auto &[path, block] : Blocks()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "System/Library/Extensions/Flat.kext/",
                       "System/Library/Extensions/Flat.kext/PlugIns/FlatPlug.kext/",
                       "System/Library/Extensions/Foo.kext/Contents/Binary/",
                       "System/Library/Extensions/Foo.kext/Contents/PlugIns/Bar.kext/Contents/Binary/",
                   }));
}

TEST_F(ExtensionsTest, TheSecondFolderWhenItExists) {
  // The first folder is never made here. Its absence must neither end the load before this folder
  // is scanned nor turn the result into an error.
  AddBundle("Library\\Extensions", "Local.kext", false, InfoPlist("local", "Root"));
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS) << "without System\\Library\\Extensions";
  EXPECT_EQ(Blocks().count("Library/Extensions/Local.kext/"), 1u);
}

TEST_F(ExtensionsTest, LibrariesOfSelectedBundlesAreSelected) {
  // a (required) needs b, b needs c; c comes before a in the folder, d is named by nobody,
  // e is needed only by d; f is for safe boots but a needs it too.
  AddBundle(kSystem, "a.kext", false, InfoPlist("com.x.a", "Root", nullptr, {"com.x.b", "com.x.f", "com.x.none"}));
  // Nothing but a's library list selects b, and b's own list must then be followed in turn to
  // reach c.
  AddBundle(kSystem, "b.kext", false, InfoPlist("com.x.b", nullptr, nullptr, {"com.x.c"}));
  // The name 0c puts this bundle before both a and b in the listing, so a single pass that only
  // looked at later bundles would miss it.
  AddBundle(kSystem, "0c.kext", false, InfoPlist("com.x.c", nullptr));
  // Being named as a library counts only when the bundle naming it is selected. As d is not, e
  // stays out too.
  AddBundle(kSystem, "d.kext", false, InfoPlist("com.x.d", nullptr, nullptr, {"com.x.e"}));
  AddBundle(kSystem, "e.kext", false, InfoPlist("com.x.e", nullptr));
  AddBundle(kSystem, "f.kext", false, InfoPlist("com.x.f", "Safe Boot"));
  // No bundle carries com.x.none; a library that cannot be found neither fails the load nor drops
  // a.
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  std::vector<std::string> paths;
  for (const auto &[path, block] : Blocks()) paths.push_back(path.substr(std::strlen("System/Library/Extensions/")));
  EXPECT_EQ(paths, (std::vector<std::string>{"0c.kext/", "a.kext/", "b.kext/", "f.kext/"}));
  // Records stay on the list after the load. Their state tells the outcome: the selected ones have
  // moved on to examined, d and e have not left their first state.
  for (const ExtensionRecord *r = ExtensionList(); r; r = r->next) {
    // A std::string must not be built from a null pointer, which is the default here, so each
    // bundle of this test needs an identifier.
    const std::string id = PlistGetString(r->plist, "CFBundleIdentifier", nullptr);
    EXPECT_EQ(r->state, id == "com.x.d" || id == "com.x.e" ? kExtensionNotSelected : kExtensionExamined) << id;
  }
}

TEST_F(ExtensionsTest, TheFirstBundleWithAnIdentifierIsTheLibrary) {
  AddBundle(kSystem, "a.kext", false, InfoPlist("com.x.a", "Root", nullptr, {"com.x.lib"}));
  AddBundle(kSystem, "lib1.kext", false, InfoPlist("com.x.lib", nullptr));
  AddBundle(kSystem, "lib2.kext", false, InfoPlist("com.x.lib", nullptr));
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  const auto blocks = Blocks();
  // The blocks are those of a and lib1. The search for com.x.lib ends at the first match in list
  // order, otherwise lib2 would make a third.
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks.count("System/Library/Extensions/lib1.kext/"), 1u);
}

TEST_F(ExtensionsTest, TheBlockNameCarriesItsAddress) {
  // Kernel memory up to 0x2A5F000, so that the block lands there.
  UINT64 size = 0x2A5F000 - kKernelTop, address = machotest::kBase + (kKernelTop - 0x200000);
  // The address goes in as virtual and comes back as physical. The size is 0x2A5F000 - 0x203000 =
  // 0x285C000, which makes the memory in use end exactly at 0x2A5F000.
  ASSERT_EQ(KernelMemoryAlloc(&size, &address), kKernelTop);
  AddBundle(kSystem, "A.kext", false, InfoPlist("a", "Root"));
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  // The name holds the physical address in lower-case hex, without a prefix or leading zeros.
  const auto entry = MemoryMapEntry("Driver-2a5f000");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, 0x2A5F000u);
}

TEST_F(ExtensionsTest, WhatGoesWrongWithOneBundleLeavesTheOthers) {
  const std::string info = InfoPlist("a", "Root");
  AddBundle(kSystem, "1.kext", false, info);
  AddBundle(kSystem, "2.kext", false, info);
  AddBundle(kSystem, "3.kext", false, info);
  // The text is valid, so the read error alone makes 2.kext drop out. The bundles on either side
  // of it must still get blocks, and the load still reports success.
  volume->AddFile(std::string(kSystem) + "\\2.kext\\Info.plist", Text(info)).readError = EFI_DEVICE_ERROR;
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  const auto blocks = Blocks();
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks.count("System/Library/Extensions/2.kext/"), 0u);
}

TEST_F(ExtensionsTest, WithoutTheMemoryMapTheBlocksAreGivenBack) {
  simfw::Reset();
  // The base class is named explicitly to skip PrepareMemoryMap, which the extension fixture's own
  // SetUp would call. The kernel allocation made there has to be repeated by hand below.
  KernelCacheFixture::SetUp();
  UINT64 size = kKernelTop - 0x200000, address = machotest::kBase;
  ASSERT_EQ(KernelMemoryAlloc(&size, &address), 0x200000u);
  AddBundle(kSystem, "A.kext", false, InfoPlist("a", "Root", "A"), "A", SampleKernelBytes());
  const size_t records = MemoryLiveCount();
  EXPECT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  // The top is back at the end of the 0x3000-byte kernel, so the memory of the block that could
  // not be announced was returned.
  EXPECT_EQ(GetKernelVirtualTop(), machotest::kBase + (kKernelTop - 0x200000));
  EXPECT_GT(MemoryLiveCount(), records) << "the record stays listed";
}

TEST_F(ExtensionsTest, ANameTooLongForTheEntryBufferEndsTheFolder) {
  const std::string info = InfoPlist("a", "Root");
  AddBundle(kSystem, "A.kext", false, info);
  AddBundle(kSystem, "B" + std::string(600, 'b') + ".kext", false, info);  // 1212 bytes of name
  AddBundle(kSystem, "C.kext", false, info);
  // The folder is scanned directly to see the status of the scan. The long name ends it instead of
  // being skipped: A.kext keeps its record, and C.kext is not reached.
  EXPECT_EQ(ScanExtensionsFolder(kSystem, false), EFI_BUFFER_TOO_SMALL);
  size_t listed = 0;
  for (const ExtensionRecord *r = ExtensionList(); r; r = r->next) ++listed;
  EXPECT_EQ(listed, 1u) << "only the bundle before the long name";
}

TEST_F(ExtensionsTest, CreateExtensionRecord) {
  struct Case {
    const char *what;
    std::string text;
    EFI_STATUS status;
    UINT32 state;
  };
  // Only the exact spelling "Safe Boot" counts as not required. A bundle that is not required
  // needs an identifier, since a library list could not name it otherwise; a required one is
  // accepted without.
  const Case cases[] = {
      {"required", InfoPlist("a", "Root"), EFI_SUCCESS, kExtensionSelected},
      {"required for the console", InfoPlist("a", "Console"), EFI_SUCCESS, kExtensionSelected},
      {"safe boot, can be a library", InfoPlist("a", "Safe Boot"), EFI_SUCCESS, kExtensionNotSelected},
      {"safe boot in other case counts as required", InfoPlist("a", "safe boot"), EFI_SUCCESS, kExtensionSelected},
      {"not required, can be a library", InfoPlist("a", nullptr), EFI_SUCCESS, kExtensionNotSelected},
      {"not required and no identifier", "<plist><dict><key>X</key><string>y</string></dict></plist>",
       EFI_INVALID_PARAMETER, 0},
      {"required without an identifier", "<plist><dict><key>OSBundleRequired</key><string>Root</string></dict></plist>",
       EFI_SUCCESS, kExtensionSelected},
      {"no dictionary", "<plist><array/></plist>", EFI_INVALID_PARAMETER, 0},
      {"empty", "", EFI_INVALID_PARAMETER, 0},
  };
  {
    // The parser's node pool grows on first use and keeps its blocks.
    std::string warmUp = InfoPlist("a", "Root");
    ExtensionRecord *record = nullptr;
    // Without this round, the first accepted case would be charged with the growth of the node
    // pool, and its LivePoolRecords comparison would fail with nothing leaked.
    ASSERT_EQ(CreateExtensionRecord(warmUp.data(), &record), EFI_SUCCESS);
    ExtensionRecordFree(record);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const PlistPoolStats before = PlistGetPoolStats();
    const size_t pool = machotest::LivePoolRecords();
    // The text is passed through a writable pointer, so each case works on a copy and the table
    // stays as written.
    std::string text = c.text;
    ExtensionRecord *record = nullptr;
    EXPECT_EQ(CreateExtensionRecord(text.data(), &record), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->state, c.state);
      EXPECT_NE(record->plist, nullptr);
      ExtensionRecordFree(record);
    } else {
      // After a refusal the caller has nothing to free.
      EXPECT_EQ(record, nullptr);
    }
    // Holds on both paths: ExtensionRecordFree returns the nodes of an accepted text,
    // CreateExtensionRecord itself those of a refused one.
    EXPECT_EQ(PlistGetPoolStats().nodesInUse, before.nodesInUse) << "the tree is given back";
    EXPECT_EQ(machotest::LivePoolRecords(), pool);
  }
}

}  // namespace
