// The processor, ports and reachable memory behind the boot debugger's arch interface.
#include "tests/simfw/sim_debugger.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "debugger/x86/hardware_access.h"
#include "debugger/x86/processor_registers.h"
#include "debugger/x86/trap_entry.h"
#include "debugger/x86/trap_vectors.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Simulates the machine under the boot debugger: registers, descriptor tables, ports, device
// registers and PCI configuration space, held in one DebugModel that Model() builds on first use.
// The global functions at the end are the interface the debugger calls, and they work on that
// model. RaiseTrap checks the gate in the interrupt table, calls the debugger's dispatcher
// directly and returns the frame as the dispatcher left it. Mappings and permissions last until
// ResetDebugModel drops the model, so a test sets them up again after each Reset.
constexpr uint32_t kEntryBase = 0x7F000000;  // where the host build says the entry code is

struct AllowedRange {
  uintptr_t start;
  size_t size;
  bool writable;
};

// Either function may be empty: a read then gives all ones and a write has no effect, though both
// are still logged.
struct PortHandler {
  std::function<uint32_t(uint32_t)> read;
  std::function<void(uint32_t, uint32_t)> write;
};

struct MmioRegion {
  uint32_t base;
  uint32_t size;
  MmioHandlers handlers;
};

constexpr uint32_t kMmioPageShift = 12;
constexpr size_t kSharedPage = ~size_t{0};  // regions of several devices in one page
// Means that no region touches the page, and also that nothing is cached. Both markers sit at the
// top of size_t, where no real index reaches.
constexpr size_t kNoRegion = ~size_t{0} - 1;

struct DebugModel {
  DebugProcessor cpu;
  std::vector<AllowedRange> allowed;
  // When set, writes reach only the allowed ranges and no longer the memory map's.
  bool writesLimited = false;
  std::map<uint16_t, PortHandler> ports;
  std::vector<PortAccess> accesses;
  std::vector<MmioRegion> mmio;
  // Every register access looks here: each page a region touches, to the region's index.
  std::unordered_map<uint32_t, size_t> mmioPages;
  uint32_t lastMmioPage = 0;
  size_t lastMmioRegion = kNoRegion;  // of lastMmioPage, as mmioPages has it
  std::map<uint32_t, Bytes> pci;      // by bus << 16 | device << 11 | function << 8
  // The last value written to port 0xCF8; it selects what the data ports from 0xCFC to 0xCFF
  // reach.
  uint32_t pciAddress = 0;
};
// Dropped by Reset, so a fresh firmware starts with a fresh processor.
std::unique_ptr<DebugModel> gModel;
std::unique_ptr<DebugModel> gSavedModel;  // SaveDebugMachine's copy, kept until the next Reset
// The firmware's memory map, for what the debugger may reach beyond the allowed ranges.
std::vector<MemoryRange> (*gMemoryMap)() = nullptr;

// Keeps the low 32 bits, so whatever is passed here must lie below 4 GiB.
uint32_t Address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

DebugModel &Model() {
  if (gModel) return *gModel;
  gModel = std::make_unique<DebugModel>();
  auto &cpu = gModel->cpu;
  cpu.idt.assign(256 * 8, 0);
  // The limit is the offset of the last byte: 256 gates of 8 bytes make 2048, so it is 2047.
  cpu.idtr = {0, static_cast<UINT16>(cpu.idt.size() - 1), Address(cpu.idt.data())};
  cpu.code.assign(64, 0x90);
  // Among the NOPs stand INT 0x2D with INT 3 right behind it, and a single INT 3 at
  // kBreakpointOffset. DebugServiceCall and DebugBreakInstruction derive their eip from the same
  // offsets.
  cpu.code[kServiceCallOffset] = 0xCD;
  cpu.code[kServiceCallOffset + 1] = 0x2D;
  cpu.code[kServiceCallOffset + 2] = 0xCC;
  cpu.code[kBreakpointOffset] = 0xCC;
  gModel->allowed.push_back({reinterpret_cast<uintptr_t>(cpu.code.data()), cpu.code.size(), true});
  return *gModel;
}

uint32_t PciRead(DebugModel &m, uint16_t port, uint32_t width) {
  // Bit 31 enables the access. Without it, or with no such function, the read gives all ones, as
  // an empty bus does.
  if (!(m.pciAddress & 0x80000000u)) return 0xFFFFFFFF;
  // Keeps bus, device and function: the address 0x80001944 gives the key 0x1900, which is device
  // 3, function 1.
  const uint32_t key = m.pciAddress & 0x00FFFF00u;
  auto it = m.pci.find(key);
  if (it == m.pci.end()) return 0xFFFFFFFF;
  // The register comes in steps of four, and the port adds the byte within it: register 0x44 read
  // through 0xCFE is offset 0x46.
  const uint32_t offset = (m.pciAddress & 0xFC) + (port - 0xCFC);
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(it->second[offset + i]) << (8 * i);
  return value;
}

void PciWrite(DebugModel &m, uint16_t port, uint32_t width, uint32_t value) {
  if (!(m.pciAddress & 0x80000000u)) return;
  auto it = m.pci.find(m.pciAddress & 0x00FFFF00u);
  if (it == m.pci.end()) return;
  const uint32_t offset = (m.pciAddress & 0xFC) + (port - 0xCFC);
  // Each byte is simply stored, low byte first; there are no read-only registers, so even the IDs
  // can be overwritten.
  for (uint32_t i = 0; i < width; ++i) it->second[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t PortIn(uint16_t port, uint32_t width) {
  auto &m = Model();
  // What an unclaimed port returns: 0xFF for one byte, 0xFFFF for two. Width 4 is apart because
  // shifting a 32-bit value by 32 is undefined.
  uint32_t value = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
  // Only a full 32-bit access is the PCI address register; a narrower one at 0xCF8 goes on to the
  // port handlers.
  if (port == 0xCF8 && width == 4) {
    value = m.pciAddress;
  } else if (port >= 0xCFC && port + width <= 0xD00) {
    value = PciRead(m, port, width);
  } else if (auto it = m.ports.find(port); it != m.ports.end() && it->second.read) {
    value = it->second.read(width);
  }
  // A handler or PciRead may return more bits than were asked for, such as the 32 ones of an
  // absent function.
  if (width < 4) value &= (1u << (8 * width)) - 1;
  m.accesses.push_back({port, width, false, value});
  return value;
}

void PortOut(uint16_t port, uint32_t width, uint32_t value) {
  auto &m = Model();
  // Logged before the handler runs, so port accesses made inside the handler follow it in the log.
  // PortIn logs afterwards, when the value is known.
  m.accesses.push_back({port, width, true, value});
  if (port == 0xCF8 && width == 4) {
    m.pciAddress = value;
  } else if (port >= 0xCFC && port + width <= 0xD00) {
    PciWrite(m, port, width, value);
  } else if (auto it = m.ports.find(port); it != m.ports.end() && it->second.write) {
    it->second.write(width, value);
  }
}

// Kept out of MmioAt, which every register access runs: the page table's lookup needs
// locals that the sanitizers guard on each call.
[[gnu::noinline]] size_t LookUpMmioPage(DebugModel &m, uint32_t number) {
  const auto page = m.mmioPages.find(number);
  m.lastMmioPage = number;
  m.lastMmioRegion = page == m.mmioPages.end() ? kNoRegion : page->second;
  return m.lastMmioRegion;
}

// Goes through the regions in the order they were mapped, so the earlier one wins where two
// overlap.
[[gnu::noinline]] const MmioRegion *RegionInSharedPage(const DebugModel &m, UINTN address) {
  for (const auto &r : m.mmio)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

const MmioRegion *MmioAt(UINTN address) {
  DebugModel &m = gModel ? *gModel : Model();
  const auto number = static_cast<uint32_t>(address >> kMmioPageShift);
  // A driver works on one device's registers for long stretches: the last page first.
  size_t index = m.lastMmioRegion;
  // kNoRegion counts as an empty cache, so MapMmio can drop the cache with that one value, and a
  // page without a region is looked up each time.
  if (number != m.lastMmioPage || index == kNoRegion) index = LookUpMmioPage(m, number);
  if (index == kNoRegion) return nullptr;
  if (index == kSharedPage) return RegionInSharedPage(m, address);
  const MmioRegion *r = m.mmio.data() + index;
  // A region need not fill its page, so the exact bounds still count. Subtracting the base avoids
  // base + size, which would wrap for a region that ends at 4 GiB.
  return address >= r->base && address - r->base < r->size ? r : nullptr;
}

uint32_t RegisterIn(UINTN address, uint32_t width) {
  // Handlers get the offset within their region, not the address. Any other address is read below
  // as ordinary memory of the test process.
  if (const MmioRegion *r = MmioAt(address)) return r->handlers.read(static_cast<uint32_t>(address - r->base), width);
  switch (width) {
    case 1:
      return *reinterpret_cast<volatile UINT8 *>(address);
    case 2:
      return *reinterpret_cast<volatile UINT16 *>(address);
    default:
      return *reinterpret_cast<volatile UINT32 *>(address);
  }
}

void RegisterOut(UINTN address, uint32_t width, uint32_t value) {
  if (const MmioRegion *r = MmioAt(address))
    return r->handlers.write(static_cast<uint32_t>(address - r->base), width, value);
  switch (width) {
    case 1:
      *reinterpret_cast<volatile UINT8 *>(address) = static_cast<UINT8>(value);
      break;
    case 2:
      *reinterpret_cast<volatile UINT16 *>(address) = static_cast<UINT16>(value);
      break;
    default:
      *reinterpret_cast<volatile UINT32 *>(address) = value;
      break;
  }
}

// The end of the reachable range holding address, or 0.
uint64_t ReachableEnd(uint64_t address, bool write) {
  for (const auto &r : Model().allowed)
    if (address >= r.start && address < r.start + r.size && (r.writable || !write)) return r.start + r.size;
  // The allowed ranges have been tried by now, so the limit cuts off only what the memory map
  // would add.
  if (write && Model().writesLimited) return 0;
  for (const auto &r : gMemoryMap ? gMemoryMap() : std::vector<MemoryRange>{}) {
    const uint64_t end = r.start + r.pages * EFI_PAGE_SIZE;
    // Free memory is out of reach: the debugger gets only ranges that the map lists with another
    // type.
    if (r.type == EfiConventionalMemory || address < r.start || address >= end) continue;
    if (r.start < kRamBase || end > kRamTop) continue;  // outside what the test process maps
    return end;
  }
  return 0;
}

}  // namespace

namespace detail {
void ResetDebugModel(std::vector<MemoryRange> (*memoryMap)()) {
  gModel.reset();
  // The saved copy goes too, so RestoreDebugMachine throws until the next save.
  gSavedModel.reset();
  gMemoryMap = memoryMap;
}
}  // namespace detail

DebugProcessor &Processor() { return Model().cpu; }
uint32_t CodeAddress(uint32_t offset) { return Address(Model().cpu.code.data()) + offset; }

GateView Gate(uint8_t vector) {
  const auto &cpu = Model().cpu;
  // A host may load any IDTR through the control space; a table outside memory would make
  // the processor shut down, which the model reports instead of reading there.
  const uint64_t at = static_cast<uint64_t>(cpu.idtr.base) + vector * 8u;
  const uint64_t own = reinterpret_cast<uintptr_t>(cpu.idt.data());
  // The model's own table is host memory that may lie outside the simulated RAM, so either place
  // is accepted, but all 8 bytes of the gate must fit.
  const bool inOwnTable = at >= own && at + 8 <= own + cpu.idt.size();
  const bool inRam = at >= kRamBase && at + 8 <= kRamTop;
  if (!inOwnTable && !inRam) throw std::runtime_error("simfw: the interrupt table is outside memory");
  const uint8_t *g = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
  GateView view;
  // A gate splits the handler's address, low half in bytes 0 and 1, high half in bytes 6 and 7.
  // For vector 3 they hold 0x30 0x00 and 0x00 0x7F, which make 0x7F000030.
  view.entry = static_cast<uint32_t>(g[0] | g[1] << 8 | g[6] << 16 | g[7] << 24);
  view.selector = static_cast<uint16_t>(g[2] | g[3] << 8);
  view.attributes = static_cast<uint16_t>(g[4] | g[5] << 8);
  return view;
}

TrapFrame RaiseTrap(uint8_t vector, const TrapFrame &registers) {
  auto &cpu = Model().cpu;
  const GateView gate = Gate(vector);
  if (gate.entry != TrapEntryAddress(vector) || gate.attributes != kInterruptGateAttributes || gate.selector != cpu.cs)
    throw std::runtime_error("simfw: trap on a vector without the debugger's gate");
  // The frame lives where the entry code would build it; the fillers are its own.
  auto frame = std::make_unique<TrapFrame>(registers);
  frame->filler[0] = frame->filler[1] = kTrapFrameFiller;
  // The caller's error code is kept for these two vectors only; for the others it is cleared,
  // whatever registers held.
  if (vector != kVectorGeneralProtection && vector != kVectorPageFault) frame->errorCode = 0;
  ++cpu.traps;
  TrapDispatchOnce(frame.get(), vector);
  // The dispatcher changes the frame in place, so this is the state the processor would resume
  // with.
  cpu.lastResumed = *frame;
  return *frame;
}

void MapMmio(uint32_t base, uint32_t size, MmioHandlers handlers) {
  DebugModel &m = Model();
  if (!size) return;
  m.mmio.push_back({base, size, std::move(handlers)});
  // The cached page may be one that the new region touches, so the cached index is dropped.
  m.lastMmioRegion = kNoRegion;
  // Uses the last byte, not the end: at base 0xE0000000, size 0x1000 touches one page and size
  // 0x1001 touches two. Size 0 has returned above, so the subtraction cannot wrap.
  const uint32_t first = base >> kMmioPageShift, last = (base + (size - 1)) >> kMmioPageShift;
  for (uint32_t page = first;; ++page) {
    auto [at, added] = m.mmioPages.emplace(page, m.mmio.size() - 1);
    // The page already had a region, so one index no longer decides; MmioAt then compares the
    // address with each region's bounds.
    if (!added) at->second = kSharedPage;
    if (page == last) break;
  }
}

void SaveDebugMachine() {
  DebugModel &m = Model();
  // The copy's IDTR still holds the address of the live table, not of its own, which is right
  // because the copy is only ever put back into the live model.
  if (!gSavedModel)
    gSavedModel = std::make_unique<DebugModel>(m);
  else
    *gSavedModel = m;
}

void RestoreDebugMachine() {
  if (!gSavedModel) throw std::logic_error("simfw: no debug machine saved");
  DebugModel &m = Model();
  // The tables the processor points at stay where they are: copied into, not moved.
  const uint8_t *idt = m.cpu.idt.data(), *code = m.cpu.code.data();
  // Assigning vectors of the same size reuses their storage. The IDTR and the allowed range for
  // the program hold raw addresses, so the check below throws if either buffer has moved.
  m = *gSavedModel;
  if (m.cpu.idt.data() != idt || m.cpu.code.data() != code)
    throw std::logic_error("simfw: the interrupt table or the program moved");
}

void AllowDebuggerAccess(const void *start, size_t size, bool writable) {
  Model().allowed.push_back({reinterpret_cast<uintptr_t>(start), size, writable});
}

void LimitDebuggerWrites(bool limit) { Model().writesLimited = limit; }

const std::vector<PortAccess> &DebugPortAccesses() { return Model().accesses; }

void SetDebugPort(uint16_t port, std::function<uint32_t(uint32_t)> read,
                  std::function<void(uint32_t, uint32_t)> write) {
  // Replaces any earlier handler of the port.
  Model().ports[port] = {std::move(read), std::move(write)};
}

Bytes &AddPciFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint16_t deviceId,
                      uint8_t headerType) {
  // The key has the layout of the bits that PciRead keeps from the address register: bus 0, device
  // 3, function 1 gives 0x1900.
  Bytes &space = Model().pci[static_cast<uint32_t>(bus) << 16 | static_cast<uint32_t>(device) << 11 |
                             static_cast<uint32_t>(function) << 8];
  // Adding a function again clears its whole space first. The returned reference lets the test
  // fill in further registers and holds until the model is reset or restored.
  space.assign(256, 0);
  PutLe(space, 0, vendor, 2);
  PutLe(space, 2, deviceId, 2);
  space[14] = headerType;
  return space;
}

}  // namespace simfw

using simfw::Model;

UINT32 ArchReadCr0() { return Model().cpu.cr0; }
UINT32 ArchReadCr2() { return Model().cpu.cr2; }
UINT32 ArchReadCr3() { return Model().cpu.cr3; }
void ArchWriteCr0(UINT32 value) { Model().cpu.cr0 = value; }
void ArchWriteCr2(UINT32 value) { Model().cpu.cr2 = value; }
void ArchWriteCr3(UINT32 value) { Model().cpu.cr3 = value; }

UINT32 ArchReadDebugRegister(UINT32 index) {
  // Registers 4 and 5 are treated like an index out of range: they read as 0, and writes to them
  // are neither stored nor logged.
  if (index > 7 || index == 4 || index == 5) return 0;
  return Model().cpu.dr[index];
}

void ArchWriteDebugRegister(UINT32 index, UINT32 value) {
  if (index > 7 || index == 4 || index == 5) return;
  Model().cpu.dr[index] = value;
  Model().cpu.debugRegisterWrites.push_back({index, value});
}

void ArchReadGdtr(DescriptorTableRegister *value) { *value = Model().cpu.gdtr; }
void ArchLoadGdtr(const DescriptorTableRegister *value) { Model().cpu.gdtr = *value; }
void ArchReadIdtr(DescriptorTableRegister *value) { *value = Model().cpu.idtr; }
void ArchLoadIdtr(const DescriptorTableRegister *value) {
  Model().cpu.idtr = *value;
  ++Model().cpu.idtLoads;
}
UINT16 ArchReadTr() { return Model().cpu.tr; }
UINT16 ArchReadLdtr() { return Model().cpu.ldtr; }
void ArchLoadLdtr(UINT16 selector) {
  Model().cpu.ldtr = selector;
  ++Model().cpu.ldtLoads;
}
UINT16 ArchReadCodeSelector() { return Model().cpu.cs; }
UINT16 ArchReadStackSelector() { return Model().cpu.ss; }

// Entries lie 16 bytes apart, so vector 3 gives 0x7F000030. The address is only compared with the
// gate; RaiseTrap calls the dispatcher instead of jumping there.
UINT32 TrapEntryAddress(UINT8 vector) { return simfw::kEntryBase + vector * 0x10u; }

UINT32 DebugServiceCall(UINT32 service, UINT32 ecx, UINT32 edx, UINT32 ebx, UINT32 edi) {
  TrapFrame registers = {};
  registers.eax = service;
  registers.ecx = ecx;
  registers.edx = edx;
  registers.ebx = ebx;
  registers.edi = edi;
  registers.cs = Model().cpu.cs;
  // The interrupt flag, plus bit 1, which always reads as one on x86.
  registers.eflags = 0x202;
  registers.eip = simfw::CodeAddress(simfw::kServiceCallOffset + 2);  // after INT 0x2D
  TrapFrame resumed = simfw::RaiseTrap(kVectorDebugService, registers);
  // Resuming at the breakpoint instruction executes it.
  if (resumed.eip == simfw::CodeAddress(simfw::kServiceCallOffset + 2)) {
    // A breakpoint trap reports the address after its one-byte instruction. If the debugger has
    // already moved eip past it, this second trap does not happen.
    resumed.eip += 1;
    resumed = simfw::RaiseTrap(kVectorBreakpoint, resumed);
  }
  return resumed.eax;
}

void DebugBreakInstruction() {
  TrapFrame registers = {};
  registers.cs = Model().cpu.cs;
  registers.eflags = 0x202;
  // One past the INT 3, as the processor would report it.
  registers.eip = simfw::CodeAddress(simfw::kBreakpointOffset + 1);
  simfw::RaiseTrap(kVectorBreakpoint, registers);
}

UINT8 PortRead8(UINT16 port) { return static_cast<UINT8>(simfw::PortIn(port, 1)); }
UINT16 PortRead16(UINT16 port) { return static_cast<UINT16>(simfw::PortIn(port, 2)); }
UINT32 PortRead32(UINT16 port) { return simfw::PortIn(port, 4); }
void PortWrite8(UINT16 port, UINT8 value) { simfw::PortOut(port, 1, value); }
void PortWrite16(UINT16 port, UINT16 value) { simfw::PortOut(port, 2, value); }
void PortWrite32(UINT16 port, UINT32 value) { simfw::PortOut(port, 4, value); }

UINT8 RegisterRead8(UINTN address) { return static_cast<UINT8>(simfw::RegisterIn(address, 1)); }
UINT16 RegisterRead16(UINTN address) { return static_cast<UINT16>(simfw::RegisterIn(address, 2)); }
UINT32 RegisterRead32(UINTN address) { return simfw::RegisterIn(address, 4); }
void RegisterWrite8(UINTN address, UINT8 value) { simfw::RegisterOut(address, 1, value); }
void RegisterWrite16(UINTN address, UINT16 value) { simfw::RegisterOut(address, 2, value); }
void RegisterWrite32(UINTN address, UINT32 value) { simfw::RegisterOut(address, 4, value); }

void DeviceDelay(UINT32 units) {
  auto &cpu = Model().cpu;
  // No real time passes; the units are summed up, and onDelay lets a test act while the debugger
  // waits.
  cpu.delayUnits += units;
  if (cpu.onDelay) cpu.onDelay(units);
}

UINT32 DebugAccessibleLength(UINT32 address, UINT32 length, bool write) {
  uint64_t at = address;
  // Computed in 64 bits and cut off at 4 GiB: address 0xFFFFF000 with length 0x2000 can give
  // 0x1000 at most.
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(address) + length, 0x100000000ULL);
  // Each pass jumps to the end of the range that holds at, so adjoining ranges count as one run.
  // The first gap ends it, and an unreachable first byte gives 0.
  while (at < end) {
    const uint64_t runEnd = simfw::ReachableEnd(at, write);
    if (!runEnd) break;
    at = std::min(runEnd, end);
  }
  return static_cast<UINT32>(at - address);
}
