// Test fixture: a fresh simulated firmware for every test, and leak checks.
#pragma once
#include <gtest/gtest.h>
#include <malloc.h>

#include "firmware/memory.h"
#include "tests/simfw/simfw.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  // Live records of the loader's tracked allocator, and pool blocks the firmware handed out.
  static size_t LiveRecords() { return MemoryLiveCount(); }
};

// Pool blocks besides the tracked allocator's record blocks, which it keeps for the whole
// boot (slot 0 of each describes the block itself): what is left is the loader's blocks and
// the firmware buffers it was handed (handle lists, file information) and must give back.
inline size_t PoolBlocksBesidesRecordBlocks() {
  size_t n = 0;
  for (const void *block : simfw::LivePoolBlockList()) {
    // Only a block as large as a record block may be read as one.
    const auto *slot = static_cast<const PageAllocation *>(block);
    const bool recordBlock = malloc_usable_size(const_cast<void *>(block)) >= kRecordBlockSize &&
                             slot->physicalAddress == 0 && slot->size == kRecordBlockSize && slot->poolPointer == block;
    if (!recordBlock) ++n;
  }
  return n;
}

// Records and pool blocks before and after a piece of work must match: nothing leaked.
struct LeakCheck {
  size_t records = MemoryLiveCount();
  size_t pool = PoolBlocksBesidesRecordBlocks();
  void ExpectBalanced(const char *what = "") const {
    EXPECT_EQ(MemoryLiveCount(), records) << "tracked records leaked " << what;
    EXPECT_EQ(PoolBlocksBesidesRecordBlocks(), pool) << "pool blocks leaked " << what;
  }
};
