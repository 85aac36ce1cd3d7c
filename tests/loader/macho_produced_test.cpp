// LoadMachOProduced: an image whose owner writes it out (the unpacked kernel cache) lands
// exactly where LoadMachO puts the same image from a file, is written straight into the
// kernel memory of its segments where the layout and the free memory allow, and leaves
// nothing taken when it fails.
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

constexpr uint64_t kTextPhysical = 0x200000;
constexpr uint64_t kBigAddress = kBase + 0x200000;  // physical 0x400000
constexpr uint64_t kBigSize = 0x31000;

// Writes the whole image wherever LoadMachOProduced asks, and notes where that was.
struct Producer {
  const Bytes *image;
  UINT8 *destination = nullptr;
  EFI_STATUS result = EFI_SUCCESS;

  static EFI_STATUS Produce(void *context, UINT8 *destination) {
    auto *self = static_cast<Producer *>(context);
    self->destination = destination;
    if (EFI_ERROR(self->result)) return self->result;
    std::memcpy(destination, self->image->data(), self->image->size());
    return EFI_SUCCESS;
  }
};

// The sample kernel with every segment at the same distance from its file offset: its
// __DATA has no zero fill that would reach into __LINKEDIT's file bytes.
macho::Image ContiguousKernel() {
  macho::Image image = SampleKernel();
  image.segments[1].sections.pop_back();  // __bss
  image.segments[1].memorySize = 0x2000;
  return image;
}

// The sample kernel with a large segment far above the rest, as a kernel cache's code is:
// it and __LINKEDIT after it share one distance, __TEXT and __DATA do not.
macho::Image KernelWithFarSegment() {
  macho::Image image = SampleKernel();
  macho::Segment big;
  big.name = "__BIGCODE";
  big.address = kBigAddress;
  big.data.resize(kBigSize);
  for (uint64_t i = 0; i < kBigSize; ++i) big.data[i] = Pattern(i * 13 + 5);
  image.segments.push_back(big);
  return image;
}

// Where each segment and the rest of the load ended up.
struct Placement {
  KernelImageInfo info;
  std::vector<Bytes> segments;  // each segment's whole placed memory
  UINT64 physicalLow, physicalTop;
  UINTN liveRecords;
};

Placement Snapshot(const Bytes &image, const KernelImageInfo &info) {
  Placement p = {info, {}, 0, 0, MemoryLiveCount()};
  GetKernelPhysicalRange(&p.physicalLow, &p.physicalTop);
  const auto *header = reinterpret_cast<const MachOHeader64 *>(image.data());
  for (const MachOSegmentCommand64 *s = MachOFirstSegment(header); s; s = MachONextSegment(header, s)) {
    const uint8_t *at = Physical(KernelVirtualToPhysical(s->vmaddr));
    p.segments.emplace_back(at, at + ((s->vmsize + 0xFFF) & ~0xFFFull));
  }
  return p;
}

class MachOProducedTest : public SimTest {
 protected:
  // The image placed the ordinary way, from a memory file holding all of it.
  Placement FromFile(const Bytes &image) {
    simfw::Reset();
    FileHandle handle = MemoryFile(image);
    KernelImageInfo info = {};
    EXPECT_EQ(LoadMachO(&handle, &info), EFI_SUCCESS);
    FileClose(&handle);
    return Snapshot(image, info);
  }
  // The file holds only the image's first page: the header and the load commands.
  // With allowed set, only that many allocations of the load itself succeed.
  EFI_STATUS Produced(const Bytes &image, Producer *producer, KernelImageInfo *info, int allowed = -1) {
    FileHandle handle = MemoryFile(Bytes(image.begin(), image.begin() + 0x1000));
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status =
        LoadMachOProduced(&handle, {producer, static_cast<UINT32>(image.size()), Producer::Produce}, info);
    simfw::FailAllocationsAfter(-1);
    FileClose(&handle);
    return status;
  }
};

TEST_F(MachOProducedTest, PlacedAsFromAFileAndInPlaceWhereTheLayoutAllows) {
  macho::Layout farLayout;
  const Bytes far = Write(KernelWithFarSegment(), &farLayout);
  const uint64_t farBase = 0x400000 - farLayout.segmentFileOffsets[2];
  struct Case {
    const char *what;
    Bytes image;
    uint64_t inPlaceBase;  // where image byte 0 must be written; 0: into a pool copy
    uint64_t takenPage;    // a page taken before the load; 0: none
  };
  const Case cases[] = {
      {"every segment at one distance", Write(ContiguousKernel()), kTextPhysical, 0},
      {"a far segment, the others copied out of the pages below it", far, farBase, 0},
      {"__DATA's zero fill would clear __LINKEDIT's file bytes", Write(SampleKernel()), 0, 0},
      {"a page below the far segment is in use", far, 0, farBase + 0x1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Placement expected = FromFile(c.image);
    simfw::Reset();
    if (c.takenPage) {
      EFI_PHYSICAL_ADDRESS at = c.takenPage;
      ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
    }
    const UINTN recordsBefore = MemoryLiveCount();
    Producer producer{&c.image};
    KernelImageInfo info = {};
    ASSERT_EQ(Produced(c.image, &producer, &info), EFI_SUCCESS);
    if (c.inPlaceBase) {
      EXPECT_EQ(producer.destination, Physical(c.inPlaceBase));
    } else {
      ASSERT_NE(producer.destination, nullptr);
      EXPECT_NE(producer.destination, Physical(kTextPhysical));
    }
    const Placement got = Snapshot(c.image, info);
    EXPECT_EQ(0, std::memcmp(&got.info, &expected.info, sizeof info));
    EXPECT_EQ(got.segments, expected.segments);
    EXPECT_EQ(got.physicalLow, expected.physicalLow);
    EXPECT_EQ(got.physicalTop, expected.physicalTop);
    EXPECT_EQ(got.liveRecords - recordsBefore, expected.liveRecords)
        << "only the segments stay taken: no pages between them, no pool copy";
  }
}

// A failed load gives everything back, so the bare kernel can take the same addresses.
TEST_F(MachOProducedTest, AFailureLeavesNothingTaken) {
  const Bytes images[] = {Write(KernelWithFarSegment()), Write(SampleKernel())};
  for (const Bytes &image : images) {
    // The producer's own error (a bad checksum), unchanged.
    simfw::Reset();
    const UINTN records = MemoryLiveCount();
    Producer failing{&image};
    failing.result = EFI_NOT_FOUND;
    KernelImageInfo info = {};
    EXPECT_EQ(Produced(image, &failing, &info), EFI_NOT_FOUND);
    EXPECT_EQ(MemoryLiveCount(), records);
    EXPECT_EQ(GetKernelVirtualTop(), 0u);

    // Memory running out at every step, before and after the image is written.
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    for (int allowed = 0; status == EFI_OUT_OF_RESOURCES && allowed < 50; ++allowed) {
      SCOPED_TRACE(allowed);
      simfw::Reset();
      const UINTN before = MemoryLiveCount();  // the memory file's buffer among them
      Producer producer{&image};
      info = {};
      status = Produced(image, &producer, &info, allowed);
      if (status == EFI_OUT_OF_RESOURCES) {
        EXPECT_EQ(MemoryLiveCount(), before);
        EXPECT_EQ(GetKernelVirtualTop(), 0u);
      }
    }
    EXPECT_EQ(status, EFI_SUCCESS) << "enough memory in the end";
  }
}

}  // namespace
