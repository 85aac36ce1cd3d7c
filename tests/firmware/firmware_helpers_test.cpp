// Typed protocol lookups, the self-freeing handle list and the firmware's pool buffers, on
// the simulated firmware, which throws on a FreePool of a block it did not hand out.
#include <type_traits>
#include <utility>
#include <vector>

#include "firmware/firmware_pool.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/memory.h"
#include "firmware/protocol_lookup.h"
#include "tests/support/sim_test.h"

namespace {

constexpr EFI_GUID kProbe = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
// Differs from kProbe in the last byte alone and is installed on no handle, so a lookup has to
// compare the whole GUID to miss.
constexpr EFI_GUID kOther = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x02}};

struct ProbeProtocol {
  UINT32 tag;
};

// The loader's tracked pool and the firmware's pool are owned by types that do not mix.
static_assert(!std::is_constructible_v<PoolPtr<EFI_HANDLE>, FirmwarePool<EFI_HANDLE> &&>);
// The other direction: a block from the tracked pool must not end up with the firmware's FreePool.
static_assert(!std::is_constructible_v<FirmwarePool<EFI_HANDLE>, PoolPtr<EFI_HANDLE> &&>);
// A bare pointer does not say which pool it came from, so it cannot be turned into an owner.
static_assert(!std::is_constructible_v<FirmwarePool<EFI_HANDLE>, EFI_HANDLE *>);
// Neither owner converts to a pointer by itself, so passing one to the other pool's free function
// does not compile.
static_assert(!std::is_invocable_v<decltype(&PoolFree), FirmwarePool<> &>);
static_assert(!std::is_invocable_v<decltype(gBS->FreePool), PoolPtr<> &>);
// A copy would leave two owners of one buffer, each freeing it.
static_assert(!std::is_copy_constructible_v<FirmwarePool<>> && !std::is_copy_constructible_v<HandleList>);

class FirmwareHelpersTest : public SimTest {
 protected:
  // Handle i carries the probe with tag 10 + i. There are four probes, so n must not exceed 4.
  std::vector<EFI_HANDLE> MakeProbeHandles(int n) {
    std::vector<EFI_HANDLE> handles;
    for (int i = 0; i < n; ++i) {
      EFI_HANDLE h = simfw::NewHandle();
      simfw::InstallProtocol(h, kProbe, &probes_[i]);
      handles.push_back(h);
    }
    return handles;
  }
  // The protocols are installed by address, so the records live in the fixture and last as long as
  // the test that uses the handles.
  ProbeProtocol probes_[4] = {{10}, {11}, {12}, {13}};
};

TEST_F(FirmwareHelpersTest, HandleListIteratesAndGivesTheBufferBackOnce) {
  const std::vector<EFI_HANDLE> made = MakeProbeHandles(3);
  const size_t before = simfw::LivePoolBlocks();
  {
    // The inner scope ends the list's life before the final count, which makes its destructor part
    // of the test.
    HandleList list;
    ASSERT_EQ(HandleListByProtocol(kProbe, &list), EFI_SUCCESS);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(std::vector<EFI_HANDLE>(list.begin(), list.end()), made);
    EXPECT_EQ(list[1], made[1]);
    EXPECT_EQ(simfw::LivePoolBlocks(), before + 1) << "the firmware's buffer is out";

    // Listing again into the same record gives the first buffer back first.
    ASSERT_EQ(HandleListLocate(AllHandles, nullptr, &list), EFI_SUCCESS);
    EXPECT_GE(list.count, 3u);
    // Still one block above the start: the second buffer has replaced the first. Two would mean
    // that the first was lost.
    EXPECT_EQ(simfw::LivePoolBlocks(), before + 1);
  }
  EXPECT_EQ(simfw::LivePoolBlocks(), before);
}

// The first handle whose probe has the tag, returning from inside the loop.
EFI_HANDLE FirstWithTag(UINT32 tag) {
  HandleList list;
  // A failed listing and a tag that is not there both give null, and the caller cannot tell them
  // apart.
  if (EFI_ERROR(HandleListByProtocol(kProbe, &list))) return nullptr;
  for (EFI_HANDLE handle : list) {
    ProbeProtocol *probe = nullptr;
    // The tag is read only after the lookup has succeeded, since the probe is null otherwise.
    // Returning from here relies on the list's destructor to free the buffer.
    if (!EFI_ERROR(ProtocolFromHandle(handle, kProbe, &probe)) && probe->tag == tag) return handle;
  }
  return nullptr;
}

TEST_F(FirmwareHelpersTest, HandleListIsFreedOnEveryReturn) {
  const std::vector<EFI_HANDLE> made = MakeProbeHandles(3);
  const size_t before = simfw::LivePoolBlocks();
  // The probes carry tags 10, 11 and 12, so this search leaves the loop on its first pass, the
  // next one on its last, and 99 matches none.
  EXPECT_EQ(FirstWithTag(10), made[0]) << "returns at the first handle";
  EXPECT_EQ(FirstWithTag(12), made[2]);
  EXPECT_EQ(FirstWithTag(99), nullptr) << "runs to the end";
  EXPECT_EQ(simfw::LivePoolBlocks(), before);
}

TEST_F(FirmwareHelpersTest, AFailedListingIsEmptyAndFreesNothing) {
  HandleList list;
  EXPECT_EQ(HandleListByProtocol(kOther, &list), EFI_NOT_FOUND);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.begin(), list.end());

  // A failing firmware may leave anything behind: no count to walk, no pointer to free.
  gBS->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *count,
                               EFI_HANDLE **buffer) -> EFI_STATUS {
    *count = 5;
    *buffer = reinterpret_cast<EFI_HANDLE *>(0x1234);
    return EFI_DEVICE_ERROR;
  };
  const size_t before = simfw::LivePoolBlocks();
  {
    HandleList failed;
    EXPECT_EQ(HandleListByProtocol(kProbe, &failed), EFI_DEVICE_ERROR);
    // The 5 and the pointer written above are both dropped once the status is an error, so a loop
    // over the list runs zero times and the destructor has nothing to free.
    EXPECT_EQ(failed.count, 0u);
    EXPECT_EQ(failed.begin(), failed.end());
  }
  EXPECT_EQ(simfw::LivePoolBlocks(), before);

  // Success with a count but no buffer lists nothing either.
  gBS->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *count,
                               EFI_HANDLE **buffer) -> EFI_STATUS {
    *count = 2;
    *buffer = nullptr;
    return EFI_SUCCESS;
  };
  HandleList empty;
  // The firmware's success is passed on although nothing is listed, so a caller has to go by the
  // count and not by the status alone.
  EXPECT_EQ(HandleListByProtocol(kProbe, &empty), EFI_SUCCESS);
  EXPECT_EQ(empty.count, 0u);
}

TEST_F(FirmwareHelpersTest, FirmwarePoolMovesOwnershipWithoutAFreeTooMany) {
  const size_t before = simfw::LivePoolBlocks();
  FirmwarePool<> a;
  // Receive hands out the place where the firmware writes the pointer, so the block has an owner
  // as soon as the call returns.
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 16, a.Receive()), EFI_SUCCESS);
  FirmwarePool<> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  FirmwarePool<> c;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 16, c.Receive()), EFI_SUCCESS);
  EXPECT_EQ(simfw::LivePoolBlocks(), before + 2);
  // The target already holds a block of its own, which must be freed before it takes over b's. Two
  // blocks become one here, and Reset brings the count back to the start.
  c = std::move(b);
  EXPECT_EQ(simfw::LivePoolBlocks(), before + 1) << "the block c held went back";
  c.Reset();
  EXPECT_EQ(simfw::LivePoolBlocks(), before);
  EXPECT_EQ(MemoryLiveCount(), 0u) << "none of it is in the loader's records";
}

TEST_F(FirmwareHelpersTest, ProtocolLookupsHandBackTheInterfaceTyped) {
  const std::vector<EFI_HANDLE> made = MakeProbeHandles(2);

  ProbeProtocol *probe = nullptr;
  ASSERT_EQ(ProtocolFromHandle(made[1], kProbe, &probe), EFI_SUCCESS);
  EXPECT_EQ(probe, &probes_[1]);
  // Points at a real but wrong probe, so a lookup that failed without clearing it would leave a
  // pointer that looks usable.
  probe = &probes_[3];
  // Asking a handle that lacks the protocol gives EFI_UNSUPPORTED, while the search over all
  // handles below gives EFI_NOT_FOUND.
  EXPECT_EQ(ProtocolFromHandle(made[1], kOther, &probe), EFI_UNSUPPORTED);
  EXPECT_EQ(probe, nullptr) << "no stale interface after a failure";

  ASSERT_EQ(ProtocolOpen(made[0], kProbe, &probe, simfw::ImageHandle(), nullptr, 0x2), EFI_SUCCESS);
  EXPECT_EQ(probe, &probes_[0]);

  ASSERT_EQ(ProtocolLocate(kProbe, &probe), EFI_SUCCESS);
  EXPECT_EQ(probe, &probes_[0]) << "the first instance";
  probe = &probes_[3];
  EXPECT_EQ(ProtocolLocate(kOther, &probe), EFI_NOT_FOUND);
  EXPECT_EQ(probe, nullptr);
}

}  // namespace
