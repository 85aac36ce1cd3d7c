// The simulated processor as the boot debugger sees it: control, debug and descriptor-table
// registers, an interrupt descriptor table, traps raised through the gates the loader
// installed, the memory a debugger request may reach, and I/O ports with a PCI
// configuration-space model behind 0xCF8/0xCFC.
#pragma once
#include "debugger/x86/x86_context.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct DebugProcessor {
  uint32_t cr0 = 0x00000033;  // protected mode, paging off, as the firmware leaves it
  uint32_t cr2 = 0;
  uint32_t cr3 = 0;
  uint32_t dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x00000400};
  DescriptorTableRegister gdtr = {0, 0x3F, 0x00001000};
  DescriptorTableRegister idtr = {};  // points at idt once the processor exists
  uint16_t tr = 0;
  uint16_t ldtr = 0;
  uint16_t cs = 0x10;
  uint16_t ss = 0x18;
  std::vector<uint8_t> idt;   // 256 gates
  std::vector<uint8_t> code;  // the program that traps: see the offsets below
  int idtLoads = 0;
  int ldtLoads = 0;
  std::vector<std::pair<uint32_t, uint32_t>> debugRegisterWrites;  // (index, value)
  TrapFrame lastResumed = {};  // the frame of the last trap as the program resumes from it
  int traps = 0;
  uint64_t delayUnits = 0;  // all DeviceDelay units so far
  std::function<void(uint32_t units)> onDelay;
};
DebugProcessor &Processor();

// Offsets in Processor().code: INT 0x2D then INT3 (debug services), and a lone INT3.
constexpr uint32_t kServiceCallOffset = 0;  // CD 2D CC
constexpr uint32_t kBreakpointOffset = 8;   // CC
uint32_t CodeAddress(uint32_t offset);

// Raises a trap through the installed gate as the processor would: registers holds the
// program's registers, EIP the address the processor pushes, errorCode for 13 and 14.
// Throws when the gate is not one the loader installed. Returns the frame resumed from.
TrapFrame RaiseTrap(uint8_t vector, const TrapFrame &registers);
// The gate of a vector as stored in the table: entry address, selector, attributes.
struct GateView {
  uint32_t entry;
  uint16_t selector;
  uint16_t attributes;
};
GateView Gate(uint8_t vector);

// Besides the pages the firmware handed out, memory the debugger may reach.
void AllowDebuggerAccess(const void *start, size_t size, bool writable);
// With the limit on, the debugger may write only the ranges allowed as writable above, not
// the firmware's pages (where the loader's own records live): a fuzz run's host then
// changes only memory set aside for it.
void LimitDebuggerWrites(bool limit);

// Memory-mapped registers of a device model: the debugger's register accesses in
// [base, base + size) go to the handlers (offset from base, access width in bytes).
struct MmioHandlers {
  std::function<uint32_t(uint32_t offset, uint32_t width)> read;
  std::function<void(uint32_t offset, uint32_t width, uint32_t value)> write;
};
void MapMmio(uint32_t base, uint32_t size, MmioHandlers handlers);

// The machine the debugger sees (processor, interrupt table, I/O ports and their record,
// PCI spaces, reachable memory, MMIO) as it stands, and later put back as it was: a run
// that starts the debugger once returns here before each of its inputs. Reset forgets it.
void SaveDebugMachine();
void RestoreDebugMachine();

// I/O ports of the debugger's primitives. Without a handler a port reads all ones.
struct PortAccess {
  uint16_t port;
  uint32_t width;
  bool write;
  uint32_t value;
};
const std::vector<PortAccess> &DebugPortAccesses();
void SetDebugPort(uint16_t port, std::function<uint32_t(uint32_t width)> read,
                  std::function<void(uint32_t width, uint32_t value)> write);
// A PCI function's 256-byte configuration space behind the configuration ports.
Bytes &AddPciFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t deviceId,
                      uint8_t headerType = 0);

}  // namespace simfw
