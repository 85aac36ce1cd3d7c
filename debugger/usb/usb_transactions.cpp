// Single transactions through the debug port registers: control transfers on endpoint 0
// for the device's setup, and 8-byte bulk transactions for the messages.
#include "debugger/usb/usb_link.h"
#include "crypto/byte_order.h"
#include "debugger/x86/hardware_access.h"
#include "firmware/text.h"
#include "console/console.h"

namespace {

constexpr UINT32 kNoTimeLimit = 0;
constexpr UINT32 kBulkTimeoutSeconds = 50;
constexpr UINT32 kControlAttempts = 1000;
constexpr UINT32 kControlErrors = 4;
constexpr UINT32 kBulkAttempts = 3;

struct Transaction {
  UINT32 control;  // as read with done set
  UINT32 pids;
  UINT8 pid;  // the PID received
  bool error;
};

UINT8 Flip(UINT8 toggle) { return toggle == USB_PID_DATA0 ? USB_PID_DATA1 : USB_PID_DATA0; }

// The endpoint numbers come from the device's descriptor: only their number bits reach
// the register, so a direction bit cannot spill into the address field.
void SetTarget(const UsbLink &link, UINT8 address, UINT8 endpoint) {
  EhciWrite(EhciDebugPort(link, EHCI_DBG_DEVICE_ADDRESS),
            static_cast<UINT32>(address & 0x7F) << EHCI_DBG_ADDRESS_SHIFT | (endpoint & 0xF));
}

void PutData(const UsbLink &link, const UINT8 *bytes, UINT32 length) {
  UINT8 chunk[kUsbChunkSize] = {};
  // A full chunk, as nearly all of a message is, goes to the registers straight from the caller's bytes.
  if (length < kUsbChunkSize) {
    MemCopy(chunk, bytes, length);
    bytes = chunk;
  }
  EhciWrite(EhciDebugPort(link, EHCI_DBG_DATA_LOW), LoadLe32(bytes));
  EhciWrite(EhciDebugPort(link, EHCI_DBG_DATA_HIGH), LoadLe32(bytes + 4));
}

// The data registers are read without the all-ones check: 0xFF bytes are data like any other.
void GetData(const UsbLink &link, UINT8 chunk[kUsbChunkSize]) {
  StoreLe32(chunk, RegisterRead32(EhciDebugPort(link, EHCI_DBG_DATA_LOW)));
  StoreLe32(chunk + 4, RegisterRead32(EhciDebugPort(link, EHCI_DBG_DATA_HIGH)));
}

// Starts the transaction already set up in the other registers and waits for it to finish
// (at most limitSeconds, unless kNoTimeLimit); false when it did not or the port is gone.
bool Run(const UsbLink &link, UINT8 token, UINT8 dataPid, UINT32 length, bool write, UINT32 limitSeconds,
         Transaction *out) {
  EhciWrite(EhciDebugPort(link, EHCI_DBG_PIDS), static_cast<UINT32>(dataPid) << 8 | token);
  const UINTN controlRegister = EhciDebugPort(link, EHCI_DBG_CONTROL);
  UINT32 control;
  if (!EhciRead(controlRegister, &control)) return false;
  control &= ~(EHCI_DBG_LENGTH_MASK | EHCI_DBG_WRITE | EHCI_DBG_GO | EHCI_DBG_DONE);
  control |= (length & EHCI_DBG_LENGTH_MASK) | (write ? EHCI_DBG_WRITE : 0) | EHCI_DBG_GO;
  EhciWrite(controlRegister, control);

  SecondsLimit limit(limitSeconds);
  for (;;) {
    if (!EhciRead(controlRegister, &control)) return false;
    if (control & EHCI_DBG_DONE) break;
    if (limitSeconds != kNoTimeLimit && limit.Expired()) return false;
  }
  EhciWrite(controlRegister, control);  // done is cleared by writing it back
  UINT32 pids;
  if (!EhciRead(EhciDebugPort(link, EHCI_DBG_PIDS), &pids)) return false;
  out->control = control;
  out->pids = pids;
  out->pid = static_cast<UINT8>(pids >> EHCI_DBG_RECEIVED_PID_SHIFT);
  out->error = (control & EHCI_DBG_ERROR) != 0;
  return true;
}

// Repeats a token until the handshake or data PID wanted (and, for an IN, the length
// wanted) comes back, within the control transfers' attempt and error limits.
bool ControlStage(const UsbLink &link, UINT8 token, UINT8 dataPid, bool write, UINT8 wantedPid, INT32 wantedLength,
                  Transaction *out) {
  UINT32 errors = 0;
  for (UINT32 attempt = 0; attempt < kControlAttempts && errors < kControlErrors; ++attempt) {
    if (!Run(link, token, dataPid, 0, write, kNoTimeLimit, out)) return false;
    if (out->error) {
      ++errors;
      continue;
    }
    if (out->pid == USB_PID_STALL) return false;
    const UINT32 length = out->control & EHCI_DBG_LENGTH_MASK;
    if (out->pid == wantedPid && (wantedLength < 0 || length == static_cast<UINT32>(wantedLength))) return true;
    // The other handshake a successful OUT may end with.
    if (wantedPid == USB_PID_ACK && out->pid == USB_PID_NYET) return true;
  }
  return false;
}

}  // namespace

bool UsbControlTransfer(UsbLink &link, UINT8 address, const UsbSetupPacket &setup, void *buffer, UINT32 capacity,
                        UINT32 *received) {
  *received = 0;
  SetTarget(link, address, 0);
  PutData(link, reinterpret_cast<const UINT8 *>(&setup), sizeof setup);
  Transaction t;
  if (!Run(link, USB_PID_SETUP, USB_PID_DATA0, sizeof setup, true, kNoTimeLimit, &t)) return false;

  if (!buffer) return ControlStage(link, USB_PID_IN, 0, false, USB_PID_DATA1, 0, &t);

  if (!ControlStage(link, USB_PID_IN, 0, false, USB_PID_DATA1, -1, &t)) return false;
  const UINT32 length = t.control & EHCI_DBG_LENGTH_MASK;
  UINT8 chunk[kUsbChunkSize];
  GetData(link, chunk);
  auto *out = static_cast<UINT8 *>(buffer);
  UINT32 kept = length < capacity ? length : capacity;
  if (kept > kUsbChunkSize) kept = kUsbChunkSize;
  MemCopy(out, chunk, kept);
  *received = length;
  return ControlStage(link, USB_PID_OUT, USB_PID_DATA1, true, USB_PID_ACK, -1, &t);
}

UINT32 UsbBulkWrite(UsbLink &link, const UINT8 *bytes, UINT32 length) {
  if (length > kUsbChunkSize) return kUsbError;
  SetTarget(link, link.deviceAddress, link.outEndpoint);
  for (UINT32 attempt = 0; attempt < kBulkAttempts; ++attempt) {
    PutData(link, bytes, length);
    Transaction t;
    if (!Run(link, USB_PID_OUT, link.outToggle, length, true, kBulkTimeoutSeconds, &t)) return kUsbError;
    if (t.error) continue;
    if (t.pid == USB_PID_NAK) return kUsbNak;
    if (t.pid == USB_PID_STALL) return kUsbError;
    if (t.pid == USB_PID_ACK || t.pid == USB_PID_NYET) {
      link.outToggle = Flip(link.outToggle);
      return kUsbOk;
    }
  }
  return kUsbError;
}

UINT32 UsbBulkRead(UsbLink &link, UINT8 chunk[kUsbChunkSize], UINT32 *length) {
  *length = 0;
  SetTarget(link, link.deviceAddress, link.inEndpoint);
  UINT32 failures = 0, attempt = 0;
  UINT32 lastPids = 0;
  while (failures < kBulkAttempts) {
    ++attempt;
    Transaction t;
    if (!Run(link, USB_PID_IN, 0, 0, false, kBulkTimeoutSeconds, &t)) {
      ConsolePrint("[READ] timeout\n");
      UsbRestartNow(link);
      return kUsbError;
    }
    lastPids = t.pids;
    if (t.error) {
      ++failures;
      continue;
    }
    if (t.pid == USB_PID_NAK) return kUsbNak;
    if (t.pid == USB_PID_STALL) {
      ConsolePrint("[READ] STALL\n");
      return kUsbError;
    }
    if (t.pid != link.inToggle) {
      ConsolePrint("[READ] PID %02x, expected %02x, attempt %d\n", t.pid, link.inToggle, attempt);
      ++failures;
      continue;
    }
    link.inToggle = Flip(link.inToggle);
    const UINT32 received = t.control & EHCI_DBG_LENGTH_MASK;
    // A length the data registers cannot hold breaks the message framing.
    if (received > kUsbChunkSize) {
      ConsolePrint("[READ] length %d\n", received);
      return kUsbError;
    }
    GetData(link, chunk);
    *length = received;
    return kUsbOk;
  }
  ConsolePrint("[READ] max retry 0x%08x\n", lastPids);
  return kUsbError;
}
