// What the parts of the debugger core share among themselves.
#pragma once
#include "debugger/kd_transport.h"
#include "debugger/x86/x86_context.h"

// ---- breakpoints ------------------------------------------------------------------------
constexpr UINT32 kBreakpointCount = 32;
constexpr UINT32 kBreakpointWritten = 1;
constexpr UINT32 kBreakpointUnreadable = 2;
constexpr UINT32 kBreakpointSuspended = 4;
constexpr UINT32 kBreakpointRestoreFailed = 8;

#pragma pack(push, 1)
struct BreakpointEntry {
  UINT32 flags;
  UINT32 reserved;
  KdU64 address;  // only the low 32 bits reach memory
  UINT8 savedByte;
  UINT8 reserved2[7];
};
#pragma pack(pop)
static_assert(sizeof(BreakpointEntry) == 24);
static_assert(__builtin_offsetof(BreakpointEntry, address) == 8);
static_assert(__builtin_offsetof(BreakpointEntry, savedByte) == 16);

// The handle (1 to 32) of a new breakpoint, or 0 when the table is full.
UINT32 BreakpointAdd(UINT64 address);
bool BreakpointDelete(UINT32 handle);
void BreakpointSuspendAll();
// The handle of the first breakpoint in [address, address + length), or 0.
UINT32 BreakpointWithin(UINT32 address, UINT32 length);
const BreakpointEntry *BreakpointTable();
void BreakpointTableReset();

// ---- target memory, physical memory and PCI configuration space ---------------------------
// Copies at most 4096 bytes and stops at the first byte the debugger may not reach;
// returns the bytes copied.
UINT32 DebugMemoryRead(UINT32 address, void *buffer, UINT32 length);
UINT32 DebugMemoryWrite(UINT32 address, const void *buffer, UINT32 length);
// Page by page; addresses above 4 GB are out of reach.
UINT32 DebugPhysicalRead(UINT64 address, void *buffer, UINT32 length);
UINT32 DebugPhysicalWrite(UINT64 address, const void *buffer, UINT32 length);
// Bytes of configuration space read or written from offset on.
UINT32 PciBusDataRead(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, UINT8 *buffer, UINT32 length);
UINT32 PciBusDataWrite(UINT32 bus, UINT32 device, UINT32 function, UINT32 offset, const UINT8 *buffer, UINT32 length);

// ---- the loaded-module record ---------------------------------------------------------
struct KdListHead32;
struct KdLoadedModule32;
// EFI_INVALID_PARAMETER when the image has no PE headers.
[[nodiscard]] EFI_STATUS ModuleRecordBuild(const void *imageBase);
void ModuleRecordClearNames();
const KdLoadedModule32 *ModuleRecord();
const KdListHead32 *ModuleListHead();

// ---- stopped target ---------------------------------------------------------------------
// How the host let the target go.
enum class Resume { Handled, NotHandled };
// Sends the state change already filled in and serves the host's requests until it lets
// the target continue.
Resume ReportStateAndServe(struct KdStateChange *change, const void *data, UINT32 dataLength, ProcessorState *state);
// One manipulate request in the message and data buffers; true when the target resumes.
bool ServeManipulateRequest(ProcessorState *state, UINT32 dataLength, Resume *resume);
bool BootDebuggerTrap(ExceptionRecord32 *record, UINT32 reserved, TrapFrame *frame);
// Sends a packet through the transport; nothing without one.
void DebuggerSend(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength);
UINT32 DebuggerReceive(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength, void *data,
                       UINT32 dataCapacity, UINT32 *dataLength);
// A pending break-in or one waiting on the link (only while the traps are live).
bool BootDebuggerPollBreakIn();

// The request and reply buffers.
constexpr UINT32 kDebuggerDataBufferSize = 4096;
constexpr UINT32 kDebuggerTransferLimit = 3944;  // what fits one packet beside the message
UINT8 *DebuggerMessageBuffer();                  // 56 bytes
UINT8 *DebuggerDataBuffer();                     // 4096 bytes
