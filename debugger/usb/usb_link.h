// The USB debug-cable link: its state and the layers beneath the packet protocol, from
// register access up to whole messages.
#pragma once
#include "debugger/kd_link.h"
#include "debugger/usb/ehci_registers.h"

constexpr UINT32 kUsbReceiveBufferSize = 4016;  // a packet header and the largest byte count
constexpr UINT32 kUsbTargetNameMax = 31;
constexpr UINT32 kUsbChunkSize = 8;  // one bulk transaction

struct UsbLink {
  UINTN capabilityRegisters;
  UINTN operationalRegisters;
  UINTN debugRegisters;
  UINT8 deviceAddress;
  UINT8 inEndpoint;
  UINT8 outEndpoint;
  UINT8 inToggle;   // the data PID expected next on IN
  UINT8 outToggle;  // the data PID to send next on OUT
  UINT8 nameLength;
  CHAR8 name[kUsbTargetNameMax + 1];
  bool messageComplete;  // a short read ended the message in the receive buffer
  bool needsRestart;
  UINT32 fillOffset;
  UINT32 droppedBytes;  // of a message longer than the receive buffer
  UINT32 debugPortNumber;
  UINT8 receiveBuffer[kUsbReceiveBufferSize];
};

// The link of the started transport, or null.
extern UsbLink *gUsbLink;

// Results of a bulk transaction and of a read of a whole message.
constexpr UINT32 kUsbOk = 0;
constexpr UINT32 kUsbNak = 1;  // for a message: nothing arrived
constexpr UINT32 kUsbError = 2;

// ---- registers (ehci_controller.cpp) ----------------------------------------------------
// False when the register reads as all ones: the controller is gone.
bool EhciRead(UINTN address, UINT32 *value);
void EhciWrite(UINTN address, UINT32 value);
UINTN EhciOperational(const UsbLink &link, UINT32 offset);
UINTN EhciPortStatus(const UsbLink &link);  // PORTSC of the debug port
UINTN EhciDebugPort(const UsbLink &link, UINT32 offset);
// Sets and clears bits of a register; false when it reads as all ones.
bool EhciUpdate(UINTN address, UINT32 set, UINT32 clear);
// The same for the debug port's control register, without starting a transaction again
// when one is still pending.
bool EhciDebugControlUpdate(const UsbLink &link, UINT32 set, UINT32 clear);

// A limit in whole seconds of the firmware clock, counted from the first Expired(). A clock
// that cannot be read never runs out, so only the awaited condition ends the wait.
struct SecondsLimit {
  UINT32 limit;
  UINT32 start;
  explicit SecondsLimit(UINT32 seconds);
  bool Expired();
};

// Waits the microframes of that many milliseconds; false when the controller is not
// running (its frame index stands still) or is gone.
bool WaitFrames(const UsbLink &link, UINT32 milliseconds);
bool EhciHalt(const UsbLink &link);
// Resets the controller, starts it, routes the ports to it and takes the debug port.
bool EhciResetAndStart(const UsbLink &link);

// ---- the debug device (usb_debug_device.cpp) --------------------------------------------
// Resets the debug port and gives the device its address and debug mode; with halt the
// controller is halted once the port belongs to the debug port.
bool UsbResetPortAndConfigure(UsbLink &link, bool halt);
// Start-up: waits for a device (without limit when wait is set) and configures it. A device
// that never answers leaves the host absent and a restart pending, which is not a failure.
bool UsbConnect(UsbLink &link, bool wait);
// Re-initialises the port and the device as the controller's state allows.
bool UsbRestartNow(UsbLink &link);
// Restarts when one is pending; false when it is still needed.
bool UsbRestartLink(UsbLink &link);

// ---- transactions (usb_transactions.cpp) ------------------------------------------------
// A control transfer on endpoint 0: setup, then data in (a read, into buffer) or none,
// then status. *received: bytes of the data stage.
bool UsbControlTransfer(UsbLink &link, UINT8 address, const UsbSetupPacket &setup, void *buffer, UINT32 capacity,
                        UINT32 *received);
UINT32 UsbBulkWrite(UsbLink &link, const UINT8 *bytes, UINT32 length);
// kUsbOk with up to 8 bytes in chunk and their count in *length.
UINT32 UsbBulkRead(UsbLink &link, UINT8 chunk[kUsbChunkSize], UINT32 *length);

// ---- messages (usb_messages.cpp) --------------------------------------------------------
void UsbWriteMessage(const KdLinkPiece *pieces, UINT32 count);
UINT32 UsbReadMessage(UINT16 wantedType, KdLinkRead *packet, void *message, UINT32 messageCapacity, void *data,
                      UINT32 dataCapacity);
