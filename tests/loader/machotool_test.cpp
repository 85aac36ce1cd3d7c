// machotool, the kernel-image builder: its output read by LLVM's object readers and
// loaded by LoadMachO, from raw section files and from ELF files that clang's assembler
// and lld produced.
#include <sstream>

#include "state/kernel_slide.h"
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// The distance the loader is expected to move a kernel after SetKernelSlide(true, 1). It applies
// to physical and virtual addresses alike.
constexpr uint64_t kSlide = 0x200000;

// 32-bit code the loader jumps to, then 64-bit data: a pointer to the entry and _IdlePML4.
constexpr char kKernelSource[] = R"(
  .text
  .globl _start
_start:
  .code32
  movl $0x1234, %eax
  hlt
  jmp _start
  .code64
  .p2align 4
  .globl _spin
_spin:
  pause
  jmp _spin
  .data
  .p2align 3
  .globl _entryPointer
_entryPointer: .quad _start
  .globl _IdlePML4
_IdlePML4: .quad 0x5000
  .bss
  .globl _stack
_stack: .zero 0x2000
)";

// Drives machotool as a separate process and then loads its output into simulated memory with
// LoadMachO. A test therefore sees both what the file says and where the loader really puts code,
// pointers and symbols. Tests that want a slide set it before calling LoadFile, because the loader
// applies it while loading.
class MachOToolTest : public SimTest {
 protected:
  ToolRun Tool(const std::string &arguments) { return RunTool(MachoTool() + " " + arguments); }

  // Assembles and links the kernel source; with pie the image is position-independent.
  std::string BuildElf(bool pie) {
    // The source and object names are the same for both variants and get overwritten; only the
    // linked file has a name of its own.
    const std::string source = dir.File("kernel.s"), object = dir.File("kernel.o"),
                      elf = dir.File(pie ? "kernel-pie.elf" : "kernel.elf");
    WriteText(source, kKernelSource);
    const ToolRun assemble = RunTool("llvm-mc -filetype=obj -triple=x86_64-unknown-none " + source + " -o " + object);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot stand
    // in a function that returns a string. A failed step is reported, yet the path is still
    // returned.
    EXPECT_EQ(assemble.status, 0) << assemble.output;
    // The fixed variant pins .text at 0x201000 and .data at 0x203000 in the low digits, which lets
    // its test spell out addresses. The position-independent one fixes only the image base and
    // leaves section placement to the linker, so its test looks addresses up by symbol.
    const std::string addresses =
        pie ? "-pie --image-base=0xFFFFFF8000200000" : "-Ttext=0xFFFFFF8000201000 -Tdata=0xFFFFFF8000203000";
    const ToolRun link =
        RunTool("ld.lld -o " + elf + " " + object + " " + addresses + " -e _start -z max-page-size=4096 -z norelro");
    EXPECT_EQ(link.status, 0) << link.output;
    return elf;
  }

  // Loads a file through an in-memory handle. A failed load is recorded as a test failure but info
  // is returned anyway, so callers go on to check its fields.
  KernelImageInfo LoadFile(const std::string &path) {
    FileHandle file = MemoryFile(ReadFile(path));
    KernelImageInfo info = {};
    EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS) << path;
    FileClose(&file);
    return info;
  }

  ScratchDir dir;
};

// "address: bytes" of every instruction llvm-objdump disassembles.
std::vector<std::string> Instructions(const std::string &path) {
  const ToolRun run = RunTool("llvm-objdump -d " + path);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    // A symbol heading such as "ffffff8000201000 <_start>:" has no space after its colon, so this
    // search misses it and the line is skipped. The prefix test below drops lines that do not
    // start with a kernel address.
    const size_t colon = line.find(": ");
    if (line.rfind("ffffff80", 0) != 0 || colon == std::string::npos) continue;
    // The cut at the tab drops the mnemonic and operands, leaving the address and the encoded
    // bytes. Padding before the tab is trimmed next, so column widths do not affect the
    // comparison.
    std::string instruction = line.substr(0, line.find('\t', colon));
    while (!instruction.empty() && instruction.back() == ' ') instruction.pop_back();
    lines.push_back(instruction);
  }
  return lines;
}

TEST_F(MachOToolTest, RawSegmentsBecomeAKernel) {
  Bytes text(0x40);
  for (size_t i = 0; i < text.size(); ++i) text[i] = Pattern(i);
  Bytes data(0x10, 0);
  // The second quadword points at the code. Its own address is 0x203008 in the low digits, the one
  // passed to --rebase below.
  Store64(data, 8, 0xFFFFFF8000201000ULL);
  WriteFile(dir.File("text.bin"), text);
  WriteFile(dir.File("data.bin"), data);
  const std::string out = dir.File("kernel");
  // The __bss argument has an empty file field and a size of 0x2000, and it starts right behind
  // the 16 data bytes. _start is given without a section and _answer lies in none, so the two show
  // how the tool classifies bare addresses.
  const ToolRun run =
      Tool("--out " + out + " --entry 0xFFFFFF8000201000 --segment __TEXT:0xFFFFFF8000201000:" + dir.File("text.bin") +
           " --segment __DATA:0xFFFFFF8000203000:" + dir.File("data.bin") +
           " --segment __DATA,__bss:0xFFFFFF8000203010::0x2000 --symbol _IdlePML4:__DATA,__data:0xFFFFFF8000203000"
           " --symbol _start:0xFFFFFF8000201000 --symbol _answer:0x42 --section-ordinal __DATA,__data:15"
           " --rebase 0xFFFFFF8000203008 --pie");
  ASSERT_EQ(run.status, 0) << run.output;

  const ToolRun readobj = RunTool("llvm-readobj --file-headers --macho-segment --symbols " + out);
  ASSERT_EQ(readobj.status, 0) << readobj.output;
  const std::string &r = readobj.output;
  EXPECT_TRUE(Contains(r, "MH_PIE (0x200000)")) << r;
  // One section makes the command 72 + 80 = 152 bytes. The code was asked for at 0x201000, yet the
  // segment starts a page lower and spans two pages.
  EXPECT_TRUE(Contains(r, "Name: __TEXT\n  Size: 152\n  vmaddr: 0xFFFFFF8000200000\n  vmsize: 0x2000\n  fileoff: 0\n"))
      << "the header takes the page below the code";
  // The size means 15 sections: 72 + 15 * 80 = 1272. As __text is number 1, reaching ordinal 15
  // takes 13 sections ahead of __data, and __bss follows it. The memory, 0x10 + 0x2000 bytes,
  // rounds up to 0x3000.
  EXPECT_TRUE(Contains(r, "Name: __DATA\n  Size: 1272\n  vmaddr: 0xFFFFFF8000203000\n  vmsize: 0x3000\n"));
  EXPECT_TRUE(Contains(r, "Name: _IdlePML4 (") && Contains(r, "Section: __data (0xF)\n"));
  EXPECT_TRUE(Contains(r, "Name: _start (") && Contains(r, "Section: __text (0x1)\n"));
  EXPECT_TRUE(Contains(r, "Name: _answer (") && Contains(r, "Type: Abs (0x2)\n"));
  const ToolRun objdump = RunTool("llvm-objdump --macho --private-headers -r " + out);
  ASSERT_EQ(objdump.status, 0) << objdump.output;
  EXPECT_TRUE(Contains(objdump.output, "rip 0xffffff8000201000"));
  // The rebase address appears as an offset from __DATA: 0x203008 - 0x203000 = 8.
  EXPECT_TRUE(Contains(objdump.output, "00000008 False quad   False  UNSIGND False     15 (__DATA,__data)"))
      << objdump.output;
  EXPECT_EQ(ObjdumpSectionBytes(out, "__text"), text);

  SetKernelSlide(true, 1);
  const KernelImageInfo info = LoadFile(out);
  // The unslid physical entry would be 0x201000; adding the slide of 0x200000 gives 0x401000.
  EXPECT_EQ(info.entryPhysical, 0x401000u);
  EXPECT_EQ(info.idlePml4, 0xFFFFFF8000203000ULL + kSlide);
  EXPECT_EQ(0, std::memcmp(Physical(info.entryPhysical), text.data(), text.size()));
  // Both the place and the content move: the pointer is found at 0x203008 + 0x200000, and its
  // value has grown by the same slide.
  EXPECT_EQ(Load64(Physical(0x403008)), 0xFFFFFF8000201000ULL + kSlide);
  EXPECT_EQ(FindSymbolValue(&info, "_answer"), 0x42 + kSlide) << "absolute symbols are slid as well";
}

TEST_F(MachOToolTest, ElfKernelKeepsItsCodeAndSymbols) {
  const std::string elf = BuildElf(false);
  const std::string out = dir.File("kernel");
  const ToolRun run = Tool("--out " + out + " --elf " + elf + " --elf-symbols --section-ordinal __DATA,__data:15");
  ASSERT_EQ(run.status, 0) << run.output;

  const std::vector<std::string> elfCode = Instructions(elf);
  // The source has five instructions, besides any alignment padding. Without this bound two empty
  // listings would compare as equal.
  ASSERT_GE(elfCode.size(), 5u);
  EXPECT_EQ(Instructions(out), elfCode);
  const ToolRun symbols = RunTool("llvm-objdump -t " + out);
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  EXPECT_TRUE(Contains(symbols.output, "ffffff8000201000 g     F __TEXT,__text _start")) << symbols.output;
  // The code at _start takes 8 bytes, and the 16-byte alignment moves _spin on to 0x10.
  EXPECT_TRUE(Contains(symbols.output, "ffffff8000201010 g     F __TEXT,__text _spin"));
  // _IdlePML4 follows the 8-byte _entryPointer, and _stack follows both at 0x10.
  EXPECT_TRUE(Contains(symbols.output, "ffffff8000203008 g     O __DATA,__data _IdlePML4"));
  EXPECT_TRUE(Contains(symbols.output, "ffffff8000203010 g     O __DATA,__bss _stack"));
  const ToolRun headers = RunTool("llvm-objdump --macho --private-headers " + out);
  EXPECT_TRUE(Contains(headers.output, "rip 0xffffff8000201000")) << "the ELF entry point";
  EXPECT_TRUE(Contains(headers.output,
                       "sectname __bss\n   segname __DATA\n      addr 0xffffff8000203010\n"
                       "      size 0x0000000000002000\n"))
      << headers.output;

  const KernelImageInfo info = LoadFile(out);
  // No slide is set here, so the physical entry is simply the low part of the linked address.
  EXPECT_EQ(info.entryPhysical, 0x201000u);
  EXPECT_EQ(info.idlePml4, 0xFFFFFF8000203008ULL);
  EXPECT_EQ(FindSymbolValue(&info, "_spin"), 0xFFFFFF8000201010ULL);
  EXPECT_EQ(Load64(Physical(0x203000)), 0xFFFFFF8000201000ULL) << "_entryPointer";
  EXPECT_EQ(Load64(Physical(0x203010)), 0u) << "__bss is zero";
}

TEST_F(MachOToolTest, PieElfPointersMoveWithTheSlide) {
  const std::string out = dir.File("kernel");
  const ToolRun run = Tool("--out " + out + " --elf " + BuildElf(true) +
                           " --elf-symbols --pie --section-ordinal __DATA,__data:15 --entry _start");
  ASSERT_EQ(run.status, 0) << run.output;
  const ToolRun relocations = RunTool("llvm-objdump --macho -r " + out);
  // Only _entryPointer holds an address that must move. _IdlePML4 contains a plain number, and the
  // jumps are relative.
  EXPECT_TRUE(Contains(relocations.output, "Local relocation information 1 entries")) << relocations.output;

  SetKernelSlide(true, 1);
  const KernelImageInfo info = LoadFile(out);
  const uint64_t start = FindSymbolValue(&info, "_start");
  const uint64_t pointer = FindSymbolValue(&info, "_entryPointer");
  // A zero here would mean a failed lookup, and two failed lookups could make the comparisons
  // below meaningless.
  ASSERT_NE(start, 0u);
  ASSERT_NE(pointer, 0u);
  EXPECT_EQ(info.entryVirtual, start);
  // FindSymbolValue returns slid addresses, so the stored pointer can be compared with start
  // without adding the slide again.
  EXPECT_EQ(Load64(Physical(KernelVirtualToPhysical(pointer))), start) << "the pointer was slid like the code";
  EXPECT_EQ(info.idlePml4, FindSymbolValue(&info, "_IdlePML4"));
}

TEST_F(MachOToolTest, UniversalFilesInEitherByteOrder) {
  WriteFile(dir.File("i386"), Write(SampleI386Image()));
  WriteFile(dir.File("text.bin"), Bytes(0x20, 0x90));
  const std::string common = " --entry 0xFFFFFF8000201000 --segment __TEXT:0xFFFFFF8000201000:" + dir.File("text.bin") +
                             " --universal-slice i386:" + dir.File("i386");
  const std::string big = dir.File("big"), little = dir.File("little");
  ASSERT_EQ(Tool("--out " + big + common).status, 0);
  ASSERT_EQ(Tool("--out " + little + common + " --universal=le").status, 0);

  const ToolRun info = RunTool("llvm-lipo-14 -info " + big);
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_TRUE(Contains(info.output, "are: i386 x86_64")) << info.output;
  for (const std::string &path : {big, little}) {
    // The simulated machine is reset before each file, so the second load does not start from what
    // the first one left.
    simfw::Reset();
    EXPECT_EQ(LoadFile(path).entryPhysical, 0x201000u) << path;
  }
}

TEST_F(MachOToolTest, RefusesWhatItCannotBuild) {
  WriteFile(dir.File("text.bin"), Bytes(0x20, 0x90));
  const std::string text = " --segment __TEXT:0xFFFFFF8000201000:" + dir.File("text.bin");
  const std::string out = " --out " + dir.File("out");
  struct Case {
    std::string arguments;
    const char *message;
    int status = 1;  // 2: a wrong command line
  };
  // The tool exits with 2 for a bad command line and with 1, the default here, for an image it
  // cannot build. In the two overlap cases the text covers 0x201000 to 0x201020: data at 0x201010
  // collides byte for byte, while data at 0x201800 only shares its page.
  const Case cases[] = {
      {text + " --entry 0x1", "--out is needed", 2},
      {out + " --entry 0x1", "nothing to put in the image"},
      {out + text, "--entry is needed", 2},
      {out + text + " --entry _nowhere", "neither an address nor a known symbol"},
      {out + " --entry 0x1 --segment __DATA:0xFFFFFF8000201000:" + dir.File("text.bin"), "needs a __TEXT segment"},
      {out + text + " --entry 0x1 --segment __DATA:0xFFFFFF8000201010:" + dir.File("text.bin"), "overlap"},
      {out + text + " --entry 0x1 --segment __DATA:0xFFFFFF8000201800:" + dir.File("text.bin"),
       "overlap once rounded to pages"},
      {out + text + " --entry 0x1 --section-ordinal __TEXT,__text:15 --section-ordinal __TEXT,__nope:3", "no section"},
      {out + text + " --entry 0x1 --rebase 0xFFFFFF8000201000", "need a __DATA segment"},
      {out + text + " --entry 0x1 --symbol _x:__DATA:0x1", "no section __DATA"},
      {out + text + " --entry 0x1 --segment __TEXT", "wants SEG[,SECT]:ADDR:FILE[:SIZE]", 2},
      {out + text + " --entry 0x1 --segment __DATA:0x1:/nonexistent", "cannot read"},
      {out + " --elf " + dir.File("text.bin"), "not an ELF file"},
      {out + text + " --entry 0x1 --bogus", "unknown argument", 2},
  };
  for (const Case &c : cases) {
    const ToolRun run = Tool(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    // The message is checked as well as the status, since many different refusals share the same
    // exit code.
    EXPECT_TRUE(Contains(run.output, c.message)) << c.arguments << "\n" << run.output;
  }
}

}  // namespace
