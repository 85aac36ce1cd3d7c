// The receive fuzz targets start the debugger once and put back, after each input, what
// the input changed (fuzz/kd_fuzz_support.h). An input's run must then be the same
// whatever ran before it: a conversation that changes the debug registers, the PCI
// address port, target memory and the packet numbering runs between two runs of another,
// which must write the same bytes both times.
#include "fuzz/kd_fuzz_support.h"
#include "tests/debugger/transport_fixture.h"

using namespace simfw;

namespace {

constexpr uint32_t kSpecialRegisters = 716;  // control-space offset of the special registers
constexpr uint32_t kDr7 = kSpecialRegisters + 36;

void QueueObserving(KdHost &host) {
  host.QueueRequest(kKdGetVersion);
  host.QueueRequest(kKdReadControlSpace, Concat({Le64(kSpecialRegisters), Le32(84), Le32(0)}));
  host.QueueRequest(kKdReadIoSpace, Concat({Le64(0xCF8), Le32(4), Le32(0)}));
  host.QueueRequest(kKdReadVirtualMemory, Concat({Le64(reinterpret_cast<uintptr_t>(gKdFuzzArena)), Le32(64), Le32(0)}));
}

void QueueChanging(KdHost &host) {
  host.QueueRequest(kKdWriteControlSpace, Concat({Le64(kDr7), Le32(4), Le32(0)}), Le32(0x00000401));
  host.QueueRequest(kKdWriteIoSpace, Concat({Le64(0xCF8), Le32(4), Le32(0x8000E800)}));
  host.QueueRequest(kKdWriteVirtualMemory, Concat({Le64(reinterpret_cast<uintptr_t>(gKdFuzzArena)), Le32(4), Le32(0)}),
                    Bytes{1, 2, 3, 4});
  host.QueueRequest(kKdGetVersion);
}

// What the target wrote while serving the queued requests.
template <typename Host>
std::vector<Bytes> Serve(Host &host, void (*queue)(KdHost &)) {
  host.written.clear();
  queue(host);
  KdFuzzServe([] {});
  std::vector<Bytes> out;
  for (const KdHostPacket &p : host.written) {
    Bytes b(reinterpret_cast<const uint8_t *>(&p.header), reinterpret_cast<const uint8_t *>(&p.header + 1));
    b.insert(b.end(), p.message.begin(), p.message.end());
    out.push_back(b);
  }
  return out;
}

TEST_F(UsbTransportTest, AFuzzInputsRunDependsOnItAloneOnceTheStateIsPutBack) {
  SetTime(kKdFuzzTime);
  KdFuzzWritableMemory();
  StartWithHost();
  KdFuzzStartedUsb started;
  KdFuzzSaveStarted(started, *ehci);
  const uint32_t dr7 = Processor().dr[7];

  const std::vector<Bytes> first = Serve(ehci->host, QueueObserving);
  ASSERT_GE(first.size(), 5u) << "the state change and four replies";
  KdFuzzRestoreStarted(started);
  Serve(ehci->host, QueueChanging);
  ASSERT_EQ(Processor().dr[7], 0x401u) << "the conversation between changes the processor";
  ASSERT_EQ(gKdFuzzArena[0], 1);
  KdFuzzRestoreStarted(started);
  EXPECT_EQ(Processor().dr[7], dr7);
  EXPECT_EQ(Serve(ehci->host, QueueObserving), first);
}

TEST_F(FirewireTransportTest, AFuzzInputsRunDependsOnItAloneOnceTheStateIsPutBack) {
  SetTime(kKdFuzzTime);
  KdFuzzWritableMemory();
  StartWithHost();
  KdFuzzStartedFirewire started;
  KdFuzzSaveStarted(started, *ohci);

  const std::vector<Bytes> first = Serve(ohci->host, QueueObserving);
  ASSERT_GE(first.size(), 5u);
  KdFuzzRestoreStarted(started);
  Serve(ohci->host, QueueChanging);
  ASSERT_EQ(Processor().dr[7], 0x401u);
  KdFuzzRestoreStarted(started);
  EXPECT_EQ(Serve(ohci->host, QueueObserving), first);
}

// The register dispatch: regions that share a page, one that spans two, and memory beside
// them, in an order that moves between the pages.
TEST(SimfwMmio, EachAccessReachesItsRegionOrMemory) {
  simfw::Reset();
  alignas(4096) static uint8_t pages[3 * 4096];
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pages));
  std::vector<std::string> seen;
  auto region = [&seen](const char *name) {
    return MmioHandlers{[&seen, name](uint32_t offset, uint32_t) {
                          seen.push_back(std::string(name) + "+" + std::to_string(offset));
                          return offset;
                        },
                        [](uint32_t, uint32_t, uint32_t) {}};
  };
  MapMmio(base, 0x100, region("a"));
  MapMmio(base + 0x400, 0x100, region("b"));  // the same page as a
  MapMmio(base + 0x1FF0, 0x20, region("c"));  // across the second and third page
  std::memset(pages, 0x5A, sizeof pages);
  const struct {
    uint32_t offset, value;
    const char *region;
  } cases[] = {{0x10, 0x10, "a+16"},          {0x410, 0x10, "b+16"},         {0x200, 0x5A5A5A5A, nullptr},
               {0x20, 0x20, "a+32"},          {0x2008, 0x18, "c+24"},        {0x1FF4, 0x4, "c+4"},
               {0x1000, 0x5A5A5A5A, nullptr}, {0x2010, 0x5A5A5A5A, nullptr}, {0x4FC, 0xFC, "b+252"}};
  for (const auto &c : cases) {
    seen.clear();
    EXPECT_EQ(RegisterRead32(base + c.offset), c.value) << c.offset;
    EXPECT_EQ(seen, c.region ? std::vector<std::string>{c.region} : std::vector<std::string>{}) << c.offset;
  }
  simfw::Reset();
}

TEST(SimfwDebugMachine, RestoringWithoutASavedStateIsRefused) {
  simfw::Reset();
  EXPECT_THROW(RestoreDebugMachine(), std::logic_error);
  SaveDebugMachine();
  simfw::Reset();
  EXPECT_THROW(RestoreDebugMachine(), std::logic_error) << "a reset forgets the saved state";
  simfw::Reset();
}

}  // namespace
