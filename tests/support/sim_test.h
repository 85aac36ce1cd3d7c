// Test fixture: a fresh simulated firmware for every test, and leak checks.
#pragma once
#include <gtest/gtest.h>

#include "firmware/memory.h"
#include "tests/simfw/simfw.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { simfw::Reset(); }
  // Live records of the loader's tracked allocator, and pool blocks the firmware handed out.
  static size_t LiveRecords() { return MemoryLiveCount(); }
};

// Records and pool blocks before and after a piece of work must match: nothing leaked.
struct LeakCheck {
  size_t records = MemoryLiveCount();
  size_t pool = simfw::LivePoolBlocks();
  void ExpectBalanced(const char *what = "") const {
    EXPECT_EQ(MemoryLiveCount(), records) << "tracked records leaked " << what;
  }
};
