// The test kernel of the QEMU scenarios, off the loader: both variants read by LLVM's
// Mach-O readers and placed by LoadMachO, and the report read back by e2e/lib/kernel_report.py.
// Booting it in QEMU belongs to e2e/: e2e/fakeboot checks its own checks on hand-offs laid
// out by hand, the scenarios run it behind the loader.
#include <cstdio>
#include <sstream>

#include "state/kernel_slide.h"
#include "devicetree/device_tree.h"
#include "decompress/decompress.h"
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// Where both variants are linked to start; _start and the initial rip are checked against it. Its
// low 30 bits, 0x201000, are the physical address expected for the unslid entry.
constexpr uint64_t kTextAddress = 0xFFFFFF8000201000ULL;
// How far SetKernelSlide(true, 1) moves a kernel that can move: the entry goes from physical
// 0x201000 to 0x401000.
constexpr uint64_t kSlide = 0x200000;

std::string Kernel(const std::string &name) { return std::string(DIDA_BINARY_DIR) + "/e2e/" + name; }
std::string KernelElf(const std::string &name) {
  return std::string(DIDA_BINARY_DIR) + "/testkernel/" + name + "/kernel.elf";
}
std::string Source(const std::string &path) { return std::string(DIDA_SOURCE_DIR) + "/" + path; }

// A symbol's value in the linked ELF file, 0 when it has none.
uint64_t ElfSymbol(const std::string &elf, const std::string &name) {
  // llvm-nm prints value, kind and name. An undefined symbol has no value, so its line yields two
  // words, the third extraction fails and the line is passed over. The first line with the exact
  // name wins.
  const ToolRun run = RunTool("llvm-nm " + elf);
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string value, kind, symbol;
    if (words >> value >> kind >> symbol && symbol == name) return std::stoull(value, nullptr, 16);
  }
  return 0;
}

class TestKernelTest : public SimTest {
 protected:
  // Runs LoadMachO over a file held in memory. The check is EXPECT because ASSERT needs a function
  // returning void, so after a failed load the test goes on with whatever info holds, zero where
  // nothing was written.
  KernelImageInfo Load(const std::string &path) {
    FileHandle file = MemoryFile(ReadFile(path));
    KernelImageInfo info = {};
    EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS) << path;
    FileClose(&file);
    return info;
  }
  ScratchDir dir;
};

TEST_F(TestKernelTest, BothVariantsAreKernelImages) {
  for (const std::string name : {"testkernel", "testkernel-pie"}) {
    const bool pie = name == "testkernel-pie";
    const ToolRun readobj = RunTool("llvm-readobj --file-headers --macho-segment --symbols " + Kernel(name));
    ASSERT_EQ(readobj.status, 0) << readobj.output;
    const std::string &r = readobj.output;
    EXPECT_TRUE(Contains(r, "Format: Mach-O 64-bit x86-64")) << name;
    EXPECT_TRUE(Contains(r, "FileType: Executable (0x2)")) << name;
    EXPECT_EQ(Contains(r, "MH_PIE (0x200000)"), pie) << name;
    // Matched as one run of lines, so that the size and address are those of the __TEXT entry and
    // not of a later one.
    EXPECT_TRUE(Contains(r, "Name: __TEXT\n  Size: 232\n  vmaddr: 0xFFFFFF8000200000\n")) << r;
    const size_t idle = r.find("Name: _IdlePML4 (");
    ASSERT_NE(idle, std::string::npos) << r;
    // The first section line after the symbol's name has to be the __data one. Looking for __data
    // alone could find the entry of some later symbol.
    EXPECT_EQ(r.find("Section: __data (0xF)\n", idle), r.find("Section: ", idle)) << "in section 15";
    const ToolRun headers = RunTool("llvm-objdump --macho --private-headers " + Kernel(name));
    EXPECT_TRUE(Contains(headers.output, "rip 0xffffff8000201000")) << headers.output;
    const ToolRun symbols = RunTool("llvm-objdump -t " + Kernel(name));
    EXPECT_TRUE(Contains(symbols.output, "ffffff8000201000 g     F __TEXT,__text _start")) << symbols.output;
    // A position-independent kernel needs local relocations so that stored pointers can follow the
    // slide; the fixed one must have none.
    const ToolRun relocations = RunTool("llvm-objdump --macho -r " + Kernel(name));
    EXPECT_EQ(Contains(relocations.output, "Local relocation information"), pie) << relocations.output;
  }
}

TEST_F(TestKernelTest, FixedKernelLoadsWhereItWasLinked) {
  // A slide is asked for although this kernel cannot take one, so the unslid entry shows that the
  // image has a say and not the setting alone.
  SetKernelSlide(true, 1);
  const KernelImageInfo info = Load(Kernel("testkernel"));
  EXPECT_EQ(info.entryVirtual, kTextAddress) << "a kernel that is not position-independent is not slid";
  EXPECT_EQ(info.entryPhysical, 0x201000u);
  EXPECT_EQ(info.idlePml4, ElfSymbol(KernelElf("testkernel"), "_IdlePML4"));
  // Without this, a symbol missing from the ELF file, which ElfSymbol gives as 0, would agree with
  // an idlePml4 left at zero.
  EXPECT_NE(info.idlePml4, 0u);
  EXPECT_EQ(Physical(info.entryPhysical)[0], 0xFA) << "the entry begins with cli";
}

TEST_F(TestKernelTest, PositionIndependentKernelMovesWithTheSlide) {
  SetKernelSlide(true, 1);
  const KernelImageInfo info = Load(Kernel("testkernel-pie"));
  const std::string elf = KernelElf("testkernel-pie");
  EXPECT_EQ(info.entryVirtual, kTextAddress + kSlide);
  EXPECT_EQ(info.entryPhysical, 0x401000u);
  EXPECT_EQ(info.idlePml4, ElfSymbol(elf, "_IdlePML4") + kSlide);
  const uint64_t pointer = ElfSymbol(elf, "_ZN12_GLOBAL__N_113gStartPointerE");
  ASSERT_NE(pointer, 0u) << "the kernel keeps a pointer to _start in its data";
  // Both the pointer's own place and its content move. A pointer linked at 0xFFFFFF8000205000,
  // say, sits at 0xFFFFFF8000405000 after the slide, and the mask turns that into physical
  // 0x405000; the eight bytes there must name the slid _start.
  EXPECT_EQ(Load64(Physical((pointer + kSlide) & 0x3FFFFFFF)), kTextAddress + kSlide);
}

// Report lines as the kernel writes a block, 32 bytes a line.
std::string BlockLines(const std::string &tag, const Bytes &bytes, uint32_t crc) {
  std::string text;
  char line[128];
  // 77 bytes give lines at 00000000, 00000020 and 00000040, the last with 13 bytes; an empty block
  // gets no data line, just the end line.
  for (size_t at = 0; at < bytes.size(); at += 32) {
    std::snprintf(line, sizeof line, "KERNEL: %s %08zX: ", tag.c_str(), at);
    text += line;
    for (size_t i = at; i < bytes.size() && i < at + 32; ++i) {
      std::snprintf(line, sizeof line, "%02X", bytes[i]);
      text += line;
    }
    text += "\n";
  }
  // The checksum comes from the caller and is not worked out here, so that a test can write an end
  // line that disagrees with its data.
  std::snprintf(line, sizeof line, "KERNEL: %s end length=%zu crc32=0x%08X\n", tag.c_str(), bytes.size(), crc);
  return text + line;
}

// The reflected CRC-32 that Python's zlib computes, bit by bit: it starts from all ones and is
// inverted at the end. For no bytes the two cancel and the result is 0, which is what the empty
// block in the test below is given.
uint32_t Crc32(const Bytes &bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the bit about to be shifted out is set and 0 otherwise, so
    // the polynomial goes in without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

TEST_F(TestKernelTest, ReportBlocksReadBackAsTheirBytes) {
  // 77 ends in the middle of a line and 64 exactly at the end of one; the record block written
  // below is empty.
  Bytes odd(77), exact(64);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = Pattern(i);
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = Pattern(i + 5);
  const std::string log = dir.File("debug.log");
  WriteText(log, "firmware noise\nKERNEL: start\n" + BlockLines("dt", odd, Crc32(odd)) +
                     "KERNEL: bootargs revision=0\n" + BlockLines("keystore", exact, Crc32(exact)) +
                     BlockLines("record", {}, 0));
  const std::string script = "python3 " + Source("e2e/lib/kernel_report.py") + " " + log;
  for (const auto &[tag, bytes] : {std::pair<std::string, Bytes>{"dt", odd}, {"keystore", exact}, {"record", {}}}) {
    const ToolRun run = RunTool(script + " --block " + tag + " " + dir.File(tag));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFile(dir.File(tag)), bytes) << tag;
  }
  EXPECT_NE(RunTool(script + " --block missing " + dir.File("x")).status, 0);
}

TEST_F(TestKernelTest, DamagedReportBlocksAreRefused) {
  Bytes bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = Pattern(i);
  const std::string good = BlockLines("dt", bytes, Crc32(bytes));
  // The length is the distance between the first two newlines, which equals the second line with
  // its own newline: with newlines at p and q, the q - p characters from p + 1 on end at q.
  const std::string secondLine =
      good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n'));
  // The damage in turn: a flipped checksum bit; the line at 0x20 taken out, so that 0x40 follows
  // 0x00; the end line cut off; 99 bytes under an end line rewritten to say 100. That last one
  // also carries the checksum of all 100 bytes, yet the length is what must be reported.
  struct Case {
    std::string text, message;
  } cases[] = {
      {BlockLines("dt", bytes, Crc32(bytes) ^ 1), "do not match the CRC-32"},
      {std::string(good).erase(good.find(secondLine), secondLine.size()), "where 0x20 was due"},
      {good.substr(0, good.rfind("KERNEL: dt end")), "no end line"},
      {BlockLines("dt", Bytes(bytes.begin(), bytes.end() - 1), Crc32(bytes))
           .replace(BlockLines("dt", Bytes(bytes.begin(), bytes.end() - 1), Crc32(bytes)).find("length=99"), 9,
                    "length=100"),
       "99 bytes where the end line says 100"},
  };
  for (const Case &c : cases) {
    const std::string log = dir.File("debug.log");
    WriteText(log, c.text);
    const ToolRun run =
        RunTool("python3 " + Source("e2e/lib/kernel_report.py") + " " + log + " --block dt " + dir.File("dt"));
    EXPECT_EQ(run.status, 1) << c.text;
    EXPECT_TRUE(Contains(run.output, c.message)) << run.output;
  }
}

TEST_F(TestKernelTest, ReportViewsGoThroughDtdump) {
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  ASSERT_NE(chosen, nullptr);
  static const char kArgs[] = "-v testkernel-probe=x";
  // sizeof counts the terminating NUL, so it is stored as part of the property.
  ASSERT_EQ(DeviceTreeAddProperty(chosen, "boot-args", kArgs, sizeof kArgs, true), EFI_SUCCESS);
  void *flat = nullptr;
  UINT32 length = 0;
  ASSERT_EQ(DeviceTreeFlatten(&flat, &length), EFI_SUCCESS);
  const Bytes tree(static_cast<uint8_t *>(flat), static_cast<uint8_t *>(flat) + length);
  gBS->FreePool(flat);
  DeviceTreeReset();

  const std::string log = dir.File("debug.log");
  WriteText(log, BlockLines("dt", tree, Crc32(tree)));
  const ToolRun run = RunTool("python3 " + Source("e2e/lib/kernel_report.py") + " " + log + " --views " + dir.File("") +
                              " " + DIDA_BINARY_DIR);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile(dir.File("dt.bin")), tree);
  const std::string text(reinterpret_cast<const char *>(ReadFile(dir.File("tree.log")).data()),
                         ReadFile(dir.File("tree.log")).size());
  EXPECT_TRUE(Contains(text, "chosen")) << text;
  EXPECT_TRUE(Contains(text, "-v testkernel-probe=x")) << text;
}

// The harness's {adler32:FILE}, {crc32:FILE} and {hex:FILE} in scenario checks: the checksums
// of the file's bytes (Python's zlib against the loader's Adler-32 and the CRC-32 here) and
// the bytes themselves, in the form the logs show them, and escaped in regular expressions.
TEST_F(TestKernelTest, ScenarioChecksTakeTheChecksumsOfFiles) {
  const Bytes letters(68, 'y');  // its Adler-32's four bytes are printable, so dtdump shows text
  const Bytes abc = {'a', 'b', 'c'};
  WriteFile(dir.File("letters.bin"), letters);
  WriteFile(dir.File("abc.bin"), abc);
  WriteFile(dir.File("key.bin"), Bytes{0xAB, 0x0C, 0xF1});
  // The scratch directory plays the build directory: build/abc.bin in a case means the file
  // written here, and the real tools are linked in beside it.
  ASSERT_EQ(RunTool("ln -s " + std::string(DIDA_BINARY_DIR) + "/tools " + dir.File("tools")).status, 0);
  // 68 times 'y' (121) gives a low half of 1 + 68 * 121 = 0x2025 and a high half of 0x555A, so the
  // sum is 0x555A2025. Its bytes in little-endian order read as the text "% ZU".
  const uint32_t lettersSum = ComputeAdler32(letters.data(), letters.size());
  const std::string lettersText(reinterpret_cast<const char *>(&lettersSum), 4);
  for (char c : lettersText) ASSERT_TRUE(c >= 0x20 && c < 0x7F && c != '"' && c != '\\') << "fixture";
  char number[64];
  std::snprintf(number, sizeof number, "<0x%08x> 0x%08X", ComputeAdler32(abc.data(), abc.size()), Crc32(abc));

  // Prints the text expanded, then whether the expanded regular expression matches it.
  const std::string script =
      "python3 -c 'import re, sys; sys.path.insert(0, sys.argv[1]); import harness; "
      "t, b = sys.argv[2], sys.argv[3]; plain = harness.expand_file_values(t, b, \"here\", False); "
      "print(plain); print(bool(re.fullmatch(harness.expand_file_values(t, b, \"here\", True), plain)))' " +
      Source("e2e/lib") + " ";
  // matchesItself is false for [0-9]{8}: without a placeholder it stays an expression for eight
  // digits, which its own text is not. Only inserted values are escaped.
  struct Case {
    std::string text, expanded;
    bool matchesItself;  // the expanded expression matches the expanded text
  } cases[] = {
      {"sum = {adler32:build/abc.bin} {crc32:build/abc.bin};", std::string("sum = ") + number + ";", true},
      // Unescaped, "(no NUL)" would be a group that does not match its own parentheses.
      {"= {adler32:build/letters.bin};", "= \"" + lettersText + "\" (no NUL);", true},
      {"[0-9]{8} stays", "[0-9]{8} stays", false},
      {"key {hex:build/key.bin} {HEX:build/key.bin}", "key ab0cf1 AB0CF1", true},
  };
  for (const Case &c : cases) {
    const ToolRun run = RunTool(script + "'" + c.text + "' " + dir.File(""));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, c.expanded + "\n" + (c.matchesItself ? "True" : "False") + "\n") << c.text;
  }
  // "here" is the place name the script passes in; a missing file has to be reported with it and
  // with the placeholder as written.
  const ToolRun missing = RunTool(script + "'{crc32:build/none.bin}' " + dir.File(""));
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.output, "here: {crc32:build/none.bin}: No such file")) << missing.output;
}

}  // namespace
