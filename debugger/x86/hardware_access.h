// Port and memory-mapped register access for the debugger and its transports, and the
// bounds of the memory a debugger request may reach. The firmware image uses the real
// instructions (hardware_access_target.cpp); the host build gets device models from the
// simulated firmware.
#pragma once
#include "efi/efi_types.h"

UINT8 PortRead8(UINT16 port);
UINT16 PortRead16(UINT16 port);
UINT32 PortRead32(UINT16 port);
void PortWrite8(UINT16 port, UINT8 value);
void PortWrite16(UINT16 port, UINT16 value);
void PortWrite32(UINT16 port, UINT32 value);

UINT8 RegisterRead8(UINTN address);
UINT16 RegisterRead16(UINTN address);
UINT32 RegisterRead32(UINTN address);
// Each write is ordered before any later access (a locked operation follows the store).
void RegisterWrite8(UINTN address, UINT8 value);
void RegisterWrite16(UINTN address, UINT16 value);
void RegisterWrite32(UINTN address, UINT32 value);

// Busy-waits the given number of units of 99,999 loop iterations, tied to no clock (it
// runs when boot services may be gone).
void DeviceDelay(UINT32 units);

// Physical and virtual addresses are equal while the loader runs.
inline UINT64 AddressToPhysical(UINTN address) { return address; }

// How many bytes from address on (at most length) the debugger may read, or write, as one
// run. On the target that is all of the 32-bit address space without wrapping past its end.
UINT32 DebugAccessibleLength(UINT32 address, UINT32 length, bool write);
