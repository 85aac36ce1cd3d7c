// The debugger's options as the main sequence takes them: "boot-windbg-args" from NVRAM with
// arbitrary bytes, the debugger started over either transport (an EHCI debug port and an
// OHCI 1394 controller are both there, each with a host that answers), "/break" served,
// "/runimage=" turned into a path and looked for, and everything given back once the
// debugger stops: no tracked record and no firmware pool block stays.
//
// The first byte chooses the form: raw bytes, or bytes of which those from 0xE0 up stand for
// the options' names, so that combinations of them come quickly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

#include "boot/boot_options.h"
#include "boot/chain_load.h"
#include "debugger/firewire/firewire_transport.h"
#include "debugger/usb/usb_transport.h"
#include "efi/efi_guids.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/kd_fuzz_support.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/simfw/sim_ohci_1394.h"

namespace {

constexpr const char *kOptionNames[] = {
    "/debug=usb",   "/debug=1394", "/channel=",   "/targetname=",
    "/break",       "/runimage=",  "/detectboot", "/connectwait=",
    "/connectall",  "/waitusb",    "/seg=",       "/bus=",
    "/dev=",        "/func=",      "0",           "1",
    "12",           "300",         "-1",          " ",
    "\\EFI\\x.efi",
};
constexpr uint8_t kFirstToken = 0xE0;
static_assert(kFirstToken + std::size(kOptionNames) <= 0x100);

// "/connectwait=" stalls a second at a time for as long as it says; past a few minutes of
// firmware time the run says so instead of waiting for years.
constexpr uint64_t kStallBudgetMicroseconds = 600ull * 1000000;
uint64_t gStalled = 0;
decltype(EFI_BOOT_SERVICES::Stall) gFirmwareStall = nullptr;

struct StallBudgetSpent {};

EFI_STATUS EFIAPI BudgetedStall(UINTN microseconds) {
  gStalled += microseconds;
  if (gStalled > kStallBudgetMicroseconds) throw StallBudgetSpent{};
  return gFirmwareStall(microseconds);
}

simfw::Bytes VariableData(const uint8_t *data, size_t size) {
  if (size == 0) return {};
  simfw::Bytes text;
  if (!(data[0] & 1)) return simfw::Bytes(data + 1, data + size);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] < kFirstToken || data[i] - kFirstToken >= std::size(kOptionNames)) {
      text.push_back(data[i]);
      continue;
    }
    const char *name = kOptionNames[data[i] - kFirstToken];
    text.insert(text.end(), name, name + std::strlen(name));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  KdFuzzLoaderImage();
  simfw::SimEhciDebugPort &usb = simfw::InstallEhciDebugPort();
  usb.idleNakLimit = 200;
  simfw::SimOhci1394 &firewire = simfw::InstallOhci1394();
  firewire.idlePollLimit = 200;
  gStalled = 0;
  gFirmwareStall = gBS->Stall;
  gBS->Stall = BudgetedStall;

  const simfw::Bytes value = VariableData(data, size);
  // "/waitusb" waits for the cable to be plugged in (a change of the port's connection),
  // so then the device comes a little later instead of being there from the start.
  const std::string text(value.begin(), value.end());
  if (text.find("/waitusb") != std::string::npos) {
    usb.devicePresent = false;
    usb.connectAfterReads = 20000;  // well after the controller was reset and started
  }
  if (size) simfw::SetVariable(u"boot-windbg-args", LOADER_VENDOR_VARIABLE_GUID, 7, value);
  const size_t poolBefore = FuzzPoolBaseline();

  CHAR8 *options = ReadDebuggerArguments();
  FuzzCheck(value.empty() || options != nullptr);
  if (options) {
    // The text ends at its first zero, and the copy holds every byte that was stored.
    FuzzCheck(StrLength(options) <= value.size());
    FuzzCheck(std::memcmp(options, value.data(), StrLength(options)) == 0);
  }

  try {
    // As the main sequence goes on; "/detectboot" is only looked for there, as here.
    if (!EFI_ERROR(BootDebuggerStart(options)) && options)
      if (const CHAR8 *runImage = StrFind(options, "/runimage=")) (void)ChainLoadFromAnyVolume(runImage + 10);
  } catch (const StallBudgetSpent &) {
    // only the transports' search waited, before anything was taken
  } catch (const std::runtime_error &) {
    // a host model found the target waiting with nothing more to say
  }
  usb.host.inbound.clear();
  firewire.host.inbound.clear();
  try {
    BootDebuggerStop();
  } catch (const std::runtime_error &) {
  }
  PoolFree(options);
  gBS->Stall = gFirmwareStall;

  FuzzCheck(!BootDebuggerActive());
  FuzzCheck(MemoryLiveCount() == 0);
  FuzzCheck(simfw::LivePoolBlocks() == poolBefore);
  return 0;
}
