// The Mach-O writer, read back by LLVM's object readers: what they report must be what
// was asked for.
#include <algorithm>

#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// Builds sample images in memory, has the writer lay them out, and checks the resulting bytes from
// outside. Images that must succeed go through the scratch directory to LLVM's tools or are
// inspected at fixed header offsets, while images spoiled in one respect must be refused. The
// expected numbers are literals, so a change to the sample images has to be carried into these
// strings too.
class MachOWriterTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for every test, so this member is never shared
  // between two of them.
  ScratchDir dir;
};

TEST_F(MachOWriterTest, SampleKernelReadsBackThroughLlvm) {
  macho::Layout layout;
  const std::string path = dir.File("kernel");
  WriteFile(path, Write(SampleKernel(), &layout));

  const ToolRun readobj =
      RunTool("llvm-readobj --file-headers --macho-segment --sections --symbols --macho-dysymtab " + path);
  // Asserted before the text is searched, because after a failed run every check below would fail
  // for the same reason. The check for warnings is separate, since a tool can warn and still exit
  // with 0.
  ASSERT_EQ(readobj.status, 0) << readobj.output;
  EXPECT_FALSE(Contains(readobj.output, "warning")) << readobj.output;
  const std::string &r = readobj.output;
  EXPECT_TRUE(Contains(r, "Format: Mach-O 64-bit x86-64")) << r;
  EXPECT_TRUE(Contains(r, "FileType: Executable (0x2)"));
  EXPECT_TRUE(Contains(r, "MH_PIE (0x200000)"));
  EXPECT_TRUE(Contains(r, "NumOfLoadCommands: 6"));
  // A 64-bit segment command is 72 bytes plus 80 for each section, so 1192 means 14 sections: 72 +
  // 14 * 80.
  EXPECT_TRUE(Contains(r,
                       "Name: __TEXT\n  Size: 1192\n  vmaddr: 0xFFFFFF8000200000\n  vmsize: 0x2000\n"
                       "  fileoff: 0\n  filesize: 4352\n"))
      << r;
  // The file holds 6144 (0x1800) bytes of the 0x3000 in memory; the remainder is zero fill. File
  // offset 8192 is 0x2000, the same distance that separates the __DATA and __TEXT addresses.
  EXPECT_TRUE(Contains(r,
                       "Name: __DATA\n  Size: 232\n  vmaddr: 0xFFFFFF8000202000\n  vmsize: 0x3000\n"
                       "  fileoff: 8192\n  filesize: 6144\n  maxprot: rwx\n  initprot: rw-\n  nsects: 2\n"));
  // __DATA ends at file offset 8192 + 6144 = 14336, which rounds up to the page boundary 16384. In
  // memory the segment follows directly: 0x202000 + 0x3000 = 0x205000 in the low digits.
  EXPECT_TRUE(Contains(r,
                       "Name: __LINKEDIT\n  Size: 72\n  vmaddr: 0xFFFFFF8000205000\n  vmsize: 0x1000\n"
                       "  fileoff: 16384\n"));
  EXPECT_TRUE(Contains(r, "Name: __bss (") && Contains(r, "Type: ZeroFill (0x1)"));
  // Section ordinals count from 1 across all segments, so the 14 sections of __TEXT make __data
  // number 15 (0xF). UndefinedNonLazy is only the reader's name for reference type 0; the symbol
  // is defined.
  EXPECT_TRUE(Contains(r, "Name: _IdlePML4 (") && Contains(r,
                                                           "Section: __data (0xF)\n    RefType: UndefinedNonLazy "
                                                           "(0x0)\n    Flags [ (0x0)\n    ]\n    Value: "
                                                           "0xFFFFFF8000202800"))
      << r;
  // The three symbol groups must be contiguous: locals at 0 and 1, external definitions at 2 and
  // 3, and an empty undefined group starting at 4.
  EXPECT_TRUE(Contains(r, "nlocalsym: 2\n  iextdefsym: 2\n  nextdefsym: 2\n  iundefsym: 4\n  nundefsym: 0\n"));
  EXPECT_TRUE(Contains(r, "locreloff: " + std::to_string(layout.relocationsOffset) + "\n  nlocrel: 2\n"));

  const ToolRun objdump = RunTool("llvm-objdump --macho --private-headers -r -t " + path);
  ASSERT_EQ(objdump.status, 0) << objdump.output;
  const std::string &o = objdump.output;
  EXPECT_TRUE(Contains(o, "flavor x86_THREAD_STATE64\n      count x86_THREAD_STATE64_COUNT")) << o;
  EXPECT_TRUE(Contains(o, "rip 0xffffff8000201000"));
  EXPECT_TRUE(Contains(o, "Local relocation information 2 entries"));
  // The first column is an offset from the start of __DATA, not an address. The others say: not
  // pc-relative, eight bytes, not external, and relative to section 15.
  EXPECT_TRUE(Contains(o, "00000100 False quad   False  UNSIGND False     15 (__DATA,__data)")) << o;
  EXPECT_TRUE(Contains(o, "00000108 False quad   False  UNSIGND False     15 (__DATA,__data)"));
  // Either type letter is accepted, as the address, the global binding and the section are what
  // matter here.
  EXPECT_TRUE(Contains(o, "ffffff8000201000 g     F __TEXT,__text _start") ||
              Contains(o, "ffffff8000201000 g     O __TEXT,__text _start"))
      << o;
  EXPECT_TRUE(Contains(o, "ffffff8000202010 l     O __DATA,__data _counter"));

  const Bytes code = ObjdumpSectionBytes(path, "__text");
  // The size is asserted first so that the loop below cannot index past the end.
  ASSERT_EQ(code.size(), kCodeSize);
  for (uint64_t i = 0; i < kCodeSize; ++i) ASSERT_EQ(code[i], Pattern(i)) << i;
  const Bytes data = ObjdumpSectionBytes(path, "__data");
  ASSERT_EQ(data.size(), kDataFileSize);
  EXPECT_EQ(Load64(&data[kPointerA]), kBase + kCodeOffset);
  // The data pattern runs three steps ahead of the index, so bytes copied from the wrong place
  // would not match.
  EXPECT_EQ(data[0x20], Pattern(0x23));
}

TEST_F(MachOWriterTest, LayoutNamesTheCommandsWhereTheyAre) {
  macho::Layout layout;
  const Bytes bytes = Write(SampleKernel(), &layout);
  ASSERT_EQ(layout.commands.size(), 6u);
  for (const auto &command : layout.commands) EXPECT_EQ(Load32(bytes, command.offset), command.cmd);
  // The first command follows the 32-byte 64-bit header directly.
  EXPECT_EQ(layout.CommandOffset(LC_SEGMENT_64, 0), 32u);
  // Indexes count from 0 among commands of the same kind; with three segments, 3 is one past the
  // last.
  EXPECT_FALSE(layout.CommandOffset(LC_SEGMENT_64, 3).has_value());
  // Offset 20 of the header is sizeofcmds, which does not include the header itself.
  EXPECT_EQ(layout.headerSize, 32u + Load32(bytes, 20));
  // A symbol entry begins with its offset into the string table, so the first word at
  // symbolsOffset leads to the first name.
  const auto *firstName =
      reinterpret_cast<const char *>(&bytes[layout.stringsOffset + Load32(bytes, layout.symbolsOffset)]);
  EXPECT_STREQ(firstName, "_counter") << "locals come first";
}

TEST_F(MachOWriterTest, I386ImageReadsBackThroughLlvm) {
  const std::string path = dir.File("i386");
  WriteFile(path, Write(SampleI386Image()));
  const ToolRun readobj = RunTool("llvm-readobj --file-headers --macho-segment --symbols " + path);
  ASSERT_EQ(readobj.status, 0) << readobj.output;
  EXPECT_TRUE(Contains(readobj.output, "Format: Mach-O 32-bit i386")) << readobj.output;
  // The 32-bit command is 56 bytes plus 68 for each section, so 124 means one section.
  EXPECT_TRUE(Contains(readobj.output, "Cmd: LC_SEGMENT\n  Name: __TEXT\n  Size: 124\n  vmaddr: 0x1000\n"));
  EXPECT_TRUE(Contains(readobj.output, "Name: _start32 (") && Contains(readobj.output, "Value: 0x2000"));
  const ToolRun objdump = RunTool("llvm-objdump --macho --private-headers " + path);
  ASSERT_EQ(objdump.status, 0) << objdump.output;
  EXPECT_TRUE(Contains(objdump.output, "flavor i386_THREAD_STATE")) << objdump.output;
  EXPECT_TRUE(Contains(objdump.output, "eip 0x00002000"));
}

TEST_F(MachOWriterTest, UniversalFileReadsBackThroughLipo) {
  const Bytes image32 = Write(SampleI386Image());
  const Bytes image64 = Write(SampleKernel());
  macho::Written universal = macho::WriteUniversal(
      {{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, image32}, {CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, image64}});
  ASSERT_TRUE(universal.ok()) << universal.error;
  const std::string path = dir.File("universal");
  WriteFile(path, universal.bytes);
  const ToolRun info = RunTool("llvm-lipo-14 -info " + path);
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_TRUE(Contains(info.output, "are: i386 x86_64")) << info.output;
  for (const auto &[arch, image] : {std::pair{"x86_64", image64}, std::pair{"i386", image32}}) {
    const std::string thin = dir.File(std::string("thin-") + arch);
    // Thinning cuts one slice out of the file, so the comparison below proves that padding between
    // slices changed nothing inside them.
    const ToolRun run = RunTool("llvm-lipo-14 " + path + " -thin " + arch + " -output " + thin);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(thin), image) << arch;
  }
  EXPECT_EQ(Load32(universal.bytes, 8 + 20 + 8) % 0x1000, 0u) << "slices start on their alignment";
}

TEST_F(MachOWriterTest, LittleEndianUniversalIsTheSameHeaderSwapped) {
  const std::vector<macho::Slice> slices = {{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Write(SampleI386Image())},
                                            {CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, Write(SampleKernel())}};
  const Bytes big = macho::WriteUniversal(slices).bytes;
  const Bytes little = macho::WriteUniversal(slices, macho::ByteOrder::Little).bytes;
  ASSERT_EQ(big.size(), little.size());
  // The universal header takes 8 bytes and each of the two entries 20, so the header ends at 48.
  // Every field in it is 32 bits wide, which is why swapping word by word is a complete
  // conversion.
  const size_t headerEnd = 8 + 2 * 20;
  for (size_t i = 0; i < headerEnd; i += 4) EXPECT_EQ(Load32(little, i), __builtin_bswap32(Load32(big, i))) << i;
  EXPECT_TRUE(std::equal(big.begin() + headerEnd, big.end(), little.begin() + headerEnd));
  EXPECT_EQ(Load32(little, 0), FAT_MAGIC);
}

TEST_F(MachOWriterTest, RefusesImagesItCannotLayOut) {
  struct Case {
    const char *what;
    void (*spoil)(macho::Image &);
  };
  // Segment and section names have 16 bytes in the file; the names here have 20 and 18 characters.
  // The size case is over by a single byte, and the zero-fill case shrinks the memory from 0x3000
  // to 0x2000.
  const Case cases[] = {
      {"long segment name", [](macho::Image &i) { i.segments[1].name = "__DATA_TOO_LONG_NAME"; }},
      {"long section name", [](macho::Image &i) { i.segments[1].sections[0].name = "__a_very_long_name"; }},
      {"section past the data", [](macho::Image &i) { i.segments[1].sections[0].size = kDataFileSize + 1; }},
      {"section before its segment", [](macho::Image &i) { i.segments[1].sections[0].address -= 8; }},
      {"zero fill past the memory", [](macho::Image &i) { i.segments[1].memorySize = 0x2000; }},
      {"two header segments", [](macho::Image &i) { i.segments[1].holdsHeader = true; }},
      {"no room for the header",
       [](macho::Image &i) {
         // The header's segment now has 256 bytes, too few even for the segment commands: 72 + 232
         // + 72 = 376.
         i.segments[0].data.resize(0x100);
         // Without its sections the segment has none lying past the shortened data, so the missing
         // header room is what remains to refuse.
         i.segments[0].sections.clear();
       }},
      {"code over the header", [](macho::Image &i) { i.segments[0].sections[0].address = kBase + 0x10; }},
  };
  for (const Case &c : cases) {
    // A fresh sample for each case keeps one spoiled field from hiding the next.
    macho::Image image = SampleKernel();
    c.spoil(image);
    EXPECT_FALSE(macho::WriteImage(image).ok()) << c.what;
  }
  macho::Image tooHigh = SampleI386Image();
  // This is 2^32, the first address that a 32-bit segment command cannot express.
  tooHigh.segments[0].address = 0x100000000ULL;
  EXPECT_FALSE(macho::WriteImage(tooHigh).ok());
}

}  // namespace
