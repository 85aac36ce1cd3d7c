// Start-up, announcement, stop and formatted output of the boot debugger.
#include "debugger/boot_debugger.h"
#include "debugger/debugger_internal.h"
#include "debugger/x86/trap_entry.h"
#include "debugger/x86/trap_vectors.h"
#include "console/console.h"
#include "firmware/firmware_refs.h"
#include "firmware/format.h"
#include "arch/image_state.h"
#include "firmware/loader_image_name.h"
#include "firmware/pe_headers.h"
#include "firmware/physical.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kServicePrint = 1;
constexpr UINT32 kServiceLoadSymbols = 3;
constexpr UINT32 kServiceUnloadSymbols = 4;
constexpr UINT32 kAnnounceAttempts = 10;
constexpr UINT32 kProcessIdLoader = 0xFFFFFFFF;
// Size reported to the host when the image's headers cannot be found.
constexpr UINT32 kImageSizeWithoutHeaders = 0x100000;
constexpr UINT32 kTextBufferSize = 4096;

// Shared by the symbol report and BootDebuggerPrint, so each use overwrites the text of the one
// before.
IMAGE_STATE constinit CHAR8 gText[kTextBufferSize] = {};

UINT32 Address(const void *p) { return static_cast<UINT32>(PtrToPhys(p)); }

// The services reach the debugger through its trap vectors, so only while they are live.
bool ServicesLive() { return gBootDebugger.initialised && !TrapsDisabled(); }

const void *LoaderImageBase() {
  EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
  if (!gBS || EFI_ERROR(ProtocolFromHandle(gImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image)) || !image)
    return nullptr;
  return image->ImageBase;
}

// Tells the host which image is loaded so that it can find symbols. The records can live on the
// stack because the trap copies them before the service call returns.
void ReportLoaderImage() {
  const UINTN units = sizeof kLoaderImageName / sizeof kLoaderImageName[0] - 1;
  if (EFI_ERROR(Utf16ToNarrow(kLoaderImageName, units, gText, sizeof gText))) return;
  const KdCountedString32 name = {static_cast<UINT16>(StrLength(gText)), static_cast<UINT16>(sizeof gText),
                                  Address(gText)};
  const KdLoadedModule32 *module = ModuleRecord();
  const void *image = PhysToPtr(module->imageBase);
  const bool headers = FindPeHeaders(image) != nullptr;
  // The trap side reads these by position: image base, process id, checksum, image size.
  const UINT32 info[4] = {module->imageBase, kProcessIdLoader, headers ? GetPeChecksum(image) : 0,
                          headers ? GetPeImageSize(image) : kImageSizeWithoutHeaders};
  DebugServiceCall(kServiceLoadSymbols, Address(&name), Address(info), 0, 0);
  gBootDebugger.symbolsReported = true;
}

// Repeats the greeting up to ten times until one leaves the host marked present, then reports the
// image. A break follows if the options ask for it or the host has one waiting.
void Announce(const CHAR8 *options) {
  for (UINT32 attempt = 0; attempt < kAnnounceAttempts; ++attempt) {
    // Must be cleared before each try, since the print service sends nothing while the host is
    // marked absent.
    gBootDebugger.hostAbsent = false;
    BootDebuggerPrint("<?dml?><col fg=\"changed\">BD: Boot Debugger Initialized</col>\n");
    if (!gBootDebugger.hostAbsent) break;
  }
  ReportLoaderImage();
  if (StrFind(options, "/break")) {
    DebugBreakInstruction();
  } else if (BootDebuggerPollBreakIn()) {
    BootDebuggerPrint("User requested boot debugger break!\r\n");
    DebugBreakInstruction();
  }
}

// Returns 0 when no known transport is named; if both are, IEEE 1394 wins.
UINT32 TransportKind(const CHAR8 *options) {
  if (StrFind(options, "/debug=1394")) return kTransportFirewire;
  if (StrFind(options, "/debug=usb")) return kTransportUsb;
  return 0;
}

}  // namespace

// Having nothing to do counts as success: already running, no options, or no known transport among
// them. Otherwise the transport comes first, then the breakpoint table, handler and module record,
// then the trap vectors, and the greeting last. A failure on the way undoes the earlier steps.
EFI_STATUS BootDebuggerStart(const CHAR8 *options) {
  BootDebuggerState &d = gBootDebugger;
  if (d.initialised || !options || !*options) return EFI_SUCCESS;
  const UINT32 kind = TransportKind(options);
  if (!kind) return EFI_SUCCESS;
  const KdTransport *transport = BootDebuggerTransportFor(kind);
  if (!transport) {
    ConsolePrint("The boot debugger cannot start: this loader has no %a transport\n",
                 kind == kTransportFirewire ? "IEEE 1394" : "USB");
    return EFI_UNSUPPORTED;
  }

  d.transportKind = kind;
  KdResetPacketIds();
  EFI_STATUS status = transport->start(options);
  if (EFI_ERROR(status)) {
    ConsolePrint("The boot debugger's transport did not start (status 0x%x)\n", status);
    d.transportKind = 0;
    return status;
  }
  // Set only after a successful start, because sending and receiving go through this pointer as
  // soon as it is not null.
  d.transport = transport;

  // The table, the breakpoint byte (the one-byte INT3 opcode) and the handler are in place before
  // the vectors are installed, so the first trap finds them ready.
  BreakpointTableReset();
  d.breakpointInstruction = 0xCC;
  SetTrapHandler(BootDebuggerTrap);
  status = ModuleRecordBuild(LoaderImageBase());
  if (EFI_ERROR(status)) {
    ConsolePrint("The boot debugger cannot describe the loader's image\n");
  } else {
    status = InstallTrapVectors();
    if (EFI_ERROR(status)) ConsolePrint("The boot debugger has no memory for the processor state\n");
  }
  // Shared by both failures above: the running transport is stopped and forgotten, so that a later
  // start begins afresh.
  if (EFI_ERROR(status)) {
    transport->stop();
    d.transport = nullptr;
    d.transportKind = 0;
    ModuleRecordClearNames();
    return status;
  }

  // Has to come before the greeting, as printing and polling do nothing until it is set.
  d.initialised = true;
  Announce(options);
  return EFI_SUCCESS;
}

// The unload report needs live traps and a transport, so it goes out before either is taken down.
// Calling this when the debugger is not running just clears the module names.
void BootDebuggerStop() {
  BootDebuggerState &d = gBootDebugger;
  if (d.symbolsReported && ServicesLive()) {
    // The base of all ones goes with a null name record, so the message carries no path.
    const UINT32 info[4] = {0xFFFFFFFF, 0, 0, 0};
    DebugServiceCall(kServiceUnloadSymbols, 0, Address(info), 0, 0);
  }
  d.symbolsReported = false;
  if (d.initialised) {
    // Breakpoints are suspended while the trap vectors are still installed to catch one that is
    // hit.
    BreakpointSuspendAll();
    if (d.transport) d.transport->stop();
    d.transport = nullptr;
    ReleaseTrapVectors();
    d.initialised = false;
  }
  ModuleRecordClearNames();
}

bool BootDebuggerActive() { return gBootDebugger.initialised; }

// Returns the length of the formatted text, not what the host received, and 0 while the services
// are not live. Text beyond the 4096-byte buffer is not sent, and the trap side may shorten it
// further to fit a packet.
UINTN BootDebuggerPrint(const CHAR8 *format, ...) {
  if (!ServicesLive() || !format) return 0;
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  FormatStringV(gText, sizeof gText, format, args);
  FORMAT_ARGS_END(args);
  const UINTN length = StrLength(gText);
  DebugServiceCall(kServicePrint, Address(gText), static_cast<UINT32>(length), 0, 0);
  return length;
}
