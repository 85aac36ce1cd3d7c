// The boot debugger's USB transport: the KD packet protocol over a USB 2.0 debug cable on
// the debug port of an EHCI controller ("/debug=usb").
#pragma once
#include "debugger/kd_transport.h"

// Needs "/targetname="; also reads "/connectwait=", "/connectall", "/waitusb" and the
// controller's location ("/seg=", "/bus=", "/dev=", "/func=").
[[nodiscard]] EFI_STATUS UsbStart(const CHAR8 *options);
void UsbSendPacket(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength);
UINT32 UsbReceivePacket(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength, void *data,
                        UINT32 dataCapacity, UINT32 *dataLength);
// Releases the link; the controller stays halted with its debug port owned.
void UsbStop();

extern const KdTransport kUsbTransport;
