/*
 * Exercises the loader's memory layer against the simulated firmware, comparing its own list of
 * live allocations with the blocks and pages the firmware still holds. Pool and page allocations
 * each get a record at the head of one list, and freeing looks the record up by address. Kernel
 * memory builds on the same records but also tracks a low and a top bound: the first block must
 * name its address, later ones can continue at the top, and only the topmost block can be given
 * back. Tests that force failures or drop boot services depend on that state, so the order of
 * their calls matters.
 */
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/firmware_refs.h"
#include "tests/support/sim_test.h"

#include <algorithm>
#include <random>
#include <vector>

namespace {

class MemoryTest : public SimTest {};

TEST_F(MemoryTest, PoolBlocksAreRecordedAndFreed) {
  void *a = PoolAlloc(100);
  void *b = PoolAlloc(200);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(MemoryLiveCount(), 2u);
  // The head of the list is the latest allocation. A pool block is known by its pointer and has
  // physical address 0; a page block has the address and a null pointer instead.
  const PageAllocation *newest = MemoryLiveList();
  EXPECT_EQ(newest->poolPointer, b);
  EXPECT_EQ(newest->physicalAddress, 0u);
  EXPECT_EQ(newest->size, 200u);
  PoolFree(a);
  PoolFree(b);
  // Freeing null is allowed and leaves the records alone.
  PoolFree(nullptr);
  EXPECT_EQ(MemoryLiveCount(), 0u);
  // Only the record block stays with the firmware.
  EXPECT_EQ(simfw::LivePoolBlocks(), 1u);
}

TEST_F(MemoryTest, RecordsAreCutFromBlocksOf169) {
  std::vector<void *> blocks;
  // Each allocation is one firmware block, and the records share another: 169 blocks and 1 record
  // block, then 170 and 2 once the first record block is full.
  for (int i = 0; i < 169; ++i) blocks.push_back(PoolAlloc(8));
  EXPECT_EQ(simfw::LivePoolBlocks(), 169u + 1u);
  blocks.push_back(PoolAlloc(8));  // the 170th record needs a second record block
  EXPECT_EQ(simfw::LivePoolBlocks(), 170u + 2u);
  EXPECT_EQ(MemoryLiveCount(), 170u);
  for (void *p : blocks) PoolFree(p);
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

TEST_F(MemoryTest, AllocationStandsWhenNoRecordBlockCanBeHad) {
  // The argument is how many allocations still succeed. The caller gets its memory although it
  // cannot be recorded, so the live count stays at 0 and the block is missing from the list.
  simfw::FailAllocationsAfter(1);  // the pool block succeeds, the record block fails
  void *p = PoolAlloc(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemoryLiveCount(), 0u);
  simfw::FailAllocationsAfter(-1);
  PoolFree(p);  // no record: still returned to the firmware
  EXPECT_EQ(simfw::LivePoolBlocks(), 0u);
}

TEST_F(MemoryTest, PagesAreRecordedAndFreedByAddress) {
  // Three pages from here end at 0x403000, the upper bound used in the map check below.
  EFI_PHYSICAL_ADDRESS address = 0x00400000;
  void *p = PageAlloc(AllocateAddress, EfiLoaderData, 3, &address);
  ASSERT_EQ(p, reinterpret_cast<void *>(0x00400000));
  EXPECT_EQ(MemoryLiveList()->size, 3u * 4096u);
  EXPECT_EQ(MemoryLiveList()->poolPointer, nullptr);
  PageFree(0x00500000);  // unknown: nothing happens
  EXPECT_EQ(MemoryLiveCount(), 1u);
  PageFree(0x00400000);
  EXPECT_EQ(MemoryLiveCount(), 0u);
  // The freed pages may have merged with free neighbours, so the loop looks for a region that
  // contains them and not for one of exactly that size.
  bool freeAgain = false;
  for (auto &r : simfw::MemoryMap())
    if (r.start <= 0x400000 && r.start + r.pages * 4096 >= 0x403000) freeAgain = r.type == EfiConventionalMemory;
  EXPECT_TRUE(freeAgain);
}

// Real firmware serves a large pool request from pages of the requested type: the block
// shows in the memory map, and its pages go back to free memory with it.
TEST_F(MemoryTest, ALargePoolBlockIsPagesOfItsTypeInTheMap) {
  // Looks up the type of the region holding an address, with the end excluded. UINT32_MAX means
  // that no region covers it, a value no expected type can match.
  auto typeAt = [](uintptr_t address) {
    for (auto &r : simfw::MemoryMap())
      if (r.start <= address && address < r.start + r.pages * 4096) return r.type;
    return UINT32_MAX;
  };
  void *block = nullptr;
  // Calls the firmware directly, so no record is made and the single live block counted below is
  // this one. Five bytes over 3 MiB need a 769th page; the last byte, at offset size - 1, lies in
  // it and must have the same type.
  ASSERT_EQ(simfw::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 3 * 1024 * 1024 + 5, &block),
            EFI_SUCCESS);
  const auto start = reinterpret_cast<uintptr_t>(block);
  EXPECT_EQ(start % 4096, 0u);
  EXPECT_EQ(typeAt(start), static_cast<UINT32>(EfiBootServicesData));
  EXPECT_EQ(typeAt(start + 3 * 1024 * 1024 + 4), static_cast<UINT32>(EfiBootServicesData));
  EXPECT_EQ(simfw::LivePoolBlocks(), 1u);
  ASSERT_EQ(simfw::SystemTable()->BootServices->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(typeAt(start), static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ(simfw::LivePoolBlocks(), 0u);
}

TEST_F(MemoryTest, NoPoolAfterBootServicesAreGone) {
  void *p = PoolAlloc(16);
  // From here on the firmware can neither give nor take back pool memory. The block and its record
  // block therefore remain, which makes the two counted at the end.
  FirmwareRefsForgetBootServices();
  EXPECT_EQ(PoolAlloc(16), nullptr);
  PoolFree(p);  // only the record goes
  EXPECT_EQ(MemoryLiveCount(), 0u);
  EXPECT_EQ(simfw::LivePoolBlocks(), 2u);
}

TEST_F(MemoryTest, KernelMemoryOneByteTakesAPage) {
  // The physical address is taken from the low 30 bits of the virtual one, here 0x200000. The size
  // is an in-out value and comes back rounded up to whole pages.
  UINT64 size = 1, virt = 0xFFFFFF8000200000ULL;
  EXPECT_EQ(KernelMemoryAlloc(&size, &virt), 0x200000u);
  EXPECT_EQ(size, 4096u);
}

TEST_F(MemoryTest, KernelMemoryFirstBlockMustBePlaced) {
  // A virtual address of 0, or a null pointer for it, asks for the next free address. Before a
  // first block is placed there is none, so the call returns 0.
  UINT64 size = 0x1000, virt = 0;
  EXPECT_EQ(KernelMemoryAlloc(&size, &virt), 0u);
  EXPECT_EQ(KernelMemoryAlloc(&size, nullptr), 0u);
  EXPECT_EQ(KernelMemoryAlloc(nullptr, nullptr), 0u);

  size = 0x3000;
  virt = 0xFFFFFF8000200000ULL;
  ASSERT_EQ(KernelMemoryAlloc(&size, &virt), 0x200000u);
  // Continues at 0x203000, where the first block ends, and writes the virtual address back. The
  // 0x10 bytes take a full page, which moves the top to 0x204000.
  UINT64 nextSize = 0x10, nextVirt = 0;
  EXPECT_EQ(KernelMemoryAlloc(&nextSize, &nextVirt), 0x203000u);
  EXPECT_EQ(nextVirt, 0xFFFFFF8000203000ULL);
  UINT64 low = 0, top = 0;
  GetKernelPhysicalRange(&low, &top);
  EXPECT_EQ(low, 0x200000u);
  EXPECT_EQ(top, 0x204000u);
  EXPECT_EQ(GetKernelVirtualBase(), 0xFFFFFF8000200000ULL);
}

TEST_F(MemoryTest, KernelAddressesKeepTheLow30Bits) {
  // Bits 30 and 31 are set in 0xC0100000 and fall away, leaving 0x100000.
  UINT64 size = 0x1000, virt = 0xFFFFFF80C0100000ULL;
  EXPECT_EQ(KernelMemoryAlloc(&size, &virt), 0x100000u);
  // One byte over two pages is rounded to three. This block lies far above the first, yet the top
  // stays at 0x101000, the end of the first block.
  UINT64 atSize = 0x2001;
  EXPECT_EQ(KernelMemoryAllocAt(&atSize, 0xFFFFFF8000600000ULL), 0x600000u);
  EXPECT_EQ(atSize, 0x3000u);
  UINT64 low = 0, top = 0;
  GetKernelPhysicalRange(&low, &top);
  EXPECT_EQ(top, 0x101000u) << "KernelMemoryAllocAt leaves the bounds alone";
}

TEST_F(MemoryTest, OnlyTheTopmostKernelBlockIsFreed) {
  UINT64 s1 = 0x2000, v1 = 0xFFFFFF8000200000ULL;
  const UINT64 p1 = KernelMemoryAlloc(&s1, &v1);
  UINT64 s2 = 0x1000, v2 = 0;
  const UINT64 p2 = KernelMemoryAlloc(&s2, &v2);
  // This block ends at 0x202000 while the top is 0x203000. Releasing it would leave a hole below
  // memory in use, so both the record and the bounds stay.
  KernelMemoryFree(v1, p1);  // not at the top: stays
  EXPECT_EQ(MemoryLiveCount(), 2u);
  EXPECT_EQ(GetKernelVirtualTop(), 0xFFFFFF8000203000ULL);
  // Its end is the top, so it goes and the top falls back to its start, 0x202000.
  KernelMemoryFree(v2, p2);
  EXPECT_EQ(MemoryLiveCount(), 1u);
  EXPECT_EQ(GetKernelVirtualTop(), 0xFFFFFF8000202000ULL);
  UINT64 low = 0, top = 0;
  GetKernelPhysicalRange(&low, &top);
  EXPECT_EQ(top, 0x202000u);
  EXPECT_EQ(low, 0x200000u);
  KernelMemoryFree(0xFFFFFF8000900000ULL, 0x900000);  // no record: nothing
  EXPECT_EQ(MemoryLiveCount(), 1u);
}

TEST_F(MemoryTest, KernelMemoryFailsWhenTheAddressIsTaken) {
  UINT64 s = 0x1000, v = 0xFFFFFF8000200000ULL;
  ASSERT_NE(KernelMemoryAlloc(&s, &v), 0u);
  // The same address is asked for again while the first block still holds it.
  UINT64 again = 0x1000, same = 0xFFFFFF8000200000ULL;
  EXPECT_EQ(KernelMemoryAlloc(&again, &same), 0u);
  EXPECT_EQ(again, 0x1000u) << "size untouched on failure";
}

TEST_F(MemoryTest, KernelSizesBeyondTheFirmwarePageCountAreRefused) {
  // The first size needs more than 2^32 pages, which a 32-bit page count would cut down to 1. The
  // other two wrap round to 0 when rounded up to a page. Unchecked, each would look like a small
  // request.
  const UINT64 sizes[] = {0x100000000000ULL + 1, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFF001ULL};
  for (UINT64 size : sizes) {
    UINT64 s = size, v = 0xFFFFFF8000200000ULL;
    EXPECT_EQ(KernelMemoryAlloc(&s, &v), 0u) << size;
    EXPECT_EQ(s, size) << "untouched on failure";
    EXPECT_EQ(KernelMemoryAllocAt(&s, v), 0u) << size;
  }
  // All ones is the base while no kernel block has been placed.
  EXPECT_EQ(GetKernelVirtualBase(), 0xFFFFFFFFFFFFFFFFULL) << "no bound moved";
}

TEST_F(MemoryTest, PoolPtrFreesOnEveryExit) {
  {
    PoolPtr<char> p = PoolPtr<char>::Allocate(10);
    ASSERT_TRUE(p);
    EXPECT_EQ(MemoryLiveCount(), 1u);
  }
  EXPECT_EQ(MemoryLiveCount(), 0u);
  PoolPtr<char> kept = PoolPtr<char>::Allocate(10);
  // Release hands the block to the caller. It stays live and must be freed by hand, as done below.
  char *raw = kept.Release();
  EXPECT_EQ(MemoryLiveCount(), 1u);
  PoolFree(raw);
}

// Records are found by hash, but the live list must read as if every free walked it: newest
// first, the rest in order, whatever order blocks go back in. Enough blocks to make the
// index grow, freed oldest first, newest first and at random, with page blocks among them.
TEST_F(MemoryTest, LiveListKeepsItsOrderWhateverOrderBlocksAreFreedIn) {
  std::vector<const void *> live;  // oldest first, as the list must read backwards
  for (int i = 0; i < 6000; ++i) live.push_back(PoolAlloc(8 + i % 5));
  EFI_PHYSICAL_ADDRESS pages[3] = {0x00400000, 0x00500000, 0x00600000};
  for (EFI_PHYSICAL_ADDRESS &address : pages) {
    ASSERT_NE(PageAlloc(AllocateAddress, EfiLoaderData, 1, &address), nullptr);
    // The three page blocks take the last places, in the order of their addresses. The index
    // arithmetic below relies on that.
    live.push_back(nullptr);  // stands for a page block, checked by address below
  }
  // Walks the list and the vector from its newest end side by side. Each record must match, and
  // the final count catches a list that ends early. A failed assertion leaves only the lambda,
  // hence the text saying which step it was.
  auto expectLiveList = [&](const char *when) {
    ASSERT_EQ(MemoryLiveCount(), live.size()) << when;
    size_t counted = 0;
    auto it = live.rbegin();
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next, ++it, ++counted) {
      ASSERT_NE(it, live.rend()) << when;
      ASSERT_EQ(r->poolPointer, *it) << when << ", record " << counted;
    }
    EXPECT_EQ(counted, live.size()) << when;
  };
  expectLiveList("after allocating");
  PageFree(0x00500000);
  // The second of the last three entries, the page block at 0x00500000 freed just above.
  live.erase(live.end() - 2);
  expectLiveList("after a page block");
  for (int i = 0; i < 1000; ++i) {
    PoolFree(const_cast<void *>(live.front()));
    live.erase(live.begin());
  }
  expectLiveList("after the oldest");
  for (int i = 0; i < 1000; ++i) {
    // The last two entries are the remaining page blocks, so the newest pool block is third from
    // the end.
    PoolFree(const_cast<void *>(live[live.size() - 3]));  // the newest pool block
    live.erase(live.end() - 3);
  }
  expectLiveList("after the newest");
  // A fixed seed gives the same order on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Leaving out the last two entries keeps the choice to pool blocks, as the page blocks stand
    // there as null.
    const size_t at = random() % (live.size() - 2);
    PoolFree(const_cast<void *>(live[at]));
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
  }
  expectLiveList("after some at random");
  PageFree(0x00400000);
  PageFree(0x00600000);
  // The null entries are the page blocks, already freed by address. The 2000 pool blocks left of
  // the 6000 go here, and the list must end up empty.
  for (const void *p : live)
    if (p) PoolFree(const_cast<void *>(p));
  EXPECT_EQ(MemoryLiveCount(), 0u);
  EXPECT_EQ(MemoryLiveList(), nullptr);
}

}  // namespace
