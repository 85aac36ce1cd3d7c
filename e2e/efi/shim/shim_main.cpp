// The platform shim: booted by the firmware in the loader's place, it gives the machine
// what a scenario needs (NVRAM variables, the platform's own protocols), starts the
// loader with the scenario's load options, reports what came back and powers off, so
// that every run ends on its own.
//
// \scenario.txt, on the shim's own volume, one directive a line ('#' for comments):
//   var GUID NAME ATTRIBUTES KIND VALUE   an NVRAM variable, written first (variables.h)
//   options TEXT                          the loader's load options (start_loader.h)
//   loader PATH                           the loader's path; default below
//   volume N                              the loader is on GPT partition N of the shim's
//                                         disk instead of the shim's own volume
//   protocol NAME ARGUMENTS, without NAME the shim's own protocols (protocols.h)
//   driver PATH                           a driver on this volume, started there and then
//   bootimage PARTITION-GUID TEXT         the hibernation variable "boot-image" (boot_image.h)
//   paniclog AGE1 ... AGE5                the loader's panic log, times before now (panic_times.h)
//   reportwaits                           each WaitForEvent is reported (wait_report.h)
//   quietconsole                          later reports go to the debug console only
//   holdanimation                         a network boot's animation frame held for a
//                                         screenshot (protocols_network.h)
// Report lines: "SHIM: started", "SHIM: loader returned 0xXXXXXXXX", "SHIM: watchdog
// calls=N timeout=T code=0xC datasize=D" (the last call), "SHIM: error: ..." for a
// scenario the shim could not apply, and "SHIM: end, powering off".
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/protocols_network.h"
#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "e2e/efi/shim/start_loader.h"
#include "e2e/efi/shim/variables.h"
#include "e2e/efi/shim/wait_report.h"
#include "e2e/qemu_debug_ports.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/loader_image_name.h"
#include "firmware/text.h"

namespace {

// The loader's usual path in the shim's 8-bit form, narrowed when the shim is compiled.
struct NarrowPath {
  CHAR8 text[sizeof kLoaderImagePath / sizeof kLoaderImagePath[0]];
};
constexpr NarrowPath Narrowed(const CHAR16 *wide) {
  NarrowPath path{};
  for (UINTN i = 0; i < sizeof path.text; ++i) path.text[i] = static_cast<CHAR8>(wide[i]);
  return path;
}
constexpr NarrowPath kDefaultLoaderPath = Narrowed(kLoaderImagePath);

// A boot partition beside the shim's: the loader then sees that partition's device path,
// as it would when the firmware started it from there.
EFI_STATUS ChooseLoaderVolume(EFI_HANDLE shimDevice, const CHAR8 *number, LoaderRequest &request) {
  const INT32 partition = ParseDecimal32(number);
  const EFI_DEVICE_PATH_PROTOCOL *shimPath = GetHandleDevicePath(shimDevice);
  EFI_HANDLE handle = partition > 0 && shimPath ? FindPartitionHandle(shimPath, partition) : nullptr;
  if (!handle) {
    ShimReport("error: no partition %a on the shim's disk", number);
    return EFI_NOT_FOUND;
  }
  request.device = handle;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyLine(EFI_HANDLE device, CHAR8 *line, LoaderRequest &request, ProtocolChoices &protocols) {
  CHAR8 *rest = line;
  const CHAR8 *directive = NextWord(rest);
  if (!directive || directive[0] == '#') return EFI_SUCCESS;
  if (!StrCompare(directive, "var")) return SetScenarioVariable(rest);
  if (!StrCompare(directive, "options")) {
    request.options = rest;
    return EFI_SUCCESS;
  }
  if (!StrCompare(directive, "loader") && *rest) {
    request.path = rest;
    return EFI_SUCCESS;
  }
  if (!StrCompare(directive, "volume") && *rest) return ChooseLoaderVolume(device, rest, request);
  if (!StrCompare(directive, "driver") && *rest) return StartDriver(device, rest);
  if (!StrCompare(directive, "bootimage")) return SetBootImageVariable(rest);
  if (!StrCompare(directive, "paniclog")) return SetPanicLogVariable(rest);
  if (!StrCompare(directive, "reportwaits")) return ReportWaits();
  if (!StrCompare(directive, "holdanimation")) {
    HoldAnimationForAShot();
    return EFI_SUCCESS;
  }
  if (!StrCompare(directive, "quietconsole")) {
    ShimReportQuietConsole();
    return EFI_SUCCESS;
  }
  if (!StrCompare(directive, "protocol")) return AddProtocolChoice(protocols, rest, false);
  if (!StrCompare(directive, "without")) return AddProtocolChoice(protocols, rest, true);
  ShimReport("error: unknown directive \"%a\"", directive);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS RunScenario() {
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) {
    ShimReport("error: the shim has no loaded-image protocol (status 0x%08X)", status);
    return status;
  }
  EFI_HANDLE device = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle;

  // Booted over the network (protocols_network.h), the shim's files are on the TFTP server.
  const bool network = NetworkBootDetected(device);
  PoolPtr<CHAR8> text;
  status = network ? NetworkReadFile("scenario.txt", text) : ReadVolumeFile(device, u"\\scenario.txt", text);
  if (EFI_ERROR(status)) {
    ShimReport("error: \\scenario.txt could not be read (status 0x%08X)", status);
    return status;
  }

  LoaderRequest request{kDefaultLoaderPath.text, nullptr, device};
  ProtocolChoices protocols{};
  LineCursor cursor{text.Get(), 0};
  while (CHAR8 *line = NextLine(cursor)) {
    status = ApplyLine(device, line, request, protocols);
    if (EFI_ERROR(status)) {
      ShimReport("error: \\scenario.txt line %d was not applied", cursor.number);
      return status;
    }
  }
  status = InstallShimProtocols(protocols);
  if (EFI_ERROR(status)) return status;
  if (network) {
    status = InstallNetworkBootProtocols(device);
    if (EFI_ERROR(status)) return status;
  }

  EFI_STATUS loaderStatus = EFI_SUCCESS;
  return StartLoader(request, &loaderStatus);
}

bool FirmwarePowersOff() {
  static constexpr CHAR16 kUBoot[] = u"Das U-Boot";
  const CHAR16 *vendor = gST->FirmwareVendor;
  if (!vendor) return true;
  for (UINTN i = 0; i < sizeof kUBoot / sizeof kUBoot[0]; ++i)
    if (vendor[i] != kUBoot[i]) return true;
  return false;
}

void LeaveThroughExitDevice() {
  ShimReport("leaving through the exit device");
  const UINT32 exitValue = 1;
  __asm__ volatile("outl %0, %1" : : "a"(exitValue), "Nd"(kDebugExitPort));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS || !gRT) return EFI_INVALID_PARAMETER;
  ShimReport("started");
  const EFI_STATUS status = RunScenario();
  ShimReport("end, powering off");
  // U-Boot's power-off on this machine neither stops QEMU nor returns: QEMU's
  // isa-debug-exit device ends the run there (QEMU status 1 * 2 + 1).
  if (!FirmwarePowersOff()) LeaveThroughExitDevice();
  gRT->ResetSystem(EfiResetShutdown, status, 0, nullptr);
  LeaveThroughExitDevice();
  return status;
}
