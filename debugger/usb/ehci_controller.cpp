// The EHCI controller under the debug port: register access, frame-counted waits, halting,
// resetting and starting.
#include "debugger/usb/usb_link.h"
#include "debugger/x86/hardware_access.h"
#include "arch/image_state.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kControllerTimeoutSeconds = 200;
constexpr UINT32 kMicroframesPerMillisecond = 8;
// Given to the port after it is claimed and again after it is powered.
constexpr UINT32 kSettleMilliseconds = 20;

// Polls until (register & mask) == wanted or the limit runs out.
bool WaitForBits(UINTN address, UINT32 mask, UINT32 wanted) {
  // A register that reads as gone ends the wait at once; the limit matters only while the bits
  // differ.
  SecondsLimit limit(kControllerTimeoutSeconds);
  for (;;) {
    UINT32 value;
    if (!EhciRead(address, &value)) return false;
    if ((value & mask) == wanted) return true;
    if (limit.Expired()) return false;
  }
}

}  // namespace

IMAGE_STATE constinit UsbLink *gUsbLink = nullptr;

// The value is stored even when the result is false, so callers must test the result before using
// it.
bool EhciRead(UINTN address, UINT32 *value) {
  *value = RegisterRead32(address);
  return *value != kEhciRegisterGone;
}

void EhciWrite(UINTN address, UINT32 value) { RegisterWrite32(address, value); }

// Clearing comes before setting, so a bit named in both masks ends up set. If the read fails,
// nothing is written.
bool EhciUpdate(UINTN address, UINT32 set, UINT32 clear) {
  UINT32 value;
  if (!EhciRead(address, &value)) return false;
  EhciWrite(address, (value & ~clear) | set);
  return true;
}

// GO is cleared on every update, so that changing other bits does not start a transaction again. A
// caller that wants one passes GO in set, which wins.
bool EhciDebugControlUpdate(const UsbLink &link, UINT32 set, UINT32 clear) {
  return EhciUpdate(EhciDebugPort(link, EHCI_DBG_CONTROL), set, clear | EHCI_DBG_GO);
}

UINTN EhciOperational(const UsbLink &link, UINT32 offset) { return link.operationalRegisters + offset; }

UINTN EhciPortStatus(const UsbLink &link) {
  // Ports count from 1, so port 3 lies 8 bytes after the first register. A port number of 0 would
  // point outside the array.
  return link.operationalRegisters + EHCI_PORTSC_FIRST + 4 * (link.debugPortNumber - 1);
}

UINTN EhciDebugPort(const UsbLink &link, UINT32 offset) { return link.debugRegisters + offset; }

// The clock is first read when the awaited condition was not met at once: most
// transactions are done at the first look, and reading the firmware clock is slow.
SecondsLimit::SecondsLimit(UINT32 seconds) : limit(seconds), start(0) {}

// A clock reading of 0 counts as no reading and never expires. A clock that went backwards
// restarts the measurement. With a limit of 200 and a start at 1000, 1200 is still in time and
// 1201 is not.
bool SecondsLimit::Expired() {
  const UINT32 now = GetCurrentSeconds();
  if (!now) return false;
  if (!start || now < start) {
    start = now;
    return false;
  }
  return now - start > limit;
}

bool WaitFrames(const UsbLink &link, UINT32 milliseconds) {
  UINT32 noted;
  if (!EhciRead(EhciOperational(link, EHCI_FRINDEX), &noted)) return false;
  // 20 milliseconds become 160 microframes. The product must stay below EHCI_FRINDEX_MASK, or the
  // masked difference could never exceed it.
  const UINT32 microframes = kMicroframesPerMillisecond * milliseconds;
  for (;;) {
    UINT32 command, index;
    // The frame index stands still in a stopped controller, so without this test the loop would
    // not end.
    if (!EhciRead(EhciOperational(link, EHCI_USBCMD), &command) || !(command & EHCI_CMD_RUN)) return false;
    if (!EhciRead(EhciOperational(link, EHCI_FRINDEX), &index)) return false;
    // Masking the difference keeps it right when the index wraps. The strict comparison allows for
    // a first microframe that was already partly over.
    if (((index - noted) & EHCI_FRINDEX_MASK) > microframes) return true;
  }
}

bool EhciHalt(const UsbLink &link) {
  UINT32 status;
  if (!EhciRead(EhciOperational(link, EHCI_USBSTS), &status)) return false;
  if (status & EHCI_STS_HALTED) return true;
  if (!EhciUpdate(EhciOperational(link, EHCI_USBCMD), 0, EHCI_CMD_RUN)) return false;
  return WaitForBits(EhciOperational(link, EHCI_USBSTS), EHCI_STS_HALTED, EHCI_STS_HALTED);
}

// The order matters: EHCI permits a reset only while halted, and WaitFrames works only once the
// controller runs.
bool EhciResetAndStart(const UsbLink &link) {
  if (!EhciHalt(link)) return false;

  const UINTN command = EhciOperational(link, EHCI_USBCMD);
  // The controller clears the reset bit itself when it is done.
  if (!EhciUpdate(command, EHCI_CMD_RESET, 0) || !WaitForBits(command, EHCI_CMD_RESET, 0)) return false;
  UINT32 value;
  if (!EhciRead(command, &value) || (value & (EHCI_CMD_PERIODIC_ENABLE | EHCI_CMD_ASYNC_ENABLE))) return false;

  if (!EhciUpdate(command, EHCI_CMD_RUN, 0)) return false;
  // Routes the ports to this controller instead of its companions.
  EhciWrite(EhciOperational(link, EHCI_CONFIGFLAG), EHCI_CONFIGFLAG_ROUTE_HERE);
  if (!WaitForBits(EhciOperational(link, EHCI_USBSTS), EHCI_STS_HALTED, 0)) return false;

  if (!EhciDebugControlUpdate(link, EHCI_DBG_OWNER | EHCI_DBG_IN_USE, 0) || !WaitFrames(link, kSettleMilliseconds))
    return false;

  UINT32 parameters;
  if (!EhciRead(link.capabilityRegisters + EHCI_HCSPARAMS, &parameters)) return false;
  // Only a controller with switchable port power needs the bit set and the extra settling time.
  if (parameters & EHCI_HCSPARAMS_PORT_POWER_CONTROL) {
    if (!EhciUpdate(EhciPortStatus(link), EHCI_PORT_POWER, 0) || !WaitFrames(link, kSettleMilliseconds)) return false;
  }
  return true;
}
