// tools/mkbootdisk: the volume it makes has every file where the firmware and the loader
// look for it, and a configuration the loader's own parser reads with the options added.
// The disk image is read back with mtools, the folder directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plist/plist.h"
#include "tests/loader/macho_fixture.h"
#include "tests/support/sim_test.h"

namespace {

using machotest::Bytes;
using machotest::ReadFile;
using machotest::RunTool;
using machotest::ScratchDir;
using machotest::WriteFile;

// The tool runs from the source tree, not from the build directory, so an edit to it is tested
// without a build.
const std::string kTool = std::string(DIDA_SOURCE_DIR) + "/tools/mkbootdisk";

// No NUL is added at the end; a test that hands such bytes to the loader's parser has to append
// one itself.
Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Each test starts with a fresh set of inputs in the scratch directory and lets the tool write its
// result beside them. The platform and loader images are only "MZ" and a few words, which is
// enough for the tool to accept them; the tests compare them byte for byte and do not run them.
class MkBootDiskTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    WriteFile(F("platform.efi"), Text("MZ platform"));
    WriteFile(F("dida.zur"), Text("MZ loader"));
    // A real Mach-O image from the fixture, because the tool refuses a --kernel that is not a
    // kernel.
    WriteFile(F("kernel"), machotest::Write(machotest::SampleKernel()));
    // The configuration already has a Kernel Flags value, to show that options are added to it and
    // do not replace it, and an unrelated key that must survive the rewrite.
    WriteFile(F("config.plist"), Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                      "<key>Kernel Flags</key><string>from=config</string>"
                                      "<key>Background Color</key><integer>255</integer></dict></plist>\n"));
    // Two bundle layouts: this one keeps its files under Contents, while Flat.kext has Info.plist
    // at its top and no binary.
    std::filesystem::create_directories(F("Sample.kext/Contents/Binary"));
    WriteFile(F("Sample.kext/Contents/Info.plist"), Text("<plist><dict/></plist>"));
    WriteFile(F("Sample.kext/Contents/Binary/Sample"), Text("sample binary"));
    std::filesystem::create_directories(F("Flat.kext"));
    WriteFile(F("Flat.kext/Info.plist"), Text("<plist><dict/></plist>"));
  }
  std::string F(const std::string &name) const { return dir.File(name); }
  // Starts with a space so that it can be appended to a command line as it is.
  std::string Images() const { return " --platform " + F("platform.efi") + " --loader " + F("dida.zur"); }
  ScratchDir dir;
};

TEST_F(MkBootDiskTest, AFolderHoldsTheBootFilesAndTheExtensions) {
  // Flat.kext is passed with a trailing slash; the bundle's name must still come out as Flat.kext
  // on the volume.
  const auto run = RunTool(kTool + " " + F("out") + " --folder --kernel " + F("kernel") + " --extension " +
                           F("Sample.kext") + " --extension " + F("Flat.kext/") + " --config " + F("config.plist") +
                           " --kernel-flags '-v slide=0'" + Images());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  const struct {
    const char *onVolume, *host;
  } files[] = {
      {"EFI/BOOT/BOOTIA32.EFI", "platform.efi"},
      {"System/Library/CoreServices/dida.zur", "dida.zur"},
      {"System/Library/Kernels/kernel", "kernel"},
      {"System/Library/Extensions/Sample.kext/Contents/Info.plist", "Sample.kext/Contents/Info.plist"},
      {"System/Library/Extensions/Sample.kext/Contents/Binary/Sample", "Sample.kext/Contents/Binary/Sample"},
      {"System/Library/Extensions/Flat.kext/Info.plist", "Flat.kext/Info.plist"},
  };
  // Counting the files catches extra ones, which the comparisons below would miss. Directories are
  // skipped, so six files and the configuration make 7.
  size_t count = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(F("out")))
    if (entry.is_regular_file()) ++count;
  EXPECT_EQ(count, std::size(files) + 1) << "the files above and the configuration";
  for (const auto &file : files) {
    SCOPED_TRACE(file.onVolume);
    EXPECT_EQ(ReadFile(F("out/") + file.onVolume), ReadFile(F(file.host)));
  }

  // The loader's parser reads the configuration: the options follow the file's own.
  Bytes config = ReadFile(F("out/System/Library/CoreServices/com.dadoz.Boot.plist"));
  // The parser is given a pointer and no length, so the text must end with a NUL.
  config.push_back(0);
  ASSERT_EQ(PlistParse(reinterpret_cast<CHAR8 *>(config.data()), nullptr), EFI_SUCCESS);
  const CHAR8 *flags = PlistGetString(nullptr, "Kernel Flags", nullptr);
  ASSERT_NE(flags, nullptr);
  // The file's own value comes first, then one space, then the options from the command line.
  EXPECT_STREQ(flags, "from=config -v slide=0");
  INT64 colour = 0;
  ASSERT_EQ(PlistGetInteger("Background Color", &colour), EFI_SUCCESS);
  EXPECT_EQ(colour, 255);
}

TEST_F(MkBootDiskTest, ADiskImageHasOneSystemPartitionWithTheFiles) {
  WriteFile(F("cache"), Text("comp lzvn stands in for a cache"));
  // The single quotes keep the shell from eating the backslashes of the volume path. The = ties a
  // value that begins with a dash to its option.
  const auto run = RunTool(kTool + " " + F("boot.img") + " --kernel-cache " + F("cache") + " --kernel-flags=-v" +
                           " --file '" + F("kernel") + ":\\Extra\\note'" + Images());
  ASSERT_EQ(run.status, 0) << run.output;
  // The one partition starts at 1 MiB; its type is the EFI system partition's GUID.
  const Bytes disk = ReadFile(F("boot.img"));
  // 34 sectors are the protective MBR, the GPT header and 32 sectors of partition entries. The
  // check also keeps the fixed offsets read below, up to byte 1168, inside the buffer.
  ASSERT_GT(disk.size(), 34u * 512);
  // The GPT header is in sector 1, at byte 512, and opens with this signature.
  EXPECT_EQ(std::string(disk.begin() + 512, disk.begin() + 520), "EFI PART");
  // GPT stores the first three fields of a GUID little-endian, so the bytes are not in the order
  // of the printed form.
  const Bytes espType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  // The entries start in sector 2, at byte 1024, and an entry opens with its 16-byte type GUID.
  EXPECT_EQ(Bytes(disk.begin() + 1024, disk.begin() + 1040), espType);
  const Bytes noEntry(16, 0);
  // An entry is 128 bytes long, and a type of all zeros marks it unused.
  EXPECT_EQ(Bytes(disk.begin() + 1024 + 128, disk.begin() + 1024 + 144), noEntry) << "a single partition";

  const struct {
    const char *onVolume;
    Bytes contents;
  } files[] = {
      {"EFI/BOOT/BOOTIA32.EFI", ReadFile(F("platform.efi"))},
      {"System/Library/CoreServices/dida.zur", ReadFile(F("dida.zur"))},
      {"System/Library/Prelinkedkernels/prelinkedkernel", ReadFile(F("cache"))},
      {"Extra/note", ReadFile(F("kernel"))},
  };
  for (const auto &file : files) {
    SCOPED_TRACE(file.onVolume);
    // The @@1M suffix makes mtools open the file system at that byte offset, so a partition that
    // started elsewhere would fail here.
    const auto copy = RunTool("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + F("boot.img") + "@@1M' '::/" + file.onVolume +
                              "' '" + F("copied") + "'");
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_EQ(ReadFile(F("copied")), file.contents);
    // Removed so that the next round cannot compare a copy left by this one.
    std::filesystem::remove(F("copied"));
  }
  const auto listed = RunTool("MTOOLS_SKIP_CHECK=1 mdir -b -/ -i '" + F("boot.img") + "@@1M' ::/System/Library");
  // The search is case-sensitive: "Prelinkedkernels" has a small k and does not match.
  EXPECT_EQ(listed.output.find("Kernels"), std::string::npos) << "a kernel cache comes without a bare kernel";
}

// --kernel already fills System/Library/Kernels/kernel, and --file names the same place in other
// letter case. FAT names ignore case, so the two would collide on the volume. The message quotes
// the path as --file spelled it.
TEST_F(MkBootDiskTest, TwoFilesForOnePlaceAreRefused) {
  const auto run = RunTool(kTool + " " + F("boot.img") + " --kernel " + F("kernel") + " --file '" + F("kernel") +
                           ":\\system\\library\\kernels\\KERNEL'" + Images());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("mkbootdisk: two files for \\system\\library\\kernels\\KERNEL"), std::string::npos)
      << run.output;
  EXPECT_FALSE(std::filesystem::exists(F("boot.img")));
}

}  // namespace
