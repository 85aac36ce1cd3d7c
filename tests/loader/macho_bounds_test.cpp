// Images whose commands, segments or tables do not fit the buffers they live in: each is
// refused with EFI_LOAD_ERROR, the commands buffer is given back and the pages around the
// kernel are not touched.
#include "state/kernel_slide.h"
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// What SetKernelSlide(true, 1) adds to each address. Rows that need an exact slid address subtract
// it first: __DATA stored at 0xFFFFFFFFFFFFD000 - kSlide slides back to 0xFFFFFFFFFFFFD000, and
// its 0x3000 bytes then end at 2^64, which wraps to 0 in 64 bits.
constexpr uint64_t kSlide = 0x200000;

// Field offsets inside the records, as the format fixes them.
constexpr uint32_t kNcmds = 16, kSizeofcmds = 20;
// From here on the offsets count from the start of a load command and are added to Image::Text(),
// Symtab() and so on. The two above count from the start of the image.
constexpr uint32_t kCmdsize = 4;
// The first four fields are 64 bits wide, the section count 32. Add32 on a file size therefore
// changes only its low half, which is enough for the small values here.
constexpr uint32_t kSegVmaddr = 24, kSegVmsize = 32, kSegFileoff = 40, kSegFilesize = 48, kSegNsects = 64;
constexpr uint32_t kSymoff = 8, kNsyms = 12, kStrsize = 20;
// Relocation addresses count from __DATA, 0x2000 into the image. So 0x4000 is the image's end at
// 0x6000, 0x4000 - 4 leaves half of the 8-byte pointer outside, and -0x2008 lies 8 bytes below
// __TEXT.
constexpr uint32_t kLocreloff = 72, kNlocrel = 76;
// The index follows the written table, not the order in SampleKernel. Adding or renaming a symbol
// there can move it, and the name rows would then spoil a different symbol.
constexpr uint32_t kIdlePml4Index = 3;  // table order: _counter, _main, _start, _IdlePML4

// A written kernel with the layout needed to find its records again, so that a row can overwrite
// one field and leave the rest valid.
struct Image {
  Bytes file;
  macho::Layout layout;
  // index counts among commands of the same kind. The command must exist, because the result is
  // dereferenced unchecked; the sample kernel has each one asked for here.
  uint32_t Command(uint32_t cmd, size_t index = 0) const { return *layout.CommandOffset(cmd, index); }
  uint32_t Text() const { return Command(LC_SEGMENT_64, 0); }
  uint32_t Data() const { return Command(LC_SEGMENT_64, 1); }
  uint32_t Linkedit() const { return Command(LC_SEGMENT_64, 2); }
  uint32_t Symtab() const { return Command(LC_SYMTAB); }
  uint32_t Dysymtab() const { return Command(LC_DYSYMTAB); }
  uint32_t Thread() const { return Command(LC_UNIXTHREAD); }
  uint32_t LinkeditFileOffset() const { return Load32(file, Linkedit() + kSegFileoff); }
  // A symbol entry begins with its 32-bit name offset, so a Set32 here redirects the name.
  uint32_t IdlePml4Entry() const { return layout.symbolsOffset + kIdlePml4Index * sizeof(MachONlist64); }
  void Set32(uint32_t offset, uint32_t value) { Store32(file, offset, value); }
  void Set64(uint32_t offset, uint64_t value) { Store64(file, offset, value); }
  void Add32(uint32_t offset, uint32_t delta) { Set32(offset, Load32(file, offset) + delta); }
};

Image Sample() {
  Image image;
  image.file = Write(SampleKernel(), &image.layout);
  return image;
}

struct Case {
  const char *what;
  // A plain function pointer, so the lambdas in the table cannot capture; all they need comes
  // through the image.
  void (*spoil)(Image &);
  bool slideOnly = false;  // relocations are only read with a slide; some addresses are picked for it
};

// Many values sit right at a limit. A thread command of 144 bytes ends where the instruction
// pointer begins: 16 bytes of headers plus 16 registers of 8. A dynamic symbol command of 72 stops
// just before the local relocation fields. 1 << 40 and 1 << 32 have a zero low half, so a check in
// 32 bits would miss them. __DATA with size 0x3FFFF000 is below 1 GiB by itself, but from 0x202000
// it ends at 0x40201000, past the window.
const Case kCases[] = {
    {"a command of size 0", [](Image &i) { i.Set32(i.Text() + kCmdsize, 0); }},
    {"a command smaller than its header", [](Image &i) { i.Set32(i.Data() + kCmdsize, 4); }},
    {"the last command runs past the commands", [](Image &i) { i.Add32(i.Thread() + kCmdsize, 8); }},
    {"one command more than there are", [](Image &i) { i.Add32(kNcmds, 1); }},
    {"the commands run past the file", [](Image &i) { i.Set32(kSizeofcmds, i.file.size()); }},
    {"the commands are cut short", [](Image &i) { i.Set32(kSizeofcmds, 100); }},
    {"more sections than the segment command holds", [](Image &i) { i.Add32(i.Data() + kSegNsects, 1); }},
    {"a segment command too small for its fields", [](Image &i) { i.Set32(i.Symtab(), LC_SEGMENT_64); }},
    {"a segment's data runs past the file", [](Image &i) { i.Add32(i.Linkedit() + kSegFilesize, 0x100); }},
    {"a segment's file offset lies past the file", [](Image &i) { i.Set64(i.Data() + kSegFileoff, 1ULL << 40); }},
    {"__TEXT does not start the file", [](Image &i) { i.Set64(i.Text() + kSegFileoff, 0x10); }},
    {"__TEXT is too small for the header", [](Image &i) { i.Set64(i.Text() + kSegVmsize, 0x200); }},
    {"a segment runs past the 1 GiB window", [](Image &i) { i.Set64(i.Data() + kSegVmsize, 0x3FFFF000); }},
    {"a segment ends at the top of the address space",
     [](Image &i) { i.Set64(i.Data() + kSegVmaddr, 0xFFFFFFFFFFFFD000ULL - kSlide); }, true},
    {"a segment at virtual address 0", [](Image &i) { i.Set64(i.Data() + kSegVmaddr, 0 - kSlide); }, true},
    {"a segment larger than the window", [](Image &i) { i.Set64(i.Data() + kSegVmsize, 1ULL << 32); }},
    {"the symbol table starts before __LINKEDIT",
     [](Image &i) { i.Set32(i.Symtab() + kSymoff, i.LinkeditFileOffset() - 16); }},
    {"the symbol table runs past __LINKEDIT", [](Image &i) { i.Set32(i.Symtab() + kNsyms, 0x01000000); }},
    {"the string table runs past __LINKEDIT", [](Image &i) { i.Add32(i.Symtab() + kStrsize, 0x1000); }},
    {"a name outside the string table",
     [](Image &i) { i.Set32(i.IdlePml4Entry(), Load32(i.file, i.Symtab() + kStrsize)); }},
    {"a name running off the string table",
     [](Image &i) { i.Set32(i.Symtab() + kStrsize, Load32(i.file, i.IdlePml4Entry()) + 3); }},
    {"the relocations run past __LINKEDIT", [](Image &i) { i.Set32(i.Dysymtab() + kNlocrel, 0x00100000); }, true},
    {"the relocations start before __LINKEDIT",
     [](Image &i) { i.Set32(i.Dysymtab() + kLocreloff, i.LinkeditFileOffset() - 8); }, true},
    {"a relocation past every placed segment", [](Image &i) { i.Set32(i.layout.relocationsOffset, 0x4000); }, true},
    {"a relocation below every placed segment",
     [](Image &i) { i.Set32(i.layout.relocationsOffset, uint32_t(-0x2008)); }, true},
    {"a relocation across the end of the last segment",
     [](Image &i) { i.Set32(i.layout.relocationsOffset, 0x4000 - 4); }, true},
    {"a thread command too short for the instruction pointer", [](Image &i) { i.Set32(i.Thread() + kCmdsize, 144); }},
    {"a thread command too short for its flavor", [](Image &i) { i.Set32(i.Thread() + kCmdsize, 8); }},
    {"a symbol table command too short", [](Image &i) { i.Set32(i.Symtab() + kCmdsize, 16); }},
    {"a dynamic symbol table command too short", [](Image &i) { i.Set32(i.Dysymtab() + kCmdsize, 72); }},
};

class MachOBoundsTest : public SimTest {
 protected:
  // Pages right below and above where the kernel goes, filled with a pattern.
  void PlaceCanaries(uint64_t kernelPhysical, uint64_t kernelEnd) {
    // kernelEnd is exclusive, so the second page starts right behind the image. Unslid these are
    // 0x1FF000 and 0x206000.
    canaries_ = {kernelPhysical - 0x1000, kernelEnd};
    for (EFI_PHYSICAL_ADDRESS address : canaries_) {
      EFI_PHYSICAL_ADDRESS a = address;
      ASSERT_NE(PageAlloc(AllocateAddress, EfiLoaderData, 1, &a), nullptr);
      std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(a)), 0x5A, 0x1000);
    }
  }
  void ExpectCanariesIntact() const {
    for (EFI_PHYSICAL_ADDRESS address : canaries_) {
      const uint8_t *p = Physical(address);
      // ASSERT stops at the first changed byte, so an overrun reports where it began and not
      // thousands of failures.
      for (size_t i = 0; i < 0x1000; ++i) ASSERT_EQ(p[i], 0x5A) << std::hex << address + i;
    }
  }
  std::vector<EFI_PHYSICAL_ADDRESS> canaries_;
};

// The control for the table below: the same image, slides and guard pages load without a spoiled
// field, so a refusal there comes from the spoiling.
TEST_F(MachOBoundsTest, TheSampleKernelLoadsUnspoiled) {
  for (const bool slide : {false, true}) {
    simfw::Reset();
    if (slide) SetKernelSlide(true, 1);
    const uint64_t physical = slide ? 0x400000 : 0x200000;
    PlaceCanaries(physical, physical + 0x6000);
    FileHandle file = MemoryFile(Sample().file);
    KernelImageInfo info = {};
    EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS);
    FileClose(&file);
    ExpectCanariesIntact();
  }
}

TEST_F(MachOBoundsTest, EveryViolationIsALoadError) {
  for (const Case &c : kCases) {
    for (const bool slide : {true, false}) {
      if (c.slideOnly && !slide) continue;
      SCOPED_TRACE(std::string(c.what) + (slide ? " (slide)" : " (no slide)"));
      // The pages claimed in the last pass must be free again, because PlaceCanaries asks for the
      // same addresses.
      simfw::Reset();
      if (slide) SetKernelSlide(true, 1);
      const uint64_t physical = slide ? 0x400000 : 0x200000;
      PlaceCanaries(physical, physical + 0x6000);
      Image image = Sample();
      // Spoiling has to come before MemoryFile, which copies the bytes.
      c.spoil(image);
      FileHandle file = MemoryFile(image.file);
      // Counted after MemoryFile and compared before FileClose, so the file's own pool copy is in
      // both numbers and a difference can only come from LoadMachO.
      const size_t poolBefore = LivePoolRecords();
      KernelImageInfo info = {};
      EXPECT_EQ(LoadMachO(&file, &info), EFI_LOAD_ERROR);
      EXPECT_EQ(LivePoolRecords(), poolBefore);
      // A refused image must not leave a half-filled info; the processor type is still the zero it
      // started with.
      EXPECT_EQ(info.cpuType, 0u);
      FileClose(&file);
      ExpectCanariesIntact();
    }
  }
}

TEST_F(MachOBoundsTest, AnImageStaysInsideItsUniversalSlice) {
  struct UniversalCase {
    const char *what;
    // The universal file is already written when this runs, so changes must go into universal.
    // kernel only serves to find offsets, which count from sliceOffset there.
    void (*spoil)(Image &kernel, Bytes &universal, uint32_t sliceOffset);
    EFI_STATUS status;
  };
  const UniversalCase cases[] = {
      {"unspoiled", [](Image &, Bytes &, uint32_t) {}, EFI_SUCCESS},
      {"a segment runs into the next slice",
       [](Image &k, Bytes &u, uint32_t at) { Store32(u, at + k.Linkedit() + kSegFilesize, 0x1000); }, EFI_LOAD_ERROR},
      {"the commands run into the next slice",
       [](Image &k, Bytes &u, uint32_t at) { Store32(u, at + kSizeofcmds, k.file.size()); }, EFI_LOAD_ERROR},
      {"the slice runs past the file",
       [](Image &, Bytes &u, uint32_t) { Store32(u, 8 + 12, __builtin_bswap32(uint32_t(u.size()))); }, EFI_LOAD_ERROR},
  };
  for (const UniversalCase &c : cases) {
    SCOPED_TRACE(c.what);
    simfw::Reset();
    Image kernel = Sample();
    // The second slice adds 0x3000 bytes behind the kernel. An overrun of the kernel's slice thus
    // stays inside the file, and only a check against the slice itself can refuse it.
    Bytes universal = macho::WriteUniversal({{CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, kernel.file},
                                             {CPU_TYPE_ARM64, 0, Bytes(0x3000, 0x77)}})
                          .bytes;
    // Universal headers are big-endian, hence the swap. After the 8-byte file header the first
    // slice record holds its offset at 8 and its size at 12; the last row sets that size to the
    // whole file's length, so the slice ends sliceOffset bytes too far.
    const uint32_t sliceOffset = __builtin_bswap32(Load32(universal, 8 + 8));
    c.spoil(kernel, universal, sliceOffset);
    FileHandle file = MemoryFile(universal);
    KernelImageInfo info = {};
    EXPECT_EQ(LoadMachO(&file, &info), c.status);
    FileClose(&file);
  }
}

}  // namespace
