// A started boot debugger with a host at the far end of the USB debug cable, a loader image
// with PE headers and memory the host's requests may reach.
#pragma once
#include <cstring>

#include "debugger/boot_debugger.h"
#include "debugger/debugger_internal.h"
#include "debugger/x86/trap_entry.h"
#include "firmware/firmware_refs.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/support/fake_pe_image.h"
#include "tests/support/sim_test.h"

constexpr UINT32 kImageEntryOffset = 0x400;
constexpr UINT32 kImageSize = 0x20000;
constexpr UINT32 kImageChecksum = 0x00C0FFEE;

class DebuggerTest : public SimTest {
 public:
  // The USB transport starts only with a name for the target.
  static constexpr const char *kUsbOptions = "/debug=usb /targetname=t";

  void SetUp() override {
    SimTest::SetUp();
    usb = &simfw::InstallEhciDebugPort();
    host = &usb->host;
    // A request of the host may cross the target's report (the device hands it over while
    // the target writes); the target then asks for it again, as a real host would send it.
    host->resendWhenAsked = true;
    image = fake_pe::InstallLoaderImage({kImageEntryOffset, kImageSize, kImageChecksum});
    ASSERT_NE(image, nullptr);
    memory = Pages(2, EfiBootServicesData);
    for (int i = 0; i < 8192; ++i) memory[i] = static_cast<uint8_t>(i * 7);
  }
  void TearDown() override {
    if (BootDebuggerActive()) BootDebuggerStop();
  }

  static uint8_t *Pages(UINTN count, EFI_MEMORY_TYPE type) {
    EFI_PHYSICAL_ADDRESS at = 0;
    EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, type, count, &at), EFI_SUCCESS);
    auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at));
    std::memset(p, 0, count * EFI_PAGE_SIZE);
    return p;
  }
  static void PutAt(uint8_t *base, size_t offset, uint32_t value) { std::memcpy(base + offset, &value, 4); }
  static uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  // A 32-bit address as the 64-bit message fields carry it. Where the buffers lie depends on
  // the build (a sanitizer puts the heap above 2 GiB), so expectations go through this.
  static uint64_t SignExtended(uint32_t address) {
    return address & 0x80000000u ? 0xFFFFFFFF00000000ull | address : address;
  }

  // Starts with a host that answers, and forgets what start-up sent.
  void StartWithHost(const char *options = kUsbOptions) {
    ASSERT_EQ(BootDebuggerStart(options), EFI_SUCCESS);
    ASSERT_TRUE(BootDebuggerActive());
    host->written.clear();
  }

  struct Request {
    uint32_t api;
    simfw::Bytes part;
    simfw::Bytes data;
  };
  // Stops the target at a breakpoint instruction and has the host send these requests
  // (then Continue, unless one of them lets the target go). Returns the replies.
  std::vector<simfw::KdReply> Serve(const std::vector<Request> &requests) {
    host->written.clear();
    for (const auto &r : requests) host->QueueRequest(r.api, r.part, r.data);
    DebugBreakInstruction();
    std::vector<simfw::KdReply> replies;
    for (const auto &p : host->DataPackets(kKdPacketStateManipulate)) replies.push_back(simfw::ParseReply(p));
    return replies;
  }
  simfw::KdReply ServeOne(const Request &request) {
    auto replies = Serve({request});
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? simfw::KdReply{} : replies[0];
  }
  static simfw::Bytes Memory(uint64_t address, uint32_t count) {
    return simfw::Concat({simfw::Le64(address), simfw::Le32(count), simfw::Le32(0)});
  }
  // The last state change the target sent.
  KdStateChange LastStateChange() const {
    KdStateChange change = {};
    const auto changes = host->DataPackets(kKdPacketStateChange);
    EXPECT_FALSE(changes.empty());
    if (!changes.empty()) std::memcpy(&change, changes.back().message.data(), sizeof change);
    return change;
  }

  simfw::SimEhciDebugPort *usb = nullptr;
  simfw::KdHost *host = nullptr;  // usb's
  uint8_t *image = nullptr;
  uint8_t *memory = nullptr;  // two pages
};
