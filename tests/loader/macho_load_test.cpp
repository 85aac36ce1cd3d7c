// LoadMachO on the simulated firmware: where segments land and what they hold, the kernel
// slide in the header, the symbols and the pointers, and the images it refuses.
#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// Tests build a Mach-O image with Write, hand it to LoadMachO through a file handle, then compare
// the returned KernelImageInfo, the simulated physical memory and the firmware's allocation
// records with what went in. The fixture's helpers open and close the file and check memory
// ranges. The slide, the console text and the placed pages are firmware state outside the tests'
// own variables. A slide must therefore be set before the load, and loading to the same addresses
// again needs simfw::Reset first.
constexpr uint64_t kSlide = 0x200000;  // slide value 1
constexpr uint64_t kTextPhysical = 0x200000;

class MachOLoadTest : public SimTest {
 protected:
  EFI_STATUS Load(const Bytes &file, KernelImageInfo *info) {
    FileHandle handle = MemoryFile(file);
    const EFI_STATUS status = LoadMachO(&handle, info);
    FileClose(&handle);
    return status;
  }
  // An ASSERT leaves only the function it stands in: the first wrong byte ends this helper with
  // its physical address, and the calling test runs on.
  static void ExpectZero(uint64_t physical, uint64_t size) {
    const uint8_t *p = Physical(physical);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << std::hex << physical + i;
  }
  static void ExpectBytes(uint64_t physical, const Bytes &file, uint64_t fileOffset, uint64_t size) {
    ASSERT_EQ(0, std::memcmp(Physical(physical), file.data() + fileOffset, size)) << std::hex << physical;
  }
};

TEST_F(MachOLoadTest, PlacesEachSegmentAtItsAddressAndReportsWhere) {
  macho::Layout layout;
  const Bytes file = Write(SampleKernel(), &layout);
  const size_t poolBefore = LivePoolRecords();
  KernelImageInfo info = {};
  ASSERT_EQ(Load(file, &info), EFI_SUCCESS);

  EXPECT_EQ(info.textPhysical, kTextPhysical);
  EXPECT_EQ(info.textVirtual, kBase);
  EXPECT_EQ(info.lowVirtual, kBase);
  EXPECT_EQ(info.lowPhysical, kTextPhysical);
  EXPECT_EQ(info.highVirtual, kBase + 0x6000) << "the end of __LINKEDIT";
  EXPECT_EQ(info.highPhysical, kTextPhysical + 0x6000);
  EXPECT_EQ(info.entryVirtual, kBase + kCodeOffset);
  EXPECT_EQ(info.entryPhysical, kTextPhysical + kCodeOffset);
  EXPECT_EQ(info.cpuType, CPU_TYPE_X86_64);
  EXPECT_EQ(info.idlePml4, kBase + kIdlePml4Offset);

  // __TEXT: header and code from the file, the rest of its last page zero.
  ExpectBytes(kTextPhysical, file, 0, kCodeOffset + kCodeSize);
  // __TEXT takes two pages and its code starts in the second, at 0x1000, so the checked tail runs
  // from 0x1000 + kCodeSize to 0x2000.
  ExpectZero(kTextPhysical + kCodeOffset + kCodeSize, 0x2000 - kCodeOffset - kCodeSize);
  // __DATA: the file's bytes, then the zero-filled __bss.
  ExpectBytes(kTextPhysical + kDataOffset, file, layout.segmentFileOffsets[1], kDataFileSize);
  ExpectZero(kTextPhysical + kDataOffset + kDataFileSize, 0x3000 - kDataFileSize);
  ExpectBytes(kTextPhysical + 0x5000, file, layout.segmentFileOffsets[2], file.size() - layout.segmentFileOffsets[2]);

  UINT64 low = 0, top = 0;
  GetKernelPhysicalRange(&low, &top);
  EXPECT_EQ(low, kTextPhysical);
  EXPECT_EQ(top, kTextPhysical + 0x6000);
  EXPECT_EQ(LivePoolRecords(), poolBefore) << "the commands buffer is given back";
}

TEST_F(MachOLoadTest, VolumeFilesLoadLikeMemoryFiles) {
  const Bytes file = Write(SampleKernel());
  KernelImageInfo fromMemory = {};
  ASSERT_EQ(Load(file, &fromMemory), EFI_SUCCESS);
  // The first load still holds its pages at the fixed addresses; without the reset the second
  // would be refused with EFI_OUT_OF_RESOURCES.
  simfw::Reset();
  FileHandle handle = VolumeFile(file);
  KernelImageInfo fromVolume = {};
  ASSERT_EQ(LoadMachO(&handle, &fromVolume), EFI_SUCCESS);
  FileClose(&handle);
  EXPECT_EQ(0, std::memcmp(&fromMemory, &fromVolume, sizeof fromMemory));
  ExpectBytes(kTextPhysical, file, 0, kCodeOffset + kCodeSize);
}

TEST_F(MachOLoadTest, ZeroFillAndEmptySegments) {
  macho::Image image = SampleKernel();
  // With neither symbols nor relocations the written image has no __LINKEDIT, which is why the
  // block count below names four segments and not five.
  image.symbols.clear();
  image.localRelocations.clear();
  macho::Segment bss;  // nothing in the file, two pages in memory
  bss.name = "__BSS";
  bss.address = kBase + 0x10000;
  bss.memorySize = 0x2000;
  macho::Segment lowEmpty;  // no memory: neither placed nor counted
  lowEmpty.name = "__EMPTY";
  lowEmpty.address = kBase - 0x100000;
  lowEmpty.memorySize = 0;
  lowEmpty.data.assign(0x10, 0xEE);
  macho::Segment highEmpty = lowEmpty;
  // If they were counted, the two empty segments would stretch the kernel's range from kBase -
  // 0x100000 to kBase + 0x400000. The lowVirtual of kBase and highVirtual of kBase + 0x12000 below
  // show that they are skipped.
  highEmpty.address = kBase + 0x400000;
  macho::Segment shortMemory;  // more in the file than in memory: only the memory is read
  shortMemory.name = "__CONST";
  shortMemory.address = kBase + 0x8000;
  shortMemory.memorySize = 0x10;
  shortMemory.data.assign(0x3000, 0xCC);
  // The segment with the highest end, __BSS at 0x10000 + 0x2000, is not the last command: __CONST
  // at 0x8000 follows it. The reported top therefore has to be the largest end seen, not the end
  // of the final segment.
  image.segments.insert(image.segments.end(), {lowEmpty, bss, highEmpty, shortMemory});
  const Bytes file = Write(image);
  const size_t pagesBefore = MemoryLiveCount();
  KernelImageInfo info = {};
  ASSERT_EQ(Load(file, &info), EFI_SUCCESS);

  ExpectZero(kTextPhysical + 0x10000, 0x2000);
  for (uint64_t i = 0; i < 0x10; ++i) ASSERT_EQ(Physical(kTextPhysical + 0x8000)[i], 0xCC);
  ExpectZero(kTextPhysical + 0x8010, 0x1000 - 0x10);
  EXPECT_EQ(info.lowVirtual, kBase);
  EXPECT_EQ(info.highVirtual, kBase + 0x12000);
  EXPECT_EQ(info.highPhysical, kTextPhysical + 0x12000);
  EXPECT_EQ(MemoryLiveCount(), pagesBefore + 4) << "__TEXT, __DATA, __BSS and __CONST, one block each";
  bool bssBlock = false;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next)
    bssBlock |= r->physicalAddress == kTextPhysical + 0x10000 && r->size == 0x2000;
  EXPECT_TRUE(bssBlock);
}

TEST_F(MachOLoadTest, SlideMovesHeaderSymbolsEntryAndPointers) {
  SetKernelSlide(true, 1);
  ASSERT_EQ(GetSlideOffset(), kSlide);
  macho::Layout layout;
  const Bytes file = Write(SampleKernel(), &layout);
  KernelImageInfo info = {};
  ASSERT_EQ(Load(file, &info), EFI_SUCCESS);
  EXPECT_NE(BootModeTest(BOOT_MODE_SLIDE), 0u);

  EXPECT_EQ(info.textPhysical, 0x400000u);
  EXPECT_EQ(info.textVirtual, kBase + kSlide);
  EXPECT_EQ(info.lowVirtual, kBase + kSlide);
  EXPECT_EQ(info.highPhysical, 0x406000u);
  EXPECT_EQ(info.entryVirtual, kBase + kCodeOffset + kSlide);
  EXPECT_EQ(info.entryPhysical, 0x401000u);
  EXPECT_EQ(info.idlePml4, kBase + kIdlePml4Offset + kSlide);

  // The header in memory shows where every segment and section now is.
  const auto *header = reinterpret_cast<const MachOHeader64 *>(Physical(info.textPhysical));
  const uint64_t unslid[] = {kBase, kBase + kDataOffset, kBase + 0x5000};
  size_t index = 0;
  for (const MachOSegmentCommand64 *s = MachOFirstSegment(header); s; s = MachONextSegment(header, s), ++index) {
    ASSERT_LT(index, 3u);
    EXPECT_EQ(s->vmaddr, unslid[index] + kSlide) << index;
    const MachOSection64 *first = MachOFirstSection(s);
    // A lower bound is enough to catch a section left behind, because the slide is larger than the
    // whole image: an unmoved __text at kBase + 0x1000 lies below __TEXT's new start at kBase +
    // 0x200000.
    for (const MachOSection64 *section = first; section; section = MachONextSection(s, section))
      EXPECT_GE(section->addr, unslid[index] + kSlide) << section->sectname;
  }
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(MachOFirstSection(MachOFirstSegment(header))->addr, kBase + kCodeOffset + kSlide);

  // Symbols: defined and local ones move, the debugging entry does not.
  EXPECT_EQ(FindSymbolValue(&info, "_start"), kBase + kCodeOffset + kSlide);
  EXPECT_EQ(FindSymbolValue(&info, "_counter"), kBase + kDataOffset + 0x10 + kSlide);
  EXPECT_EQ(FindSymbolValue(&info, "_main"), kBase + kCodeOffset);
  EXPECT_EQ(FindSymbolValue(&info, "_IdlePML4"), info.idlePml4);

  // The two local relocations; the bytes around them are the file's.
  const uint64_t data = info.textPhysical + kDataOffset;
  EXPECT_EQ(Load64(Physical(data + kPointerA)), kBase + kCodeOffset + kSlide);
  EXPECT_EQ(Load64(Physical(data + kPointerB)), kBase + kDataOffset + 0x40 + kSlide);
  ExpectBytes(data + kPointerB + 8, file, layout.segmentFileOffsets[1] + kPointerB + 8, 0x100);
}

TEST_F(MachOLoadTest, KernelWithoutPieFlagTurnsTheSlideOff) {
  SetKernelSlide(true, 1);
  KernelImageInfo info = {};
  ASSERT_EQ(Load(Write(SampleKernel(kBase, /*pie=*/false)), &info), EFI_SUCCESS);
  // The slide was asked for before the load, so it is LoadMachO that clears both the mode bit and
  // the offset. Otherwise later users of GetSlideOffset would still add 0x200000 to a kernel that
  // did not move.
  EXPECT_EQ(BootModeTest(BOOT_MODE_SLIDE), 0u);
  EXPECT_EQ(GetSlideOffset(), 0u);
  EXPECT_EQ(info.textPhysical, kTextPhysical);
  EXPECT_EQ(info.idlePml4, kBase + kIdlePml4Offset);
  EXPECT_EQ(Load64(Physical(kTextPhysical + kDataOffset + kPointerA)), kBase + kCodeOffset);
}

TEST_F(MachOLoadTest, RefusedImagesSayWhyOnTheConsole) {
  const macho::Image image32 = SampleI386Image();
  // A universal entry marked x86-64 whose image is a 32-bit one.
  const Bytes mislabelled = macho::WriteUniversal({{CPU_TYPE_X86_64, 3, Write(image32)}}).bytes;
  KernelImageInfo info = {};
  // Selection goes by the CPU type in the universal entry, so this image is picked and turned down
  // only afterwards, with a message.
  EXPECT_EQ(Load(mislabelled, &info), EFI_LOAD_ERROR);
  EXPECT_EQ(simfw::ConsoleText(), "Booting from 32-bit kernelcache is not supported.\r\n");

  simfw::ClearConsole();
  macho::Image wrongThread = SampleKernel();
  wrongThread.thread = macho::X86ThreadState32(0x201000);
  info = {};
  EXPECT_EQ(Load(Write(wrongThread), &info), EFI_LOAD_ERROR);
  EXPECT_EQ(simfw::ConsoleText(), "Only 64-bit version of LC_UNIXTHREAD is supported.\r\n");
  EXPECT_EQ(info.cpuType, 0u) << "set only when the load succeeds";

  // A plain 32-bit image is not even selected: no message.
  simfw::ClearConsole();
  EXPECT_EQ(Load(Write(image32), &info), EFI_NOT_FOUND);
  EXPECT_EQ(simfw::ConsoleText(), "");
  // Nor is a container on its own.
  Bytes container = {'c', 'o', 'm', 'p'};
  // The padding makes the refusal depend on the contents and not on a short read, which gives
  // EFI_DEVICE_ERROR. SelectMachOSlice accepts a container, so LoadMachO has to turn it down
  // itself.
  container.resize(512);
  EXPECT_EQ(Load(container, &info), EFI_NOT_FOUND);
}

TEST_F(MachOLoadTest, OnlyAbsoluteEightByteLocalRelocationsAreApplied) {
  struct Case {
    const char *what;
    macho::Relocation bad;
  };
  // The length field is a power of two, so 2 means 1 << 2 = 4 bytes. In the external entry the
  // number 1 is a symbol index and not a section.
  const Case cases[] = {
      {"pc-relative", {0x110, kDataSection, true, kRelocLength8, false, X86_64_RELOC_UNSIGNED}},
      {"four bytes wide", {0x110, kDataSection, false, 2, false, X86_64_RELOC_UNSIGNED}},
      {"external", {0x110, 1, false, kRelocLength8, true, X86_64_RELOC_UNSIGNED}},
      {"another type", {0x110, kDataSection, false, kRelocLength8, false, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    macho::Image image = SampleKernel();
    // The bad entry stands between two good ones, so the two pointers show how far the loader got:
    // with a slide, A has moved and B keeps its link-time value.
    image.localRelocations = {{int32_t(kPointerA), kDataSection}, c.bad, {int32_t(kPointerB), kDataSection}};
    const Bytes file = Write(image);
    for (const bool slide : {true, false}) {
      // The pass without a slide never sets one, so it depends on this reset to drop the slide of
      // the pass before.
      simfw::Reset();
      if (slide) SetKernelSlide(true, 1);
      KernelImageInfo info = {};
      const uint64_t data = (slide ? 0x400000 : kTextPhysical) + kDataOffset;
      if (slide) {
        EXPECT_EQ(Load(file, &info), EFI_LOAD_ERROR);
        EXPECT_EQ(Load64(Physical(data + kPointerA)), kBase + kCodeOffset + kSlide) << "entries before stay applied";
        EXPECT_EQ(Load64(Physical(data + kPointerB)), kBase + kDataOffset + 0x40) << "entries after are not";
      } else {
        EXPECT_EQ(Load(file, &info), EFI_SUCCESS) << "without a slide the relocations are not looked at";
        EXPECT_EQ(Load64(Physical(data + kPointerA)), kBase + kCodeOffset);
      }
    }
  }
}

TEST_F(MachOLoadTest, TablesNeedTheSegmentsTheyLiveIn) {
  // A symbol table before __LINKEDIT is placed.
  macho::Image early = SampleKernel();
  // The 16 zero bytes are the body after the 8-byte command header, making up the 24 bytes of a
  // symbol table command. Being first in command order, it is reached before a segment has been
  // placed.
  early.extraCommands.push_back({LC_SYMTAB, Bytes(16, 0), std::nullopt, /*first=*/true});
  KernelImageInfo info = {};
  EXPECT_EQ(Load(Write(early), &info), EFI_LOAD_ERROR);

  // Local relocations with no __DATA: refused with a slide, ignored without one.
  macho::Image noData = SampleKernel();
  // The new name starts with __DATA, so a comparison by prefix would still accept it; the refusal
  // with a slide shows that the full name counts.
  noData.segments[1].name = "__DATA_CONST";
  const Bytes file = Write(noData);
  simfw::Reset();
  info = {};
  EXPECT_EQ(Load(file, &info), EFI_SUCCESS);
  simfw::Reset();
  SetKernelSlide(true, 1);
  info = {};
  EXPECT_EQ(Load(file, &info), EFI_LOAD_ERROR);
}

TEST_F(MachOLoadTest, SegmentPagesThatCannotBeHad) {
  const Bytes file = Write(SampleKernel());
  const size_t poolBefore = LivePoolRecords();
  // __DATA's first page is taken already.
  EFI_PHYSICAL_ADDRESS taken = kTextPhysical + kDataOffset + 0x1000;
  // One used page inside a segment's range is enough to refuse it, since the segment cannot go to
  // another address.
  ASSERT_NE(PageAlloc(AllocateAddress, EfiLoaderData, 1, &taken), nullptr);
  KernelImageInfo info = {};
  EXPECT_EQ(Load(file, &info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(info.textPhysical, kTextPhysical) << "__TEXT was placed before and stays";
  EXPECT_EQ(LivePoolRecords(), poolBefore);

  // Pages that do not exist: physical 0x10000000 is past the machine's memory.
  simfw::Reset();
  info = {};
  EXPECT_EQ(Load(Write(SampleKernel(0xFFFFFF8010000000ULL)), &info), EFI_OUT_OF_RESOURCES);

  // No pool for the load commands.
  simfw::Reset();
  // Opened by hand and before the limit is set, so that the allocation that fails is the loader's
  // and not one made while setting up the file.
  FileHandle handle = MemoryFile(file);
  simfw::FailAllocationsAfter(0);
  info = {};
  EXPECT_EQ(LoadMachO(&handle, &info), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  EXPECT_EQ(info.textPhysical, 0u);
  FileClose(&handle);
}

TEST_F(MachOLoadTest, LoadsFromAnyPositionAndThroughUniversalFiles) {
  const Bytes kernel = Write(SampleKernel());
  const Bytes universal = macho::WriteUniversal({{CPU_TYPE_ARM64, 0, Write(SampleKernel(0x1000))},
                                                 {CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, kernel}})
                              .bytes;
  FileHandle handle = MemoryFile(universal);
  // An arbitrary starting position shows that the load seeks for itself.
  EXPECT_EQ(FileSeek(&handle, 0x1234), EFI_SUCCESS);
  KernelImageInfo info = {};
  ASSERT_EQ(LoadMachO(&handle, &info), EFI_SUCCESS);
  FileClose(&handle);
  EXPECT_EQ(info.entryPhysical, kTextPhysical + kCodeOffset);
  // Compared with the bare kernel, not the universal file: a segment's file offsets count from the
  // start of its slice, and leaving out the slice offset would read the wrong bytes.
  ExpectBytes(kTextPhysical, kernel, 0, kCodeOffset + kCodeSize);
  ExpectBytes(kTextPhysical + kDataOffset, kernel, 0x2000, kDataFileSize);
}

}  // namespace
