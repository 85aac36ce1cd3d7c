// A random kernel slide on a machine with little free memory: the slid image must land in
// free conventional memory (with room above it for what follows the kernel), or the slide
// is drawn again among the values that do, or turned off. A slide the user gave is kept.
#include <optional>
#include <vector>

#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

constexpr uint64_t kStep = 2ULL << 20;      // one slide value
constexpr uint64_t kRoom = 64ULL << 20;     // kept free above the slid image
constexpr uint64_t kImageStart = 0x200000;  // the sample kernel unslid: 0x200000..0x206000
constexpr uint64_t kImageEnd = 0x206000;

struct Reserved {
  uint64_t start;
  uint64_t pages;
};

// Whether the sample kernel, moved by slide, and the room above it lie in free memory as
// the simulated firmware's map says before the load.
bool SlidImageIsFree(const std::vector<simfw::MemoryRange> &map, uint64_t slide) {
  const uint64_t start = kImageStart + slide, end = kImageEnd + slide + kRoom;
  uint64_t at = start;
  for (const auto &r : map)
    if (r.type == EfiConventionalMemory && r.start <= at && at < r.start + r.pages * EFI_PAGE_SIZE)
      at = r.start + r.pages * EFI_PAGE_SIZE;
  return at >= end;
}

class KernelSlideFitTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    simfw::SetProcessorSignature(0x000306A9, true);  // family 6 model 58: values >= 128 step further
  }
  // A random slide whose draws come from RDRAND in this order.
  static void DrawRandomSlide(std::vector<uint32_t> draws) {
    simfw::Cpu().rdrand.assign(draws.begin(), draws.end());
    SetKernelSlide(true, 0);
  }
  static EFI_STATUS Load(KernelImageInfo *info) {
    const Bytes file = Write(SampleKernel());
    FileHandle handle = MemoryFile(file);
    const EFI_STATUS status = LoadMachO(&handle, info);
    FileClose(&handle);
    return status;
  }
};

struct RandomCase {
  const char *name;
  std::vector<uint32_t> draws;  // RDRAND values: the first slide, then the redraw
  std::vector<Reserved> inUse;  // pages the firmware holds
  uint64_t drawnFirst;          // the slide offset of the first draw
  bool redrawn;                 // a second value was drawn
  bool slid;                    // false: the slide ended up off
};

TEST_F(KernelSlideFitTest, ARandomSlideEndsWhereTheFreeMemoryHoldsTheImage) {
  const RandomCase cases[] = {
      {"a drawn slide that fits is kept", {3}, {}, 3 * kStep, false, true},
      // 200 steps 329 x 2 MiB on this processor: far above the 128 MiB installed.
      {"above installed memory", {200, 77}, {}, 329 * kStep, true, true},
      {"the last value below 128 above installed memory", {127, 5}, {}, 127 * kStep, true, true},
      {"on pages in use", {3, 77}, {{0x804000, 1}}, 3 * kStep, true, true},
      {"where the records after the kernel would go", {3, 77}, {{0x900000, 1}}, 3 * kStep, true, true},
      // Nothing above 4 MiB is free: every slid value fails, the image still fits unslid.
      {"no slid value fits",
       {3, 77},
       {{0x400000, (simfw::kRamTop - 0x400000) / EFI_PAGE_SIZE}},
       3 * kStep,
       false,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    simfw::Reset();
    simfw::SetProcessorSignature(0x000306A9, true);
    for (const Reserved &r : c.inUse) simfw::SetMemoryRange(EfiBootServicesData, r.start, r.pages, EFI_MEMORY_WB);
    const auto mapBefore = simfw::MemoryMap();
    DrawRandomSlide(c.draws);
    ASSERT_EQ(GetSlideOffset(), c.drawnFirst);
    const size_t pagesBefore = MemoryLiveCount();
    const size_t poolBefore = PoolBlocksBesidesRecordBlocks();

    KernelImageInfo info = {};
    ASSERT_EQ(Load(&info), EFI_SUCCESS) << simfw::ConsoleText();
    const uint64_t slide = GetSlideOffset();
    EXPECT_EQ(simfw::Cpu().rdrandCalls, c.redrawn ? 2 : 1);
    EXPECT_EQ(BootModeTest(BOOT_MODE_SLIDE) != 0, c.slid);
    if (c.slid) {
      EXPECT_NE(slide, 0u);
      EXPECT_EQ(slide % kStep, 0u);
      EXPECT_TRUE(SlidImageIsFree(mapBefore, slide)) << std::hex << slide;
      if (c.redrawn) EXPECT_NE(slide, c.drawnFirst);
      EXPECT_TRUE(KernelSlideIsRandom()) << "a redrawn slide is still a random one";
    } else {
      EXPECT_EQ(slide, 0u);
    }
    // The image is placed with the slide now reported, and nothing else is left.
    EXPECT_EQ(info.textPhysical, kImageStart + slide);
    EXPECT_EQ(info.textVirtual, kBase + slide);
    EXPECT_EQ(info.entryVirtual, kBase + kCodeOffset + slide);
    EXPECT_EQ(info.idlePml4, kBase + kIdlePml4Offset + slide);
    EXPECT_EQ(MemoryLiveCount(), pagesBefore + 3) << "__TEXT, __DATA and __LINKEDIT";
    EXPECT_EQ(PoolBlocksBesidesRecordBlocks(), poolBefore) << "the memory map taken for the check is given back";
  }
}

// The redraw is random too: other draws give other fitting values, all below the top.
TEST_F(KernelSlideFitTest, TheRedrawFollowsTheRandomValue) {
  std::vector<uint64_t> seen;
  for (uint32_t second : {1u, 2u, 7u, 29u, 30u}) {
    simfw::Reset();
    simfw::SetProcessorSignature(0x000306A9, true);
    DrawRandomSlide({200, second});
    KernelImageInfo info = {};
    ASSERT_EQ(Load(&info), EFI_SUCCESS);
    const uint64_t slide = GetSlideOffset();
    EXPECT_GE(slide, kStep);
    EXPECT_LE(kImageEnd + slide + kRoom, simfw::kRamTop) << std::hex << slide;
    for (uint64_t earlier : seen) EXPECT_NE(slide, earlier) << "draw " << second;
    seen.push_back(slide);
  }
}

// A slide the user gave is never changed: one that fits is used even without room above
// it, one that does not fit fails as the allocation says and leaves nothing placed.
TEST_F(KernelSlideFitTest, AGivenSlideStaysAsGiven) {
  simfw::SetMemoryRange(EfiBootServicesData, 0x900000, 1, EFI_MEMORY_WB);
  SetKernelSlide(true, 3);
  KernelImageInfo info = {};
  ASSERT_EQ(Load(&info), EFI_SUCCESS);
  EXPECT_EQ(info.textPhysical, kImageStart + 3 * kStep);
  EXPECT_EQ(GetSlideOffset(), 3 * kStep);

  simfw::Reset();
  simfw::SetProcessorSignature(0x000306A9, true);
  simfw::Cpu().rdrand = {77};
  SetKernelSlide(true, 200);
  EXPECT_FALSE(KernelSlideIsRandom());
  const size_t pagesBefore = MemoryLiveCount();
  info = {};
  EXPECT_EQ(Load(&info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetSlideOffset(), 329 * kStep);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_SLIDE));
  EXPECT_EQ(simfw::Cpu().rdrandCalls, 0) << "nothing was drawn";
  EXPECT_EQ(MemoryLiveCount(), pagesBefore);
}

// Without a memory map there is nothing to judge the slide by: it stays as drawn, and the
// placement answers as it did before.
TEST_F(KernelSlideFitTest, WithoutAMemoryMapTheDrawnSlideStays) {
  simfw::OnGetMemoryMap([](int, bool) -> std::optional<EFI_STATUS> { return EFI_DEVICE_ERROR; });
  DrawRandomSlide({200, 77});
  KernelImageInfo info = {};
  EXPECT_EQ(Load(&info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetSlideOffset(), 329 * kStep);
  EXPECT_EQ(simfw::Cpu().rdrandCalls, 1);
}

}  // namespace
