// The assembled thunk as the loader carries it: the header's fixed offsets, the entry
// points the slot words name (checked against LLVM's disassembly of the object), the
// argument description of every service, and the embedded bytes.
#include <map>
#include <regex>
#include <sstream>

#include "loader/thunk_image.h"
#include "tests/runtime/runtime_support.h"

namespace {

using namespace runtime_test;

// The kernel build of the thunk, which the embedded image is checked against, and below it the
// user-process build that only the last test reads.
const std::string kObject = BuildPath("thunk64/thunk64.o");
const std::string kUserObject = BuildPath("thunk64/thunk64_user.o");

struct Service {
  const char *name;
  // Offset in the image header of the 32-bit word that holds this service's entry point. The word
  // is itself an offset from the image start, not an address.
  UINT32 slot;
  // For the size kinds that refer to another argument, sizeValue is that argument's zero-based
  // index. GetVariable's data has THUNK_SIZE_POINTED with 3, so its size is read through the
  // fourth argument, the InOut(4) one; SetVariable's data has THUNK_SIZE_ARGUMENT with 3, so the
  // fourth argument is the size itself.
  std::vector<ThunkArgumentDescriptor> arguments;
};
constexpr ThunkArgumentDescriptor In(UINT8 size) { return {1, 0, THUNK_SIZE_FIXED, size}; }
constexpr ThunkArgumentDescriptor Out(UINT8 size) { return {0, 1, THUNK_SIZE_FIXED, size}; }
constexpr ThunkArgumentDescriptor InOut(UINT8 size) { return {1, 1, THUNK_SIZE_FIXED, size}; }
// Neither copy flag is set, so the argument is handed on as a value and no size is needed.
constexpr ThunkArgumentDescriptor kValue = {0, 0, 0, 0};
constexpr ThunkArgumentDescriptor kStatus = {0, 0, 1, 0};
constexpr ThunkArgumentDescriptor kString = {1, 0, THUNK_SIZE_STRING, 0};

// In the order of the lists, as the services take their arguments.
const std::vector<Service> kServices = {
    {"GetTime", THUNK_SLOT_GET_TIME, {Out(16), Out(9)}},
    {"SetTime", THUNK_SLOT_SET_TIME, {In(16)}},
    {"GetWakeupTime", THUNK_SLOT_GET_WAKEUP_TIME, {Out(1), Out(1), Out(16)}},
    {"SetWakeupTime", THUNK_SLOT_SET_WAKEUP_TIME, {kValue, In(16)}},
    {"GetVariable", THUNK_SLOT_GET_VARIABLE, {kString, In(16), Out(4), InOut(4), {0, 1, THUNK_SIZE_POINTED, 3}}},
    {"GetNextVariableName", THUNK_SLOT_GET_NEXT_VARIABLE_NAME, {InOut(4), {1, 1, THUNK_SIZE_POINTED, 0}, InOut(16)}},
    {"SetVariable", THUNK_SLOT_SET_VARIABLE, {kString, In(16), kValue, kValue, {1, 0, THUNK_SIZE_ARGUMENT, 3}}},
    {"GetNextHighMonotonicCount", THUNK_SLOT_GET_NEXT_HIGH_MONOTONIC_COUNT, {Out(4)}},
    {"ResetSystem", THUNK_SLOT_RESET_SYSTEM, {kValue, kStatus, kValue, {1, 0, THUNK_SIZE_ARGUMENT, 2}}},
};

// Field by field, so a failed comparison means the copy direction or the size rule differs.
bool operator==(const ThunkArgumentDescriptor &a, const ThunkArgumentDescriptor &b) {
  return a.copyIn == b.copyIn && a.copyOut == b.copyOut && a.sizeKind == b.sizeKind && a.sizeValue == b.sizeValue;
}

const UINT8 *Image() { return ThunkImageBytes(); }
// No bounds check: the offset must lie at least four bytes before the end of the image.
UINT32 Word(UINTN offset) { return Load32(Image() + offset); }

// Offsets of the argument lists, found by walking them from offset 96.
std::vector<UINT32> ListOffsets() {
  // The result is in the order of kServices, so lists[i] belongs to kServices[i] in the tests
  // below.
  std::vector<UINT32> out;
  UINT32 at = THUNK_ARGUMENT_LISTS;
  for (size_t i = 0; i < kServices.size(); ++i) {
    out.push_back(at);
    // A list is a count word followed by that many 4-byte descriptors. GetTime has two, so its
    // list takes 12 bytes and SetTime's starts at 96 + 12 = 108; SetTime has one, which puts the
    // next at 116. The counts come from the image, so one wrong count shifts every later offset.
    at += 4 + 4 * Word(at);
  }
  return out;
}

// offset -> instruction text, from llvm-objdump's Intel-syntax listing.
std::map<UINT32, std::string> Disassembly(const std::string &object) {
  // Leaving out the raw bytes makes the text after the offset start with the mnemonic, which the
  // tests compare.
  const ToolRun run = RunProgram("llvm-objdump -d --no-show-raw-insn -M intel " + object);
  EXPECT_EQ(run.status, 0) << run.output;
  // Ordered by offset, so incrementing an iterator steps to the instruction that follows.
  std::map<UINT32, std::string> out;
  std::istringstream lines(run.output);
  // The leading blank is required, which drops label lines such as "0000000000000060 <Common>:"
  // and the section headings.
  const std::regex instruction(R"(^\s+([0-9a-f]+):\s+(\S.*)$)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, instruction)) out[std::stoul(m[1], nullptr, 16)] = m[2];
  return out;
}

// Reads llvm-nm's three columns as a plain token stream. It relies on every symbol being defined,
// since an undefined one is printed without an address and would shift the columns.
std::map<std::string, UINT64> Symbols(const std::string &object) {
  const ToolRun run = RunProgram("llvm-nm " + object);
  EXPECT_EQ(run.status, 0) << run.output;
  std::map<std::string, UINT64> out;
  std::istringstream lines(run.output);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) out[name] = std::stoull(address, nullptr, 16);
  return out;
}

// Lower case without padding, as llvm-objdump writes the target of a rip-relative operand: 96
// becomes "0x60".
std::string Hex(UINT64 v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

TEST(ThunkImage, ArgumentListsDescribeEveryService) {
  const std::vector<UINT32> lists = ListOffsets();
  for (size_t i = 0; i < kServices.size(); ++i) {
    const Service &s = kServices[i];
    ThunkArgumentList list = {};
    // Copies the count word and only the descriptors it counts: 4 + 4 * 5 = 24 bytes for
    // GetVariable.
    std::memcpy(&list, Image() + lists[i], 4 + 4 * Word(lists[i]));
    // Fatal on a mismatch, because the loop below indexes the list by the expected count.
    ASSERT_EQ(list.count, s.arguments.size()) << s.name;
    for (size_t a = 0; a < s.arguments.size(); ++a)
      EXPECT_TRUE(list.arguments[a] == s.arguments[a]) << s.name << " " << a;
  }
  // Strictly less, since code has to follow the last list.
  EXPECT_LT(lists.back() + 4 + 4 * Word(lists.back()), ThunkImageSize());
}

TEST(ThunkImage, HeaderWordsNameEntryPointsAndTheFilledFieldsStartEmpty) {
  for (UINTN at = 0; at < THUNK_SLOT_GET_TIME; ++at) EXPECT_EQ(Image()[at], 0) << "header byte " << at;
  // These two slots have no entry point in the image; their words are zero as assembled.
  EXPECT_EQ(Word(THUNK_SLOT_SET_VIRTUAL_ADDRESS_MAP), 0u);
  EXPECT_EQ(Word(THUNK_SLOT_CONVERT_POINTER), 0u);
  for (UINTN at = THUNK_SCRATCH_VIRTUAL; at < THUNK_ARGUMENT_LISTS; ++at) EXPECT_EQ(Image()[at], 0) << at;
  const std::vector<UINT32> lists = ListOffsets();
  // The first byte after the last list. The nine lists hold 26 descriptors, so they take 9 * 4 +
  // 26 * 4 = 140 bytes and the code can start at 96 + 140 = 236 at the earliest. An entry word
  // below that would point into data.
  const UINT32 codeStart = lists.back() + 4 + 4 * Word(lists.back());
  for (const Service &s : kServices) {
    EXPECT_GE(Word(s.slot), codeStart) << s.name;
    EXPECT_LT(Word(s.slot), ThunkImageSize()) << s.name;
  }
  EXPECT_GE(ThunkImageSize(), codeStart);
  EXPECT_LE(ThunkImageSize(), EFI_PAGE_SIZE) << "the image fills one page at most";

  // Ties the offsets that C++ code uses to the labels in the assembly, so moving a field on one
  // side alone fails here.
  const auto symbols = Symbols(kObject);
  EXPECT_EQ(symbols.at("ScratchVirtual"), THUNK_SCRATCH_VIRTUAL);
  EXPECT_EQ(symbols.at("SystemTableVirtual"), THUNK_SYSTEM_TABLE_VIRTUAL);
  EXPECT_EQ(symbols.at("IdlePml4Variable"), THUNK_IDLE_PML4_VARIABLE);
  EXPECT_EQ(symbols.at("ArgumentLists"), THUNK_ARGUMENT_LISTS);
  EXPECT_EQ(symbols.at("Thunk64ImageEnd"), ThunkImageSize());
}

// Each entry word points at a decoded instruction: the load of the service's slot, the
// address of its own argument list, then the jump to the common code.
TEST(ThunkImage, EntryWordsPointAtTheirServicesStubs) {
  const auto code = Disassembly(kObject);
  const std::vector<UINT32> lists = ListOffsets();
  for (size_t i = 0; i < kServices.size(); ++i) {
    const Service &s = kServices[i];
    // Only instruction starts are keys, so a word that points into the middle of an instruction
    // finds nothing.
    auto at = code.find(Word(s.slot));
    ASSERT_NE(at, code.end()) << s.name << ": no instruction starts at " << Hex(Word(s.slot));
    EXPECT_NE(at->second.find("mov\teax, dword ptr [rip"), std::string::npos) << s.name << ": " << at->second;
    // The disassembler appends the resolved address as a comment. The blank after it keeps a
    // shorter number from matching the start of a longer one, as 0x6 would match 0x60.
    EXPECT_NE(at->second.find("# " + Hex(s.slot) + " "), std::string::npos) << s.name << ": " << at->second;
    ++at;
    EXPECT_NE(at->second.find("lea\tr11, [rip"), std::string::npos) << s.name << ": " << at->second;
    // Catches a stub that loads the right slot but another service's argument list.
    EXPECT_NE(at->second.find("# " + Hex(lists[i]) + " "), std::string::npos) << s.name << ": " << at->second;
    ++at;
    EXPECT_NE(at->second.find("jmp"), std::string::npos) << s.name << ": " << at->second;
    EXPECT_NE(at->second.find("<Common>"), std::string::npos) << s.name << ": " << at->second;
  }
  // UpdateCapsule is absent from kServices because its stub loads no argument list and never
  // reaches the common code.
  auto capsule = code.find(Word(THUNK_SLOT_UPDATE_CAPSULE));
  ASSERT_NE(capsule, code.end());
  EXPECT_EQ(capsule->second, "xor\teax, eax") << "UpdateCapsule answers 0 at once";
  EXPECT_EQ(std::next(capsule)->second, "ret");
}

TEST(ThunkImage, TheEmbeddedBytesAreTheAssembledBlockWithoutRelocations) {
  const Bytes flat = ReadFile(BuildPath("thunk64/thunk64.bin"));
  ASSERT_EQ(flat.size(), ThunkImageSize());
  // Fails when the embedded copy has fallen out of step with the assembled binary.
  EXPECT_EQ(flat, Bytes(Image(), Image() + ThunkImageSize()));
  const ToolRun relocations = RunProgram("llvm-objdump -r " + kObject);
  ASSERT_EQ(relocations.status, 0) << relocations.output;
  // The heading is printed only for a section that has relocations. With none, the flat bytes need
  // no patching by a linker.
  EXPECT_EQ(relocations.output.find("RELOCATION RECORDS"), std::string::npos) << relocations.output;
  const ToolRun headers = RunProgram("llvm-objdump -h " + kObject);
  EXPECT_NE(headers.output.find("elf64-x86-64"), std::string::npos) << headers.output;
}

// The execution test runs the user-process build: up to the common code it is the same
// bytes, and only the kernel build touches CR3, interrupts and the task-switched flag.
TEST(ThunkImage, TheUserProcessBuildDiffersOnlyInThePrivilegedSteps) {
  const auto kernelSymbols = Symbols(kObject);
  const auto userSymbols = Symbols(kUserObject);
  const UINT64 common = kernelSymbols.at("Common");
  EXPECT_EQ(userSymbols.at("Common"), common);
  const Bytes user = ReadFile(BuildPath("thunk64/thunk64_user.bin"));
  // Guards the iterator range below, which would run past the end of a shorter file.
  ASSERT_GE(user.size(), common);
  EXPECT_EQ(Bytes(user.begin(), user.begin() + common), Bytes(Image(), Image() + common));

  // Offsets are left out and each instruction ends in a newline, so a search text ending in one
  // matches only up to the end of an instruction.
  auto listing = [](const std::map<UINT32, std::string> &code) {
    std::string all;
    for (const auto &[offset, text] : code) all += text + "\n";
    return all;
  };
  const std::string kernel = listing(Disassembly(kObject));
  const std::string userCode = listing(Disassembly(kUserObject));
  // Each text must be found in the kernel build as well as be missing from the other. Otherwise a
  // change in the disassembler's spelling would let the second check pass without testing
  // anything.
  for (const char *privileged : {"cli\n", "clts\n", "mov\tcr3, rdx\n", "mov\tcr3, rax\n", "mov\trax, cr3\n"}) {
    EXPECT_NE(kernel.find(privileged), std::string::npos) << privileged;
    EXPECT_EQ(userCode.find(privileged), std::string::npos) << privileged;
  }
  EXPECT_NE(kernel.find("push\t80\n"), std::string::npos) << "the kernel's 32-bit code selector 0x50";
  // The newline matters: without it "push 80" would satisfy this search too.
  EXPECT_NE(kernel.find("push\t8\n"), std::string::npos) << "and its 64-bit one";
}

}  // namespace
