// The debug device behind the debug port: port reset, address and debug mode, waiting for
// it at start-up and bringing it back after a failed transfer.
#include "debugger/usb/usb_link.h"
#include "console/console.h"

namespace {

// These times are measured by the controller's frame index, so they can elapse only while it runs.
constexpr UINT32 kPortResetMilliseconds = 20;
constexpr UINT32 kPortRecoveryMilliseconds = 5;
constexpr UINT32 kConnectPollMilliseconds = 500;
constexpr UINT32 kDescriptorAttempts = 3;
// Each failed try is followed by a 500 ms wait, so 20 tries take at least 10 seconds, and the 7
// for an empty port at least 3.5.
constexpr UINT32 kConnectTries = 20;
constexpr UINT32 kConnectTriesWithoutDevice = 7;

// NoDevice is kept apart from Failed so that UsbConnect can give up sooner on an empty port.
enum class PortResult { Configured, NoDevice, Failed };

bool ConfigureDevice(UsbLink &link) {
  // The port reset also puts the device's data toggles back to DATA0; keeping old values here
  // would make the first bulk packets mismatch.
  link.inToggle = USB_PID_DATA0;
  link.outToggle = USB_PID_DATA0;
  for (UINT32 attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
    UsbDebugDescriptor descriptor = {};
    const UsbSetupPacket getDescriptor = {USB_REQUEST_TYPE_DEVICE_TO_HOST, USB_REQUEST_GET_DESCRIPTOR,
                                          USB_DESCRIPTOR_DEBUG, 0, sizeof descriptor};
    UINT32 received = 0;
    // The count is what the device reported, even beyond the buffer size, so both a short and an
    // overlong descriptor lead to another attempt.
    if (!UsbControlTransfer(link, 0, getDescriptor, &descriptor, sizeof descriptor, &received) ||
        received != sizeof descriptor)
      continue;
    link.inEndpoint = descriptor.inEndpoint;
    link.outEndpoint = descriptor.outEndpoint;
    const UsbSetupPacket setAddress = {0, USB_REQUEST_SET_ADDRESS, USB_DEBUG_DEVICE_ADDRESS, 0, 0};
    // The result is not checked here: the next transfer already goes to the new address and fails
    // if the device did not take it.
    UsbControlTransfer(link, 0, setAddress, nullptr, 0, &received);
    const UsbSetupPacket setDebugMode = {0, USB_REQUEST_SET_FEATURE, USB_FEATURE_DEBUG_MODE, 0, 0};
    if (!UsbControlTransfer(link, USB_DEBUG_DEVICE_ADDRESS, setDebugMode, nullptr, 0, &received)) return false;
    link.deviceAddress = USB_DEBUG_DEVICE_ADDRESS;
    return true;
  }
  return false;
}

// Resets the port, hands it to the debug port and configures the device. The controller must be
// running on entry, because the reset is timed by its frames.
PortResult ResetPortAndConfigure(UsbLink &link, bool halt) {
  const UINTN port = EhciPortStatus(link);
  UINT32 status;
  if (!EhciRead(port, &status)) return PortResult::Failed;
  if (!(status & EHCI_PORT_CONNECTED)) {
    ConsolePrint("debug device not connected\n");
    if (halt) EhciHalt(link);
    return PortResult::NoDevice;
  }
  ConsolePrint("debug device connected\n");
  // The enabled bit has to be written as zero together with the start of a reset. Change bits set
  // in status are acknowledged by the same write.
  EhciWrite(port, (status & ~EHCI_PORT_ENABLED) | EHCI_PORT_RESET);
  if (!WaitFrames(link, kPortResetMilliseconds)) return PortResult::Failed;
  if (!EhciUpdate(port, 0, EHCI_PORT_RESET) || !WaitFrames(link, kPortRecoveryMilliseconds)) return PortResult::Failed;

  // An enabled port is handed to the debug port and so disappears from the root hub.
  if (!EhciRead(port, &status)) return PortResult::Failed;
  // A port that did not come up enabled skips the handover and goes on only if the debug port is
  // found enabled below.
  if ((status & (EHCI_PORT_CONNECTED | EHCI_PORT_ENABLED)) == (EHCI_PORT_CONNECTED | EHCI_PORT_ENABLED)) {
    // The debug port is enabled first; the port's own enabled bit is cleared after that.
    if (!EhciDebugControlUpdate(link, EHCI_DBG_ENABLED, 0) || !EhciUpdate(port, 0, EHCI_PORT_ENABLED))
      return PortResult::Failed;
  }
  // The halt comes after the last frame wait, which would fail on a stopped controller. Debug port
  // transactions still work while it is halted.
  if (halt && !EhciHalt(link)) return PortResult::Failed;

  UINT32 debugControl;
  if (!EhciRead(EhciDebugPort(link, EHCI_DBG_CONTROL), &debugControl) || !(debugControl & EHCI_DBG_ENABLED) ||
      !ConfigureDevice(link))
    return PortResult::Failed;
  // Set last, so the port is marked in use only after the device has accepted debug mode.
  return EhciDebugControlUpdate(link, EHCI_DBG_IN_USE, 0) ? PortResult::Configured : PortResult::Failed;
}

// With /waitusb: until the port reports a device newly connected.
bool WaitForConnection(const UsbLink &link) {
  const UINTN port = EhciPortStatus(link);
  UINT32 status;
  if (!EhciRead(port, &status)) return false;
  ConsolePrint("waiting debug device ...(0x%08x -> ", status);
  // Writing a one clears the change bit, so a device that was already plugged in does not end the
  // wait. A status of 0x1001 keeps polling, 0x1003 ends it.
  if (!EhciUpdate(port, EHCI_PORT_CONNECT_CHANGE, 0)) return false;
  for (;;) {
    if (!EhciRead(port, &status)) return false;
    if ((status & (EHCI_PORT_CONNECTED | EHCI_PORT_CONNECT_CHANGE)) == (EHCI_PORT_CONNECTED | EHCI_PORT_CONNECT_CHANGE))
      break;
    if (!WaitFrames(link, kConnectPollMilliseconds)) return false;
  }
  ConsolePrint("0x%08x) [DONE]\n", status);
  return true;
}

}  // namespace

bool UsbResetPortAndConfigure(UsbLink &link, bool halt) {
  return ResetPortAndConfigure(link, halt) == PortResult::Configured;
}

bool UsbConnect(UsbLink &link, bool wait) {
  if (wait && !WaitForConnection(link)) return false;
  bool configured = false;
  for (UINT32 tries = 1;; ++tries) {
    const PortResult result = ResetPortAndConfigure(link, false);
    if (result == PortResult::Configured) {
      configured = true;
      break;
    }
    // Also runs after the last failed try, before the limits are checked. A controller that stops
    // counting frames ends start-up with a failure.
    if (!WaitFrames(link, kConnectPollMilliseconds)) return false;
    if (wait) continue;
    // The shorter limit looks at the latest result: a device present but failing at try 7 gets
    // more tries, until one finds the port empty or 20 are used up.
    if (tries >= kConnectTries || (tries >= kConnectTriesWithoutDevice && result == PortResult::NoDevice)) break;
  }
  // Halted only here, since both the resets and the pauses above need running frames.
  if (!EhciHalt(link)) return false;
  if (!configured) {
    // The boot goes on; the next packet tries the link again.
    gBootDebugger.hostAbsent = true;
    link.needsRestart = true;
  }
  return true;
}

// The run bit decides the way: a running controller is left running, a halted one is started and
// then stopped again.
bool UsbRestartNow(UsbLink &link) {
  const UINTN command = EhciOperational(link, EHCI_USBCMD);
  UINT32 saved;
  if (!EhciRead(command, &saved)) return false;
  if (saved & EHCI_CMD_RUN) {
    // The firmware runs the controller: take the debug port back from it.
    if (!EhciDebugControlUpdate(link, 0, EHCI_DBG_ENABLED | EHCI_DBG_OWNER) ||
        !EhciDebugControlUpdate(link, EHCI_DBG_OWNER, 0))
      return false;
    UINT32 status;
    // Checked before the reset, so that an unplugged device ends the restart early.
    if (!EhciRead(EhciPortStatus(link), &status) || !(status & EHCI_PORT_CONNECTED)) return false;
    return UsbResetPortAndConfigure(link, false);
  }
  // Halted: run it just long enough for the port reset to be timed by its frames.
  EhciWrite(command, (saved | EHCI_CMD_RUN) & ~(EHCI_CMD_PERIODIC_ENABLE | EHCI_CMD_ASYNC_ENABLE));
  // Passing true halts the controller once the port has been handed over, before the device is
  // configured.
  const bool configured = UsbResetPortAndConfigure(link, true);
  // Written back on failure as well. The saved value has the run bit clear, so the controller is
  // also told to stop when the reset returned before its own halt.
  EhciWrite(command, saved);
  return configured;
}

bool UsbRestartLink(UsbLink &link) {
  // Message reads and writes call this first, so the usual case must cost no register access.
  if (!link.needsRestart) return true;
  const bool restarted = UsbRestartNow(link);
  ConsolePrint("reinitialize device %08x\n", restarted ? 1 : 0);
  // After a failure the flag stays set, and the next message tries again.
  if (restarted) link.needsRestart = false;
  return restarted;
}
