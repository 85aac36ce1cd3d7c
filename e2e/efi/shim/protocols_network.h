// A disk-less network boot: the firmware's PXE client fetched the shim over TFTP and left
// its DHCP answer in the base code's mode record. The shim then plays the vendor platform
// on the network interface's handle: a load-file protocol that fetches each named file
// through the base code's TFTP, and the network-boot information interface with the
// DHCP answer and a boot-server answer made from it. The loader is then started from that
// handle (its device path ends in the MAC and IPv4 nodes), so every byte it reads comes
// over the network.
//
// Report lines: "SHIM: network boot from nodes T.S ..." (the interface's device path),
// "SHIM: load-file NAME size=N frames=A..B during=B-A" (animation frames drawn before and
// after the transfer), "SHIM: animation held frames=N" (see HoldAnimationForAShot), "SHIM: load-file NAME missing
// (status 0x...)", "SHIM: network-boot answers dhcp=N type=T bsdp=M" and, when the loader leaves boot services, "SHIM:
// animation stopped frames=F then=F" or "SHIM: animation still drawing frames=F then=G".
#pragma once
#include "efi/efi.h"
#include "firmware/guards.h"

// True when device (the shim's own) is a network interface reached through a PXE client.
bool NetworkBootDetected(EFI_HANDLE device);
// A whole file from the TFTP server, NUL-terminated (name uses "/" or "\").
EFI_STATUS NetworkReadFile(const CHAR8 *name, PoolPtr<CHAR8> &contentOut);
// Puts the platform's interfaces on the network handle, after the shim's other protocols.
EFI_STATUS InstallNetworkBootProtocols(EFI_HANDLE device);

// protocols_network_info.cpp: the network-boot information interface on handle.
EFI_STATUS InstallNetworkBootInformation(EFI_HANDLE handle, const UINT8 *dhcpAck, UINTN ackRoom);
// protocols_network_frames.cpp: counts animation frames and checks, when the loader leaves
// boot services, that none is drawn any more.
void WatchAnimationFrames();
UINT32 AnimationFramesDrawn();
// "holdanimation": once a file has been served while the animation ran, the next frame is
// held back for a while (the timer's notify cannot run above its priority), reported as
// "SHIM: animation held frames=N", so that the screen shows the Nth frame for a screenshot.
void HoldAnimationForAShot();
void HoldAnimationIfAsked(UINT32 framesDuringTheFile);
