// The EHCI registers the debug-port transport touches, the PCI capability that locates the
// debug port, and the USB records exchanged with the debug device.
#pragma once
#include "efi/efi_types.h"

// ---- capability registers (BAR 0) -----------------------------------------------------
struct EhciCapabilityRegisters {
  // Read as a full 32-bit register, so the upper half carries the interface version and has to be
  // masked off before the low byte is added to the BAR address.
  UINT32 capLength;  // low byte: where the operational registers begin
  UINT32 hcsParams;
  UINT32 hccParams;
};
// The register offsets used for access are derived from these structs with offsetof, so the
// asserts stop the build when an edited field would silently move a register.
static_assert(__builtin_offsetof(EhciCapabilityRegisters, hcsParams) == 4);

constexpr UINT32 EHCI_CAPLENGTH = __builtin_offsetof(EhciCapabilityRegisters, capLength);
constexpr UINT32 EHCI_HCSPARAMS = __builtin_offsetof(EhciCapabilityRegisters, hcsParams);

// Four bits give at most 15 ports, which is why portStatus below has 15 entries.
constexpr UINT32 EHCI_HCSPARAMS_PORT_COUNT = 0x0000000F;
constexpr UINT32 EHCI_HCSPARAMS_PORT_POWER_CONTROL = 1u << 4;
// The port number counts from 1, and 0 means the controller has no debug port. For example
// 0x00200004 >> 20 & 0xF gives port 2.
constexpr UINT32 EHCI_HCSPARAMS_DEBUG_PORT_SHIFT = 20;
constexpr UINT32 EHCI_HCSPARAMS_DEBUG_PORT_MASK = 0xF;

// ---- operational registers ------------------------------------------------------------
struct EhciOperationalRegisters {
  UINT32 usbCommand;
  UINT32 usbStatus;
  UINT32 usbInterrupt;
  UINT32 frameIndex;
  UINT32 segmentSelector;
  UINT32 periodicListBase;
  UINT32 asyncListAddress;
  // Fills 0x1C to 0x3F: nine words are 0x24 bytes, which puts configFlag at 0x40.
  UINT32 reserved[9];
  UINT32 configFlag;
  UINT32 portStatus[15];  // PORTSC(1) to PORTSC(15)
};
static_assert(__builtin_offsetof(EhciOperationalRegisters, usbStatus) == 0x04);
static_assert(__builtin_offsetof(EhciOperationalRegisters, frameIndex) == 0x0C);
static_assert(__builtin_offsetof(EhciOperationalRegisters, configFlag) == 0x40);
static_assert(__builtin_offsetof(EhciOperationalRegisters, portStatus) == 0x44);
static_assert(sizeof(EhciOperationalRegisters) == 0x80);

constexpr UINT32 EHCI_USBCMD = __builtin_offsetof(EhciOperationalRegisters, usbCommand);
constexpr UINT32 EHCI_USBSTS = __builtin_offsetof(EhciOperationalRegisters, usbStatus);
constexpr UINT32 EHCI_FRINDEX = __builtin_offsetof(EhciOperationalRegisters, frameIndex);
constexpr UINT32 EHCI_CONFIGFLAG = __builtin_offsetof(EhciOperationalRegisters, configFlag);
// Port n is at this offset plus 4 * (n - 1), so port 2 is at 0x48.
constexpr UINT32 EHCI_PORTSC_FIRST = __builtin_offsetof(EhciOperationalRegisters, portStatus);  // PORTSC(1)

constexpr UINT32 EHCI_CMD_RUN = 1u << 0;
constexpr UINT32 EHCI_CMD_RESET = 1u << 1;
constexpr UINT32 EHCI_CMD_PERIODIC_ENABLE = 1u << 4;
constexpr UINT32 EHCI_CMD_ASYNC_ENABLE = 1u << 5;
// Set by the controller once it has really stopped, which can be some time after the run bit is
// cleared.
constexpr UINT32 EHCI_STS_HALTED = 1u << 12;
// The index counts microframes of 125 microseconds and wraps after 0x3FFF, so elapsed time is a
// difference under this mask: from 0x3FFE to 0x0006 is 8 microframes, or 1 ms.
constexpr UINT32 EHCI_FRINDEX_MASK = 0x3FFF;
constexpr UINT32 EHCI_CONFIGFLAG_ROUTE_HERE = 1;

constexpr UINT32 EHCI_PORT_CONNECTED = 1u << 0;
// Cleared by writing a one, so writing back a value that was read with this bit set also
// acknowledges the change.
constexpr UINT32 EHCI_PORT_CONNECT_CHANGE = 1u << 1;
// Software can clear this bit but not set it; the controller sets it when a reset finds a
// high-speed device.
constexpr UINT32 EHCI_PORT_ENABLED = 1u << 2;
constexpr UINT32 EHCI_PORT_RESET = 1u << 8;
constexpr UINT32 EHCI_PORT_POWER = 1u << 12;

// ---- the debug port register block ------------------------------------------------------
struct EhciDebugPortRegisters {
  UINT32 controlStatus;
  UINT32 pids;  // byte 0 token, byte 1 data PID sent, byte 2 PID received
  // Bytes 0 to 3 of the transaction, lowest byte first; dataHigh holds bytes 4 to 7.
  UINT32 dataLow;
  UINT32 dataHigh;
  UINT32 deviceAddress;  // bits 8 to 14 address, bits 0 to 3 endpoint
};
static_assert(sizeof(EhciDebugPortRegisters) == 20);
static_assert(__builtin_offsetof(EhciDebugPortRegisters, pids) == 0x04);
static_assert(__builtin_offsetof(EhciDebugPortRegisters, dataLow) == 0x08);
static_assert(__builtin_offsetof(EhciDebugPortRegisters, dataHigh) == 0x0C);
static_assert(__builtin_offsetof(EhciDebugPortRegisters, deviceAddress) == 0x10);

constexpr UINT32 EHCI_DBG_CONTROL = __builtin_offsetof(EhciDebugPortRegisters, controlStatus);
constexpr UINT32 EHCI_DBG_PIDS = __builtin_offsetof(EhciDebugPortRegisters, pids);
constexpr UINT32 EHCI_DBG_DATA_LOW = __builtin_offsetof(EhciDebugPortRegisters, dataLow);
constexpr UINT32 EHCI_DBG_DATA_HIGH = __builtin_offsetof(EhciDebugPortRegisters, dataHigh);
constexpr UINT32 EHCI_DBG_DEVICE_ADDRESS = __builtin_offsetof(EhciDebugPortRegisters, deviceAddress);

// The field can express up to 15 although the data registers hold 8 bytes, so a length read from
// it needs a check before it is used as a copy size.
constexpr UINT32 EHCI_DBG_LENGTH_MASK = 0xF;
constexpr UINT32 EHCI_DBG_WRITE = 1u << 4;
// Writing a one starts a transaction, so a plain read-modify-write of the control register must
// not carry this bit along.
constexpr UINT32 EHCI_DBG_GO = 1u << 5;
constexpr UINT32 EHCI_DBG_ERROR = 1u << 6;
constexpr UINT32 EHCI_DBG_IN_USE = 1u << 10;
constexpr UINT32 EHCI_DBG_DONE = 1u << 16;
constexpr UINT32 EHCI_DBG_ENABLED = 1u << 28;
// Gives the port to the debug port instead of the normal host controller logic. It is separate
// from the enabled bit, and taking the port over needs both.
constexpr UINT32 EHCI_DBG_OWNER = 1u << 30;

// Address 127 with endpoint 1 becomes 0x7F01.
constexpr UINT32 EHCI_DBG_ADDRESS_SHIFT = 8;
// A register value of 0x00D2C32D shifted by this and cut to a byte gives 0xD2, the ACK answering a
// SETUP token sent with DATA0.
constexpr UINT32 EHCI_DBG_RECEIVED_PID_SHIFT = 16;

// A register that reads as all ones: the controller is gone.
constexpr UINT32 kEhciRegisterGone = 0xFFFFFFFF;

// ---- PCI: the class code and the debug port capability -----------------------------------
constexpr UINT8 PCI_CLASS_SERIAL_BUS = 0x0C;
constexpr UINT8 PCI_SUBCLASS_USB = 0x03;
// Class and subclass are shared by other kinds of USB controller; this byte tells EHCI apart from
// them.
constexpr UINT8 PCI_INTERFACE_EHCI = 0x20;

constexpr UINT32 PCI_STATUS_OFFSET = 0x06;
// The capability pointer at 0x34 has a meaning when this bit is set. From there each entry's next
// byte leads to the following one, and 0 ends the list.
constexpr UINT16 PCI_STATUS_CAPABILITY_LIST = 1u << 4;
constexpr UINT32 PCI_CAPABILITY_POINTER_OFFSET = 0x34;
constexpr UINT8 PCI_CAPABILITY_DEBUG_PORT = 0x0A;

#pragma pack(push, 1)
struct PciDebugPortCapability {
  UINT8 id;
  UINT8 next;
  UINT16 offsetAndBar;  // bits 13 to 15 BAR number, bits 0 to 12 offset in that BAR
};
#pragma pack(pop)
static_assert(sizeof(PciDebugPortCapability) == 4);
static_assert(__builtin_offsetof(PciDebugPortCapability, offsetAndBar) == 2);

// For example 0x20A0 splits into offset 0xA0 and BAR field 1.
constexpr UINT16 PCI_DEBUG_PORT_OFFSET_MASK = 0x1FFF;
constexpr UINT32 PCI_DEBUG_PORT_BAR_SHIFT = 13;
// The field counts from 1, so this value means BAR 0, the one that also holds the capability
// registers.
constexpr UINT32 PCI_DEBUG_PORT_BAR_EXPECTED = 1;  // the BAR number the capability must name

// ---- USB --------------------------------------------------------------------------------
constexpr UINT8 USB_PID_SETUP = 0x2D;
constexpr UINT8 USB_PID_IN = 0x69;
constexpr UINT8 USB_PID_OUT = 0xE1;
// Data packets alternate between DATA0 and DATA1, so a receiver can tell a repeated packet from a
// new one.
constexpr UINT8 USB_PID_DATA0 = 0xC3;
constexpr UINT8 USB_PID_DATA1 = 0x4B;
constexpr UINT8 USB_PID_ACK = 0xD2;
// The device is not ready yet. This is flow control and not an error, so the transaction may be
// repeated.
constexpr UINT8 USB_PID_NAK = 0x5A;
constexpr UINT8 USB_PID_STALL = 0x1E;
// The device took this data but may have no room for the next packet, so the sender treats it as
// success.
constexpr UINT8 USB_PID_NYET = 0x96;

#pragma pack(push, 1)
// Sent byte for byte as the 8 data bytes of a SETUP transaction, so it must stay packed and
// little-endian.
struct UsbSetupPacket {
  UINT8 requestType;
  UINT8 request;
  UINT16 value;
  UINT16 index;
  UINT16 length;
};
struct UsbDebugDescriptor {
  UINT8 length;
  UINT8 descriptorType;
  // An endpoint address may carry the direction in bit 7: 0x81 is IN endpoint 1.
  UINT8 inEndpoint;
  UINT8 outEndpoint;
};
#pragma pack(pop)
static_assert(sizeof(UsbSetupPacket) == 8);
static_assert(__builtin_offsetof(UsbSetupPacket, value) == 2);
static_assert(__builtin_offsetof(UsbSetupPacket, index) == 4);
static_assert(__builtin_offsetof(UsbSetupPacket, length) == 6);
static_assert(sizeof(UsbDebugDescriptor) == 4);
static_assert(__builtin_offsetof(UsbDebugDescriptor, inEndpoint) == 2);
static_assert(__builtin_offsetof(UsbDebugDescriptor, outEndpoint) == 3);

constexpr UINT8 USB_REQUEST_TYPE_DEVICE_TO_HOST = 0x80;
constexpr UINT8 USB_REQUEST_GET_DESCRIPTOR = 6;
constexpr UINT8 USB_REQUEST_SET_ADDRESS = 5;
constexpr UINT8 USB_REQUEST_SET_FEATURE = 3;
constexpr UINT16 USB_DESCRIPTOR_DEBUG = 0x0A00;  // type 10, index 0
constexpr UINT16 USB_FEATURE_DEBUG_MODE = 6;
// The highest address that seven bits can hold.
constexpr UINT8 USB_DEBUG_DEVICE_ADDRESS = 127;
