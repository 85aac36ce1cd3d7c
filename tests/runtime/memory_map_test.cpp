// The memory map's own operations: ordering, cutting, counting and filtering in place, and
// taking it from the firmware when it changes between the sizing and the reading.
#include <algorithm>
#include <random>

#include "firmware/memory.h"
#include "firmware/memory_map.h"
#include "tests/runtime/runtime_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace runtime_test;

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME;

// ---- sorting --------------------------------------------------------------------------

// Descriptor tags after sorting, against std::stable_sort on the starts, for random maps
// full of equal starts; sizes beyond the 64-byte move piece included.
TEST(MemoryMapSort, StableByPhysicalStartForAnyDescriptorSize) {
  // The seed is fixed, and values drawn inside a braced list are evaluated left to right, so a
  // failing round can be run again with the same maps.
  std::mt19937 rng(7);
  // The two larger sizes do not divide evenly by 64: 104 is 64 + 40 and 136 is 2 * 64 + 8, so a
  // remainder has to move as well.
  for (size_t descriptorSize : {40u, 48u, 104u, 136u}) {
    for (int round = 0; round < 60; ++round) {
      // From 0 to 23 descriptors, which lets empty and single-entry maps turn up too.
      const size_t count = rng() % 24;
      std::vector<Range> ranges;
      // Only six different starts are drawn, so ties are frequent. The virtual start holds the
      // index i, which makes descriptors that agree in the other fields distinguishable.
      for (size_t i = 0; i < count; ++i)
        ranges.push_back({static_cast<uint32_t>(rng() % 15), (rng() % 6) * 0x100000, 1 + rng() % 9, i, rng()});
      // The 0 leaves no spare descriptor behind the map, so the sort has only the map's own bytes
      // to work in.
      MapBuffer map(ranges, descriptorSize, 0);
      SortMemoryMap(map.Map(), map.size, descriptorSize);

      // order[i] is the original index of the descriptor expected at place i: starts 3, 1, 3 give
      // 1, 0, 2.
      std::vector<size_t> order(count);
      for (size_t i = 0; i < count; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(map.RangeAt(i), ranges[order[i]]) << "size " << descriptorSize << " round " << round << " at " << i;
        // The bytes behind the standard fields are expected to hold the descriptor's original
        // index, which fits a byte because count stays below 24. A sort that moved only the
        // standard fields would leave them with the wrong descriptor.
        const std::vector<uint8_t> tail = map.Tail(i);
        EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [&](uint8_t b) { return b == order[i]; }))
            << "the whole descriptor moves, size " << descriptorSize;
      }
    }
  }
}

// The starts 0x1000, 0x2000 and 0x3000 belong to positions {1, 3, 5}, {4} and {0, 2}, which gives
// the expected order. Types within a tie are not ascending (2, 6, 4), so breaking ties by type
// would fail here.
TEST(MemoryMapSort, EqualStartsKeepTheirOrder) {
  // The virtual start carries each descriptor's original position.
  MapBuffer map({{7, 0x3000, 1, 0},
                 {2, 0x1000, 1, 1},
                 {5, 0x3000, 1, 2},
                 {6, 0x1000, 1, 3},
                 {1, 0x2000, 1, 4},
                 {4, 0x1000, 1, 5}});
  SortMemoryMap(map.Map(), map.size, map.descriptorSize);
  std::vector<uint64_t> order;
  for (const Range &r : map.Ranges()) order.push_back(r.virtualStart);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 3, 5, 4, 0, 2}));
}

// ---- carving ------------------------------------------------------------------------------

constexpr uint64_t kStart = 0x200000;  // of the 10-page descriptor, the map's second

// One cut of the middle descriptor in a map of three. The carved range is expected at index 1,
// where the descriptor was, and the leftover pieces from index 3 on, head before tail.
struct CarveCase {
  const char *what;
  uint64_t start;
  uint64_t pages;
  uint64_t virtualStart;        // of the descriptor before the cut
  Range carved;                 // in place of the descriptor
  std::vector<Range> appended;  // at the end of the map, in order
};

// Runs each cut on a fresh map and checks the returned pointer, the carved descriptor, the
// appended pieces and both neighbours. The result is not in address order, since leftovers go to
// the end; a caller that needs order has to sort again.
TEST(MemoryMapCarve, HeadMiddleTailAndMore) {
  const uint64_t attr = EFI_MEMORY_WB | EFI_MEMORY_UC;
  const uint64_t va = 0xFFFFFF8000200000ULL;
  // Three rows show the limits. A start of kStart + 0x1800 is rounded up to kStart + 0x2000,
  // leaving 2 pages before the cut and 7 after it. Asking for 5 pages from page 8 of 10 yields the
  // 2 that exist. A virtual start of 0 stays 0 in the pieces instead of growing with their offset,
  // while a nonzero one advances with the physical start.
  const CarveCase cases[] = {
      {"middle",
       kStart + 4 * kPage,
       2,
       0,
       {2, kStart + 4 * kPage, 2, 0, attr},
       {{2, kStart, 4, 0, attr}, {2, kStart + 6 * kPage, 4, 0, attr}}},
      {"head", kStart, 3, 0, {2, kStart, 3, 0, attr}, {{2, kStart + 3 * kPage, 7, 0, attr}}},
      {"tail", kStart + 7 * kPage, 3, 0, {2, kStart + 7 * kPage, 3, 0, attr}, {{2, kStart, 7, 0, attr}}},
      {"whole", kStart, 10, 0, {2, kStart, 10, 0, attr}, {}},
      {"more than there is", kStart + 8 * kPage, 5, 0, {2, kStart + 8 * kPage, 2, 0, attr}, {{2, kStart, 8, 0, attr}}},
      {"start inside a page",
       kStart + 0x1800,
       1,
       0,
       {2, kStart + 2 * kPage, 1, 0, attr},
       {{2, kStart, 2, 0, attr}, {2, kStart + 3 * kPage, 7, 0, attr}}},
      {"virtual starts follow",
       kStart + 4 * kPage,
       2,
       va,
       {2, kStart + 4 * kPage, 2, va + 4 * kPage, attr},
       {{2, kStart, 4, va, attr}, {2, kStart + 6 * kPage, 4, va + 6 * kPage, attr}}},
  };
  for (size_t descriptorSize : {40u, 48u}) {
    for (const CarveCase &c : cases) {
      MapBuffer map({{7, 0x100000, 16, 0, EFI_MEMORY_WB}, {2, kStart, 10, c.virtualStart, attr}, {7, 0x300000, 4}},
                    descriptorSize);
      EFI_MEMORY_DESCRIPTOR *carved = nullptr;
      ASSERT_EQ(CarveMemoryDescriptor(map.Map(), &map.size, map.Capacity(), descriptorSize, &carved, c.start, c.pages),
                EFI_SUCCESS);
      // The pointer must lead into the map itself, so that a caller can change the carved
      // descriptor through it.
      ASSERT_EQ(carved, &map.At(1)) << c.what;
      EXPECT_EQ(map.RangeAt(1), c.carved) << c.what;
      ASSERT_EQ(map.Count(), 3 + c.appended.size()) << c.what;
      for (size_t i = 0; i < c.appended.size(); ++i) {
        EXPECT_EQ(map.RangeAt(3 + i), c.appended[i]) << c.what << " piece " << i;
        EXPECT_EQ(map.Tail(3 + i), map.Tail(1)) << c.what << ": pieces are copies of the whole descriptor";
      }
      // The neighbours keep both contents and index: pieces are not inserted beside the cut, which
      // would shift index 2.
      EXPECT_EQ(map.RangeAt(0), (Range{7, 0x100000, 16, 0, EFI_MEMORY_WB})) << c.what;
      EXPECT_EQ(map.RangeAt(2), (Range{7, 0x300000, 4})) << c.what;
    }
  }
}

// The starts lie below the map, on the first byte after the 10 pages (0x20A000, so the end is
// exclusive) and above the last descriptor. Finding nothing still returns EFI_SUCCESS, so the
// status alone does not tell a caller that something was carved.
TEST(MemoryMapCarve, OutsideEveryDescriptorChangesNothing) {
  for (uint64_t start : {0x0ull, kStart + 10 * kPage, 0x400000ull}) {
    MapBuffer map({{2, kStart, 10}, {7, 0x300000, 4}});
    const std::vector<Range> before = map.Ranges();
    // An address that is only compared, not dereferenced. It shows that the output pointer is left
    // unwritten when nothing matches, so a caller must initialise it to recognise that case.
    auto *sentinel = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0x1234);
    EFI_MEMORY_DESCRIPTOR *carved = sentinel;
    EXPECT_EQ(CarveMemoryDescriptor(map.Map(), &map.size, map.Capacity(), map.descriptorSize, &carved, start, 1),
              EFI_SUCCESS);
    EXPECT_EQ(carved, sentinel) << std::hex << start;
    EXPECT_EQ(map.Ranges(), before) << std::hex << start;
  }
}

// The pieces a cut needs are counted before it changes anything: short of room for them,
// the map stays as it was and nothing is written past the capacity.
TEST(MemoryMapCarve, ACutWithoutRoomForItsPiecesChangesNothing) {
  // A cut needs one free descriptor for a head and one for a tail. With room for just one of two
  // pieces the cut is refused entirely, not half done.
  const struct {
    const char *what;
    uint64_t start, pages;
    size_t room;  // descriptors of room after the map
    EFI_STATUS expected;
  } cases[] = {
      {"head and tail, room for one", kStart + 2 * kPage, 2, 1, EFI_BUFFER_TOO_SMALL},
      {"head and tail, room for two", kStart + 2 * kPage, 2, 2, EFI_SUCCESS},
      {"tail only, no room", kStart, 2, 0, EFI_BUFFER_TOO_SMALL},
      {"tail only, room for one", kStart, 2, 1, EFI_SUCCESS},
      {"head only, no room", kStart + 8 * kPage, 2, 0, EFI_BUFFER_TOO_SMALL},
      {"the whole descriptor needs no room", kStart, 10, 0, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    MapBuffer map({{7, 0x100000, 4}, {2, kStart, 10}}, sizeof(EFI_MEMORY_DESCRIPTOR), c.room);
    const std::vector<Range> before = map.Ranges();
    EFI_MEMORY_DESCRIPTOR *carved = nullptr;
    EXPECT_EQ(
        CarveMemoryDescriptor(map.Map(), &map.size, map.Capacity(), map.descriptorSize, &carved, c.start, c.pages),
        c.expected)
        << c.what;
    EXPECT_LE(map.size, map.Capacity()) << c.what;
    // Successful rows stop here, as the contents of the pieces are checked in
    // HeadMiddleTailAndMore.
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(carved, &map.At(1)) << c.what;
      continue;
    }
    EXPECT_EQ(carved, nullptr) << c.what;
    EXPECT_EQ(map.Ranges(), before) << c.what;
  }
}

TEST(MemoryMapCarve, TheFirstHoldingDescriptorIsCut) {
  // Two descriptors claim the range (a firmware fault); only the first one is touched.
  MapBuffer map({{7, 0x100000, 4}, {2, kStart, 10}, {4, kStart, 10}});
  EFI_MEMORY_DESCRIPTOR *carved = nullptr;
  ASSERT_EQ(CarveMemoryDescriptor(map.Map(), &map.size, map.Capacity(), map.descriptorSize, &carved, kStart + kPage, 1),
            EFI_SUCCESS);
  EXPECT_EQ(carved, &map.At(1));
  EXPECT_EQ(map.RangeAt(2), (Range{4, kStart, 10}));
}

// ---- counting and filtering -------------------------------------------------------------

const std::vector<Range> kMixed = {
    {7, 0x100000, 100},
    {5, 0x200000, 3, 0, EFI_MEMORY_WB | kRuntime},
    {0, 0x300000, 2, 0, kRuntime},  // reserved, yet marked runtime
    {6, 0x400000, 5, 0, EFI_MEMORY_WB | kRuntime},
    {2, 0x500000, 9},
    {11, 0xFED00000, 1, 0, EFI_MEMORY_UC | kRuntime},
};

// Counting goes by the runtime attribute alone, so the reserved descriptor is included: 4
// descriptors with 11 pages. KeepRuntimeDescriptors would keep 3 of them with 9 pages, so this
// count can exceed what later gets mapped.
TEST(MemoryMapCount, CountsEveryRuntimeDescriptorAndItsPages) {
  for (size_t descriptorSize : {40u, 48u}) {
    MapBuffer map(kMixed, descriptorSize);
    UINT64 pages = 99;
    EXPECT_EQ(CountRuntimePages(map.Map(), map.size, descriptorSize, &pages), 4u);
    EXPECT_EQ(pages, 3u + 2 + 5 + 1);
  }
  MapBuffer plain({{7, 0x100000, 100}, {2, 0x500000, 9}});
  // The 99 proves that the output is written even when the count is zero.
  UINT64 pages = 99;
  EXPECT_EQ(CountRuntimePages(plain.Map(), plain.size, plain.descriptorSize, &pages), 0u);
  EXPECT_EQ(pages, 0u);
}

// A descriptor needs both the runtime attribute and a type other than 0 to stay. The survivors
// close up at the front, and the byte size is shortened through the pointer.
TEST(MemoryMapKeep, OnlyRuntimeDescriptorsOfARealTypeStayInOrder) {
  for (size_t descriptorSize : {40u, 48u}) {
    MapBuffer map(kMixed, descriptorSize);
    UINTN size = map.size;
    EXPECT_EQ(KeepRuntimeDescriptors(map.Map(), &size, descriptorSize), EFI_SUCCESS);
    map.size = size;
    EXPECT_EQ(map.Ranges(), (std::vector<Range>{kMixed[1], kMixed[3], kMixed[5]})) << descriptorSize;
  }
  // With nothing left to keep, the result is an empty map and still a success.
  MapBuffer none({{7, 0x100000, 100}, {0, 0x300000, 2, 0, kRuntime}});
  EXPECT_EQ(KeepRuntimeDescriptors(none.Map(), &none.size, none.descriptorSize), EFI_SUCCESS);
  EXPECT_EQ(none.size, 0u);
}

// ---- taking the map from the firmware --------------------------------------------------------

class MemoryMapFetch : public SimTest {
 protected:
  // The exact allocation counts below depend on this: without the early allocation, the first
  // tracked one in a test would bring the record block along and be counted as more than the map's
  // buffer.
  void SetUp() override {
    SimTest::SetUp();
    PoolFree(PoolAlloc(16));  // the tracked allocator's first record block, out of the way
  }
  // The outputs of one fetch. After a success the test owns the map and must give it back with
  // PoolFree; after a failure the pointer is expected to be null.
  struct Taken {
    EFI_STATUS status;
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
  };
  static Taken Take() {
    Taken t;
    t.status = GetMemoryMapWithRetry(&t.map, &t.size, &t.key, &t.descriptorSize, &t.version);
    return t;
  }
  // Only for a successful fetch, because descriptorSize is 0 until the firmware has reported it
  // and the division would fail. Entries are stepped by that reported size, not by the size of the
  // C structure.
  static std::vector<Range> RangesOf(const Taken &t) {
    std::vector<Range> out;
    for (UINTN i = 0; i < t.size / t.descriptorSize; ++i)
      out.push_back(FromDescriptor(*MemoryDescriptorAt(t.map, i, t.descriptorSize)));
    return out;
  }
  // The size recorded for a live pool buffer, or 0 if the pointer is not tracked. This is the
  // buffer's capacity, which t.size does not show, as that covers only the descriptors.
  static UINT64 PoolRecordSize(const void *pointer) {
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next)
      if (r->poolPointer == pointer) return r->size;
    return 0;
  }
};

TEST_F(MemoryMapFetch, TakesTheMapIntoPoolMemoryWith512BytesToSpare) {
  // With 48 bytes per descriptor, stepping by the 40-byte structure would misread the second
  // entry. The 512 spare bytes then hold ten more descriptors.
  simfw::SetDescriptorSize(48);
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x4000000, 4, 0);
  const std::vector<Range> expected = FirmwareRanges();
  RecordedGetMemoryMap recorded;
  const size_t allocations = simfw::AllocationCount();
  Taken t = Take();
  ASSERT_EQ(t.status, EFI_SUCCESS);
  EXPECT_EQ(t.descriptorSize, 48u);
  EXPECT_EQ(t.version, 1u);
  EXPECT_EQ(t.size, expected.size() * 48);
  EXPECT_EQ(RangesOf(t), expected);
  // One call without a buffer to learn the size, then one that reads the map.
  ASSERT_EQ(recorded.Calls().size(), 2u);
  EXPECT_FALSE(recorded.Calls()[0].withBuffer);
  EXPECT_EQ(recorded.Calls()[0].offered, 0u);
  EXPECT_EQ(recorded.Calls()[1].offered, t.size + 512) << "the whole buffer is offered";
  EXPECT_EQ(PoolRecordSize(t.map), t.size + 512);
  EXPECT_EQ(simfw::AllocationCount(), allocations + 1);
  PoolFree(t.map);
}

TEST_F(MemoryMapFetch, AMapThatOutgrowsTheSpareRoomIsTakenAgainInALargerBuffer) {
  MapGrowth growth;
  // Calls are numbered from 0, so call 1 is the first reading. The map grows just before the
  // firmware answers it, and the empty result leaves the answer to the firmware.
  RecordedGetMemoryMap recorded([&](int call, bool) -> std::optional<EFI_STATUS> {
    if (call == 1) growth.Add(8);  // 16 descriptors, 640 bytes: more than the 512 to spare
    return std::nullopt;
  });
  LeakCheck leaks;
  Taken t = Take();
  ASSERT_EQ(t.status, EFI_SUCCESS);
  EXPECT_EQ(RangesOf(t), FirmwareRanges());
  const auto &calls = recorded.Calls();
  // Sizing, failed reading, second sizing, second reading: a failed reading starts again from the
  // sizing.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(calls[2].answered, calls[1].answered) << "the second sizing sees the grown map";
  EXPECT_EQ(calls[3].offered, calls[2].answered + 512) << "a new buffer, offered whole";
  EXPECT_EQ(PoolRecordSize(t.map), calls[2].answered + 512);
  EXPECT_EQ(MemoryLiveCount(), leaks.records + 1) << "the first buffer was given back";
  PoolFree(t.map);
}

// The net growth is one region, two descriptors or 80 bytes, which fits the 512 spare bytes of the
// first buffer. The second attempt therefore allocates nothing.
TEST_F(MemoryMapFetch, ABufferStillLargeEnoughIsUsedAgainWithTheReportedSize) {
  MapGrowth growth;
  RecordedGetMemoryMap recorded([&](int call, bool) -> std::optional<EFI_STATUS> {
    if (call == 1) growth.Add(8);   // the first reading fails
    if (call == 2) growth.Add(-7);  // and shrinks to two descriptors more than at first
    return std::nullopt;
  });
  const size_t allocations = simfw::AllocationCount();
  Taken t = Take();
  ASSERT_EQ(t.status, EFI_SUCCESS);
  EXPECT_EQ(RangesOf(t), FirmwareRanges());
  const auto &calls = recorded.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].offered, calls[0].answered + 512);
  EXPECT_EQ(calls[3].offered, calls[2].answered) << "the reported size, not the capacity";
  EXPECT_EQ(simfw::AllocationCount(), allocations + 1) << "one buffer for both attempts";
  EXPECT_EQ(PoolRecordSize(t.map), calls[0].answered + 512);
  PoolFree(t.map);
}

// Each reading finds the map 640 bytes larger than its sizing reported, so the spare room falls
// short every time. Five attempts of two calls make the ten expected below.
TEST_F(MemoryMapFetch, FiveFailedReadingsEndWithTheLastStatusAndNothingHeld) {
  MapGrowth growth;
  RecordedGetMemoryMap recorded([&](int, bool withBuffer) -> std::optional<EFI_STATUS> {
    if (withBuffer) growth.Add(8);
    return std::nullopt;
  });
  LeakCheck leaks;
  Taken t = Take();
  EXPECT_EQ(t.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(t.map, nullptr);
  EXPECT_EQ(recorded.Calls().size(), 10u);
  leaks.ExpectBalanced("after five failed readings");
}

// Only a reading that finds its buffer too small is retried. The rows here fail earlier, so the
// firmware is called once and no buffer remains.
TEST_F(MemoryMapFetch, SizingAnswersOtherThanTooSmallAndAllocationFailuresEndAtOnce) {
  const struct {
    const char *what;
    EFI_STATUS sizing;  // answered to the first call; 0: the firmware's own answer
    int allocations;    // allowed before failures
    EFI_STATUS expected;
    size_t calls;
  } cases[] = {
      {"a refused sizing", EFI_INVALID_PARAMETER, -1, EFI_INVALID_PARAMETER, 1},
      {"a device error", EFI_DEVICE_ERROR, -1, EFI_DEVICE_ERROR, 1},
      {"no pool for the buffer", 0, 0, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const auto &c : cases) {
    RecordedGetMemoryMap recorded([&](int call, bool) -> std::optional<EFI_STATUS> {
      // EFI_SUCCESS is 0, so a zero in the table can stand for no forced answer.
      if (call == 0 && c.sizing) return c.sizing;
      return std::nullopt;
    });
    LeakCheck leaks;
    // -1 sets no limit, while 0 makes the very first allocation fail.
    simfw::FailAllocationsAfter(c.allocations);
    Taken t = Take();
    // The limit is lifted before the checks, so it cannot affect later allocations or the next
    // row.
    simfw::FailAllocationsAfter(-1);
    EXPECT_EQ(t.status, c.expected) << c.what;
    EXPECT_EQ(t.map, nullptr) << c.what;
    EXPECT_EQ(recorded.Calls().size(), c.calls) << c.what;
    leaks.ExpectBalanced(c.what);
  }
}

}  // namespace
