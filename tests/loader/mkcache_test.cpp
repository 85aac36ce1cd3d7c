// mkcache: containers read back field by field, unpacked by our decoders, checked by zlib's
// Adler-32 and LLVM's Mach-O reader, and loaded by the loader itself; file times it sets.
#include <sys/stat.h>

#include <functional>

#include "decompress/decompress.h"
#include "tests/loader/kernel_cache_fixture.h"

namespace {

using namespace kernel_cache_test;
using machotest::ReadFile;
using machotest::RunTool;
using machotest::ToolRun;
using machotest::WriteFile;

// The tool is run from the build tree, so it has to be built before these tests run.
std::string MkCache() { return std::string(DIDA_BINARY_DIR) + "/tools/mkcache"; }

// Reads four bytes with the most significant first. There is no bounds check, so the caller must
// know that offset + 4 lies inside the buffer.
uint32_t BigEndianAt(const Bytes &b, size_t offset) {
  // The first byte is widened to unsigned before shifting, because a byte promotes to int and a
  // value of 0x80 or more shifted by 24 would not fit in one. The smaller shifts cannot overflow.
  return static_cast<uint32_t>(b[offset]) << 24 | b[offset + 1] << 16 | b[offset + 2] << 8 | b[offset + 3];
}

// Runs mkcache as a separate process and feeds the caches it writes to the loader on the fixture's
// simulated volume. Tests that load more than once call SetUp again by hand, so each load gets a
// newly prepared machine and volume; the scratch directory is a member and keeps its files across
// those calls.
class MkCacheTest : public KernelCacheFixture {
 protected:
  ToolRun Run(const std::string &arguments) { return RunTool(MkCache() + " " + arguments); }
  machotest::ScratchDir dir;
};

TEST_F(MkCacheTest, PacksAnImageThatTheDecodersAndLlvmRead) {
  const Bytes kernel = SampleKernelBytes();
  WriteFile(dir.File("kernel"), kernel);
  for (const std::string compression : {"lzvn", "lzss"}) {
    SCOPED_TRACE(compression);
    const std::string out = dir.File("cache." + compression);
    const ToolRun run = Run("--in " + dir.File("kernel") + " --out " + out + " --compression " + compression);
    ASSERT_EQ(run.status, 0) << run.output;
    const Bytes cache = ReadFile(out);
    // The header is 384 bytes long. This assertion covers the fixed offsets read below and
    // guarantees that some packed data follows.
    ASSERT_GT(cache.size(), 384u);
    EXPECT_EQ(std::string(cache.begin(), cache.begin() + 4), "comp");
    // The option's spelling is also the four-character tag stored in the header, so one string
    // serves for both.
    EXPECT_EQ(std::string(cache.begin() + 4, cache.begin() + 8), compression);
    const uint32_t checksum = BigEndianAt(cache, 8), uncompressed = BigEndianAt(cache, 12),
                   compressed = BigEndianAt(cache, 16);
    // The checksum covers the unpacked kernel, not the packed bytes.
    EXPECT_EQ(checksum, ZlibAdler32(kernel.data(), kernel.size()));
    EXPECT_EQ(uncompressed, kernel.size());
    EXPECT_EQ(compressed, cache.size() - 384);
    EXPECT_NE(BigEndianAt(cache, 20), 0u) << "the slide is allowed";
    // The range from 24 to 384 is 360 bytes: 40 ahead of the identity block and the 320 of the
    // block itself.
    EXPECT_EQ(Bytes(cache.begin() + 24, cache.begin() + 384), Bytes(360, 0)) << "no platform, no root path";
    EXPECT_LT(compressed, kernel.size()) << "the sample kernel is mostly zeros";

    Bytes image(uncompressed);
    UINT32 produced = 0;
    // Both decoders take the same arguments, so the calls and checks that follow are shared.
    const auto decode = compression == "lzvn" ? DecompressLzvn : DecompressLzss;
    ASSERT_EQ(decode(cache.data() + 384, compressed, image.data(), uncompressed, &produced), EFI_SUCCESS);
    ASSERT_EQ(produced, uncompressed);
    EXPECT_EQ(image, kernel);
    WriteFile(dir.File("unpacked"), image);
    const ToolRun readobj = RunTool("llvm-readobj --file-headers " + dir.File("unpacked"));
    ASSERT_EQ(readobj.status, 0) << readobj.output;
    EXPECT_TRUE(machotest::Contains(readobj.output, "Format: Mach-O 64-bit x86-64")) << readobj.output;
    EXPECT_TRUE(machotest::Contains(readobj.output, "Magic: Magic64 (0xFEEDFACF)")) << readobj.output;

    // And the loader takes it.
    SetUp();
    // SetUp has just renewed the fixture, and TearDown closes the pass, so the second compression
    // is not loaded from the first one's volume.
    volume->AddFile(kPrelinked, cache);
    KernelImageInfo info = {};
    ASSERT_EQ(LoadKernelCache(&info, BootPath()), EFI_SUCCESS);
    EXPECT_EQ(info.entryPhysical, 0x200000u + machotest::kCodeOffset);
    // What the loader publishes must be the value from the header, which was compared with zlib's
    // result above.
    EXPECT_EQ(PublishedChecksum(), checksum);
    TearDown();
  }
}

TEST_F(MkCacheTest, ThePlatformRootPathAndSlideFields) {
  const Bytes kernel = SampleKernelBytes();
  WriteFile(dir.File("kernel"), kernel);
  std::string hex;
  for (uint8_t b : bootPathBytes) {
    // Two hexadecimal digits and the terminating null for each byte of the boot path.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  const std::string out = dir.File("cache");
  // The single quotes keep the shell from treating the backslashes in the kernel path as escapes.
  const ToolRun run =
      Run("--in " + dir.File("kernel") + " --out " + out + " --platform " + kModel + " --root-device-path " + hex +
          " --root-kernel-path 'System\\Library\\Kernels\\kernel'" + " --no-slide");
  ASSERT_EQ(run.status, 0) << run.output;
  const Bytes cache = ReadFile(out);
  EXPECT_EQ(BigEndianAt(cache, 20), 0u);
  const Bytes identity = Identity();
  // The block is 320 bytes, from 64 to 384: 64 for the platform name and 256 for the root path.
  EXPECT_EQ(Bytes(cache.begin() + 64, cache.begin() + 384), identity) << "this machine's identity block";

  // The loader accepts it here, and turns the slide off.
  volume->AddFile(kPrelinked, cache);
  BootModeUpdate(BOOT_MODE_SLIDE, 0);
  KernelImageInfo info = {};
  ASSERT_EQ(LoadKernelCache(&info, BootPath()), EFI_SUCCESS);
  // The zero slide field checked above has to leave the slide mode off once the cache is loaded.
  EXPECT_FALSE(BootModeTest(BOOT_MODE_SLIDE));

  // Not on a machine of another model.
  const ToolRun other = Run("--in " + dir.File("kernel") + " --out " + out + " --platform Other1,1");
  ASSERT_EQ(other.status, 0) << other.output;
  SetUp();
  volume->AddFile(kPrelinked, ReadFile(out));
  KernelImageInfo refused = {};
  EXPECT_EQ(LoadKernelCache(&refused, BootPath()), EFI_NOT_FOUND);
}

TEST_F(MkCacheTest, SetsModificationTimes) {
  WriteFile(dir.File("kernel"), SampleKernelBytes());
  struct Case {
    const char *time;
    time_t seconds;
    long nanoseconds;
  };
  // The times are read as UTC. The first two are one second apart across the end of a leap day. A
  // fraction counts from the left, so .5 is 500000000 nanoseconds, and nine digits reach down to a
  // single one.
  const Case cases[] = {
      {"2024-02-29T23:59:59", 1709251199, 0},
      {"2024-03-01T00:00:00.5", 1709251200, 500000000},
      {"2001-09-09T01:46:40.000000001", 1000000000, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    ToolRun run = Run("--in " + dir.File("kernel") + " --out " + dir.File("cache") + " --time " + c.time);
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat info = {};
    ASSERT_EQ(stat(dir.File("cache").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, c.seconds);
    EXPECT_EQ(info.st_mtim.tv_nsec, c.nanoseconds);
    // With --touch no cache is packed; the time is set on the named file itself. Every case has a
    // different time, so one left by the previous pass cannot satisfy the checks.
    run = Run("--touch " + dir.File("kernel") + " --time " + c.time);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(stat(dir.File("kernel").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, c.seconds);
    EXPECT_EQ(info.st_mtim.tv_nsec, c.nanoseconds);
  }
}

// --info and --extract read a cache with the loader's container checks and decoders: the
// image comes back byte for byte, its checksum is zlib's, and a damaged cache is refused.
TEST_F(MkCacheTest, InfoAndExtractReadTheCacheBack) {
  const Bytes kernel = SampleKernelBytes();
  WriteFile(dir.File("kernel"), kernel);
  for (const std::string compression : {"lzvn", "lzss"}) {
    SCOPED_TRACE(compression);
    const std::string cache = dir.File("cache." + compression);
    // A platform is given but no root path, which is why the listing below reports any volume.
    ASSERT_EQ(Run("--in " + dir.File("kernel") + " --out " + cache + " --compression " + compression + " --platform " +
                  kModel + " --no-slide")
                  .status,
              0);
    const ToolRun info = Run("--info " + cache);
    ASSERT_EQ(info.status, 0) << info.output;
    char checksum[32];
    // Eight digits with leading zeros, as a checksum below 0x10000000 would otherwise print
    // shorter.
    std::snprintf(checksum, sizeof checksum, "adler32 %08x\n", ZlibAdler32(kernel.data(), kernel.size()));
    // Each expected string ends with its newline, so extra text after a value fails the check.
    for (const std::string line :
         {"compression " + compression + "\n", std::string(checksum),
          "image " + std::to_string(kernel.size()) + " bytes\n",
          "packed " + std::to_string(ReadFile(cache).size() - 384) + " bytes\n", std::string("slide not allowed\n"),
          "platform " + std::string(kModel) + "\n", std::string("root-path (any volume)\n"),
          std::string("kernel a 64-bit x86-64 Mach-O image\n")})
      EXPECT_TRUE(machotest::Contains(info.output, line)) << line << info.output;

    const ToolRun extract = Run("--extract " + cache + " --out " + dir.File("image"));
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(ReadFile(dir.File("image")), kernel);
    // The good image is removed so that the later check for an empty file can only see what a
    // damaged cache produced.
    std::remove(dir.File("image").c_str());

    struct Damage {
      const char *what;
      std::function<void(Bytes &)> apply;
      const char *message;
    };
    // The first case flips bits in the middle of the packed data, and XOR with a nonzero value
    // always changes the byte. Byte 11 is the lowest of the big-endian checksum at 8 to 11.
    // Cutting 10 bytes leaves the header announcing more packed data than the file has.
    const Damage damages[] = {
        {"a packed byte changed", [](Bytes &b) { b[384 + (b.size() - 384) / 2] ^= 0x5A; }, "does not unpack"},
        {"the checksum changed", [](Bytes &b) { b[11] ^= 1; }, "does not unpack"},
        {"cut short", [](Bytes &b) { b.resize(b.size() - 10); }, "packed bytes announced"},
        {"an unknown compression", [](Bytes &b) { b[4] = 'x'; }, "unknown compression"},
        {"only the header", [](Bytes &b) { b.resize(100); }, "shorter than its 384-byte header"},
    };
    for (const Damage &d : damages) {
      SCOPED_TRACE(d.what);
      // The intact cache is read again for each case, so damage does not add up.
      Bytes bytes = ReadFile(cache);
      d.apply(bytes);
      WriteFile(dir.File("damaged"), bytes);
      // Both commands must give the same refusal, so --info cannot describe a cache that --extract
      // would reject.
      for (const std::string arguments :
           {"--info " + dir.File("damaged"), "--extract " + dir.File("damaged") + " --out " + dir.File("image")}) {
        const ToolRun refused = Run(arguments);
        EXPECT_EQ(refused.status, 1) << arguments;
        EXPECT_TRUE(machotest::Contains(refused.output, d.message)) << refused.output;
        EXPECT_TRUE(ReadFile(dir.File("image")).empty()) << "nothing extracted";
      }
    }
  }
}

// The image packed must be a kernel the loader can place: a plain x86-64 image or a
// universal file with one, whose commands and segments lie inside the file.
TEST_F(MkCacheTest, PacksOnlyWhatTheLoaderCanPlace) {
  const Bytes kernel = SampleKernelBytes();
  const Bytes universal =
      macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, machotest::Write(machotest::SampleI386Image())},
                             {CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, kernel}},
                            macho::ByteOrder::Big)
          .bytes;
  const Bytes i386Only = machotest::Write(machotest::SampleI386Image());
  struct Case {
    const char *what;
    Bytes image;
    const char *message;  // empty: packed
  };
  Bytes badCommands = kernel;
  // The commands begin after the 32-byte header, so a length equal to the whole file ends 32 bytes
  // beyond it.
  machotest::Store32(badCommands, 20, static_cast<uint32_t>(kernel.size()));  // sizeofcmds past the end
  Bytes badCommandSize = kernel;
  // A load command starts with two 32-bit fields, cmd and cmdsize, so no valid size is below 8. A
  // reader that trusted 4 would step into the middle of the command.
  machotest::Store32(badCommandSize, 32 + 4, 4);  // the first command's cmdsize below its header
  Bytes universalCut = universal;
  // The x86-64 slice is the last one in the file, so the missing 100 bytes come from its end.
  universalCut.resize(universal.size() - 100);
  // The last case keeps only the 8-byte universal header, which still announces two entries
  // although neither is there.
  const Case cases[] = {
      {"the plain kernel", kernel, ""},
      {"a universal file holding it", universal, ""},
      {"a 32-bit image", i386Only, "32-bit Mach-O image"},
      {"load commands past the end", badCommands, "load commands run past the end"},
      {"a malformed command", badCommandSize, "malformed load command"},
      {"a universal file cut short", universalCut, "x86-64 entry runs past the end"},
      {"a universal file without x86-64", Bytes(universal.begin(), universal.begin() + 8), "past the end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir.File("image"), c.image);
    // A cache left by an earlier case would otherwise defeat the check that a refused image
    // produces no output.
    std::remove(dir.File("cache").c_str());
    const ToolRun run = Run("--in " + dir.File("image") + " --out " + dir.File("cache"));
    if (*c.message) {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_TRUE(machotest::Contains(run.output, c.message)) << run.output;
      EXPECT_TRUE(ReadFile(dir.File("cache")).empty());
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.output;
    // What the tool accepts, the loader places.
    SetUp();
    // Loading follows for accepted images only, which ties the tool's checks to what the loader
    // really does with the result.
    volume->AddFile(kPrelinked, ReadFile(dir.File("cache")));
    KernelImageInfo info = {};
    EXPECT_EQ(LoadKernelCache(&info, BootPath()), EFI_SUCCESS);
    TearDown();
  }
}

TEST_F(MkCacheTest, Refuses) {
  WriteFile(dir.File("kernel"), SampleKernelBytes());
  // A valid pair of input and output, so the option appended to it is the only thing wrong in
  // those cases.
  const std::string io = "--in " + dir.File("kernel") + " --out " + dir.File("cache");
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Several values sit just outside what is allowed: 65 characters for a 64-byte field, five
  // hexadecimal digits where bytes need pairs, 29 February in a year that is not a leap year, and
  // hour 24. The 7fzz0400 case has an even length, so it gets past the length check and fails on
  // its digits.
  const Case cases[] = {
      {"--out " + dir.File("cache"), "--in and --out are needed"},
      {"--in " + dir.File("none") + " --out " + dir.File("cache"), "cannot read"},
      {io + " --compression lzma", "--compression is lzvn or lzss"},
      {io + " --platform " + std::string(65, 'p'), "longer than 64 bytes"},
      {io + " --root-device-path 7fff0", "even number"},
      {io + " --root-device-path 7fzz0400", "not hexadecimal"},
      {io + " --time 2023-02-29T00:00:00", "no such day"},
      {io + " --time 2023-01-01T24:00:00", "not a time"},
      {io + " --time 2023-01-01T00:00:00,5", "not a fraction"},
      {"--touch " + dir.File("kernel"), "--touch takes --time"},
      {"--touch " + dir.File("none") + " --time 2023-01-01T00:00:00", "cannot set the time"},
      {io + " --bogus", "unknown argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    // Removing the output first makes the final check speak for this run alone: a refused command
    // must not leave even a partial cache.
    std::remove(dir.File("cache").c_str());
    const ToolRun run = Run(c.arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(machotest::Contains(run.output, c.message)) << run.output;
    EXPECT_TRUE(ReadFile(dir.File("cache")).empty()) << "nothing written";
  }
}

}  // namespace
