// The boot debugger over its real transports, against models of an EHCI controller with a
// debug device, and of an OHCI 1394 controller, each with a KD host behind it.
#pragma once
#include <cstring>

#include "debugger/boot_debugger.h"
#include "debugger/debugger_internal.h"
#include "debugger/firewire/firewire_transport.h"
#include "debugger/usb/usb_link.h"
#include "debugger/usb/usb_transport.h"
#include "debugger/x86/hardware_access.h"
#include "debugger/x86/trap_entry.h"
#include "firmware/firmware_refs.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/simfw/sim_ohci_1394.h"
#include "tests/support/fake_pe_image.h"
#include "tests/support/sim_test.h"

// A loader image to describe and a page of known bytes for the host's requests.
class TransportTest : public SimTest {
 public:
  void SetUp() override {
    SimTest::SetUp();
    image = fake_pe::InstallLoaderImage({.imageSize = 0x20000});
    ASSERT_NE(image, nullptr);
    EFI_PHYSICAL_ADDRESS at = 0;
    ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &at), EFI_SUCCESS);
    memory = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(at));
    for (int i = 0; i < 4096; ++i) memory[i] = static_cast<uint8_t>(i * 7 + 1);
    // The tracked allocator's first block of records stays; take it now so that pool
    // counts compare what the transport itself took.
    PoolFree(PoolAlloc(16));
  }
  void TearDown() override {
    if (BootDebuggerActive()) BootDebuggerStop();
  }

  static void Put32(uint8_t *at, uint32_t value) { std::memcpy(at, &value, 4); }
  static uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  static std::vector<simfw::KdReply> RepliesOf(const simfw::KdHost &host) {
    std::vector<simfw::KdReply> replies;
    for (const auto &p : host.DataPackets(kKdPacketStateManipulate)) replies.push_back(simfw::ParseReply(p));
    return replies;
  }
  static simfw::Bytes MemoryRequest(uint64_t address, uint32_t count) {
    return simfw::Concat({simfw::Le64(address), simfw::Le32(count), simfw::Le32(0)});
  }
  static size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // A start that fails with its status, leaves the debugger off and gives back what it took
  // (tracked records and firmware pool, such as handle lists and BAR descriptors).
  static void ExpectStartFailsCleanly(const char *options, EFI_STATUS status) {
    const LeakCheck leaks;
    EXPECT_EQ(BootDebuggerStart(options), status);
    EXPECT_FALSE(BootDebuggerActive());
    leaks.ExpectBalanced(options);
  }

  // A fresh firmware for the next case of a table.
  void Renew() {
    if (BootDebuggerActive()) BootDebuggerStop();
    simfw::Reset();
    SetUp();
  }

  uint8_t *image = nullptr;
  uint8_t *memory = nullptr;  // one page of known bytes
};

class UsbTransportTest : public TransportTest {
 public:
  void SetUp() override {
    TransportTest::SetUp();
    ehci = nullptr;
  }
  simfw::SimEhciDebugPort &Ehci() {
    if (!ehci) ehci = &simfw::InstallEhciDebugPort();
    return *ehci;
  }
  // Starts the debugger with a host that answers and forgets what start-up wrote.
  void StartWithHost(const char *options = "/debug=usb /targetname=t") {
    Ehci();
    ASSERT_EQ(BootDebuggerStart(options), EFI_SUCCESS);
    ASSERT_TRUE(BootDebuggerActive());
    ASSERT_FALSE(gBootDebugger.hostAbsent);
    Forget();
  }
  void Forget() {
    ehci->host.written.clear();
    ehci->messages.clear();
    ehci->chunkSizes.clear();
    simfw::ClearConsole();
  }
  // The replies of the host's requests, queued before the target stops at a breakpoint.
  std::vector<simfw::KdReply> Replies() const { return RepliesOf(ehci->host); }

  simfw::SimEhciDebugPort *ehci = nullptr;
};

class FirewireTransportTest : public TransportTest {
 public:
  void SetUp() override {
    TransportTest::SetUp();
    ohci = nullptr;
  }
  simfw::SimOhci1394 &Ohci() {
    if (!ohci) ohci = &simfw::InstallOhci1394();
    return *ohci;
  }
  void StartWithHost(const char *options = "/debug=1394 /channel=12") {
    Ohci();
    ASSERT_EQ(BootDebuggerStart(options), EFI_SUCCESS);
    ASSERT_TRUE(BootDebuggerActive());
    ohci->host.written.clear();
    simfw::ClearConsole();
  }
  std::vector<simfw::KdReply> Replies() const { return RepliesOf(ohci->host); }

  simfw::SimOhci1394 *ohci = nullptr;
};
