// The simulated firmware fills the pages it hands out, so that a loader relying on their
// contents fails in tests; a benchmark may turn that off, and a fresh firmware has it on.
#include "tests/simfw/simfw.h"
#include "tests/support/sim_test.h"

namespace {

class SimPageFill : public SimTest {
 protected:
  // Allocates a page, writes a mark, frees it and allocates it again: what the page holds
  // then is what AllocatePages left there.
  static uint8_t ReallocatedPageByte() {
    EFI_BOOT_SERVICES *bs = simfw::SystemTable()->BootServices;
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
    auto *page = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at));
    page[100] = 0x5C;
    bs->FreePages(at, 1);
    EFI_PHYSICAL_ADDRESS again = at;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_SUCCESS);
    const uint8_t byte = page[100];
    bs->FreePages(again, 1);
    return byte;
  }
};

TEST_F(SimPageFill, PagesAreFilledUnlessTheFillIsOffUntilTheNextReset) {
  EXPECT_EQ(ReallocatedPageByte(), 0xAF);
  simfw::SetFillAllocatedPages(false);
  EXPECT_EQ(ReallocatedPageByte(), 0x5C);
  simfw::Reset();
  EXPECT_EQ(ReallocatedPageByte(), 0xAF);
}

}  // namespace
