// Symbol lookup in a placed image, and the segment and section walks over its header.
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// Lookups by name and walks over segments and sections run here on what LoadMachO has left in
// simulated memory, or on a bare copy of the header. LoadImage places an image and returns its
// KernelImageInfo, whose textPhysical leads to the header; FindSymbolValue starts from the same
// structure, so both depend on a load that succeeded. The walks need nothing but the header and
// its load commands, and the last test damages one field at a time to see them end with a null
// pointer.
class MachOLookupTest : public SimTest {
 protected:
  KernelImageInfo LoadImage(const macho::Image &image) {
    FileHandle file = MemoryFile(Write(image));
    KernelImageInfo info = {};
    // EXPECT, because an ASSERT cannot be used in a function that returns a value; after a failure
    // the test goes on with whatever info holds.
    EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS);
    FileClose(&file);
    return info;
  }
};

TEST_F(MachOLookupTest, FindsSymbolsByTheirWholeName) {
  macho::Image image = SampleKernel();
  image.symbols.push_back({"_twice", N_SECT | N_EXT, 1, 0, 0x1111});
  image.symbols.push_back({"_twice", N_SECT | N_EXT, 1, 0, 0x2222});
  // An undefined symbol gives 0 just as a missing name does, so a caller cannot tell the two
  // apart.
  image.symbols.push_back({"_undefined", N_UNDF | N_EXT, NO_SECT, 0, 0});
  const KernelImageInfo info = LoadImage(image);
  struct Case {
    const char *name;
    uint64_t value;
  };
  const Case cases[] = {
      {"_start", kBase + kCodeOffset},
      {"_IdlePML4", kBase + kIdlePml4Offset},
      {"_counter", kBase + kDataOffset + 0x10},
      {"_main", kBase + kCodeOffset},
      {"_twice", 0x1111},  // the first one in table order
      {"_undefined", 0},
      {"_Idle", 0},
      {"_IdlePML4x", 0},
      {"", 0},
      {"_missing", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(FindSymbolValue(&info, c.name), c.value) << c.name;
  EXPECT_EQ(FindSymbolValue(nullptr, "_start"), 0u);
  EXPECT_EQ(FindSymbolValue(&info, nullptr), 0u);
  const KernelImageInfo nothingPlaced = {};
  EXPECT_EQ(FindSymbolValue(&nothingPlaced, "_start"), 0u);
}

TEST_F(MachOLookupTest, NoSymbolTableFindsNothing) {
  macho::Image image = SampleKernel();
  image.symbols.clear();
  image.localRelocations.clear();
  const KernelImageInfo info = LoadImage(image);
  // Rules out that the zeros below come from a load that placed nothing.
  ASSERT_NE(info.textPhysical, 0u);
  EXPECT_EQ(info.idlePml4, 0u);
  EXPECT_EQ(FindSymbolValue(&info, "_start"), 0u);
}

TEST_F(MachOLookupTest, WalksSegmentsAndSectionsInCommandOrder) {
  const KernelImageInfo info = LoadImage(SampleKernel());
  const auto *header = reinterpret_cast<const MachOHeader64 *>(Physical(info.textPhysical));
  std::vector<std::string> seen;
  for (const MachOSegmentCommand64 *s = MachOFirstSegment(header); s; s = MachONextSegment(header, s)) {
    // A 16-character name fills the field without a terminator, so the length is bounded.
    seen.push_back(std::string(s->segname, strnlen(s->segname, 16)) + ":");
    for (const MachOSection64 *t = MachOFirstSection(s); t; t = MachONextSection(s, t))
      seen.back() += " " + std::string(t->sectname, strnlen(t->sectname, 16));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "__TEXT: __text __const2 __const3 __const4 __const5 __const6 __const7 __const8 __const9 "
            "__const10 __const11 __const12 __const13 __const14");
  EXPECT_EQ(seen[1], "__DATA: __data __bss");
  EXPECT_EQ(seen[2], "__LINKEDIT:") << "a segment without sections has no first section";
}

TEST_F(MachOLookupTest, WalksStopWhereTheHeaderStopsMakingSense) {
  macho::Layout layout;
  Bytes header = Write(SampleKernel(), &layout);
  header.resize(layout.headerSize);
  const auto *h = reinterpret_cast<const MachOHeader64 *>(header.data());
  const MachOSegmentCommand64 *text = MachOFirstSegment(h);
  ASSERT_NE(text, nullptr);
  const MachOSegmentCommand64 *data = MachONextSegment(h, text);
  ASSERT_NE(data, nullptr);

  // A pointer that is not one of this header's segment commands has no successor.
  const MachOSegmentCommand64 stray = *data;
  EXPECT_EQ(MachONextSegment(h, &stray), nullptr);
  EXPECT_EQ(MachONextSection(data, MachOFirstSection(text)), nullptr);

  Bytes spoiled = header;
  // Followed blindly, a size of 0 would keep a walk on the same command for ever.
  Store32(spoiled, *layout.CommandOffset(LC_SEGMENT_64, 1) + 4, 0);  // __DATA's cmdsize
  h = reinterpret_cast<const MachOHeader64 *>(spoiled.data());
  EXPECT_EQ(MachONextSegment(h, MachOFirstSegment(h)), nullptr);

  spoiled = header;
  // Two sections take 72 + 2 * 80 = 232 bytes, four would take 392, more than the command's size.
  Store32(spoiled, *layout.CommandOffset(LC_SEGMENT_64, 1) + 64, 4);  // __DATA claims four sections
  h = reinterpret_cast<const MachOHeader64 *>(spoiled.data());
  EXPECT_EQ(MachONextSegment(h, MachOFirstSegment(h)), nullptr);
  const auto *claimed =
      reinterpret_cast<const MachOSegmentCommand64 *>(spoiled.data() + *layout.CommandOffset(LC_SEGMENT_64, 1));
  EXPECT_EQ(MachOFirstSection(claimed), nullptr);

  spoiled = header;
  // __TEXT with its 14 sections needs 72 + 14 * 80 = 1192 bytes, far more than 100.
  Store32(spoiled, 20, 100);  // sizeofcmds: the first command no longer fits
  h = reinterpret_cast<const MachOHeader64 *>(spoiled.data());
  EXPECT_EQ(MachOFirstSegment(h), nullptr);

  spoiled = header;
  Store32(spoiled, 0, MH_MAGIC);
  EXPECT_EQ(MachOFirstSegment(reinterpret_cast<const MachOHeader64 *>(spoiled.data())), nullptr);
}

}  // namespace
