/*
 * Hooks the debugger's vectors in the firmware's interrupt table and turns each trap into an
 * exception record for the registered handler. InstallTrapVectors allocates the processor-state
 * page and writes the gates; the entry code then calls TrapEntryDispatch, which passes the frame
 * to TrapDispatchOnce. The handler, the state page and the disabled flag are shared through
 * gTraps. ReleaseTrapVectors frees the page but leaves the handler set.
 */
#include "debugger/x86/trap_vectors.h"

#include "debugger/x86/processor_registers.h"
#include "debugger/x86/trap_entry.h"
#include "arch/image_state.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"

namespace {

struct TrapState {
  TrapHandler handler;
  ProcessorState *state;
  EFI_PHYSICAL_ADDRESS statePage;
  bool disabled;
};
IMAGE_STATE constinit TrapState gTraps = {};

}  // namespace

void SetTrapHandler(TrapHandler handler) { gTraps.handler = handler; }
bool TrapsDisabled() { return gTraps.disabled; }
ProcessorState *GetProcessorState() { return gTraps.state; }

EFI_STATUS InstallTrapVectors() {
  // A repeated install keeps the existing page and its contents and only writes the gates again.
  if (!gTraps.state) {
    // The upper limit for the allocation: the page must lie below 4 GiB to be reachable with
    // 32-bit pointers.
    EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
    void *block = PageAlloc(AllocateMaxAddress, EfiBootServicesData, 1, &page);
    if (!block) return EFI_OUT_OF_RESOURCES;
    MemFill(block, 0, EFI_PAGE_SIZE);
    gTraps.state = static_cast<ProcessorState *>(block);
    gTraps.statePage = page;
  }

  DescriptorTableRegister idtr = {};
  ArchReadIdtr(&idtr);
  // The gates use the code segment that is running now, so the entry code executes under the same
  // selector as the loader.
  const UINT16 selector = ArchReadCodeSelector();
  auto *table = static_cast<InterruptGate *>(PhysToPtr(idtr.base));
  for (UINT8 vector : kHookedVectors) {
    // A table too short for a vector cannot take its gate.
    if ((vector + 1u) * sizeof(InterruptGate) - 1 > idtr.limit) continue;
    // The gate holds the address in two halves: 0x12345678 is stored as offsetLow 0x5678 and
    // offsetHigh 0x1234.
    const UINT32 entry = TrapEntryAddress(vector);
    InterruptGate gate = {static_cast<UINT16>(entry & 0xFFFF), selector, kInterruptGateAttributes,
                          static_cast<UINT16>(entry >> 16)};
    MemCopy(&table[vector], &gate, sizeof gate);
  }
  ArchLoadIdtr(&idtr);
  gTraps.disabled = false;
  return EFI_SUCCESS;
}

void ReleaseTrapVectors() {
  if (gTraps.state) PageFree(gTraps.statePage);
  gTraps.state = nullptr;
  gTraps.statePage = 0;
  gTraps.disabled = true;
}

void TrapDispatchOnce(TrapFrame *frame, UINT32 vector) {
  ExceptionRecord32 record = {};
  switch (vector) {
    case kVectorDebug:
      // Ends single-stepping, so the program runs on freely unless the trap flag is set again in
      // the frame.
      frame->eflags &= ~kEflagsTrap;
      record.code = kExceptionSingleStep;
      record.address = frame->eip;
      break;
    case kVectorBreakpoint:
      frame->eip -= 1;  // the program resumes at the breakpoint address
      record.code = kExceptionBreakpoint;
      record.address = frame->eip;
      break;
    case kVectorGeneralProtection:
      record.code = kExceptionAccessViolation;
      record.address = frame->eip;
      record.parameterCount = 1;
      record.parameters[0] = frame->errorCode & 0xFFFF;
      break;
    case kVectorPageFault:
      record.code = kExceptionAccessViolation;
      record.address = frame->eip;
      record.parameterCount = 3;
      record.parameters[0] = frame->errorCode & 2;  // 2 for a write access, 0 for a read
      record.parameters[1] = ArchReadCr2();
      record.parameters[2] = 0;
      break;
    case kVectorDebugService:
      record.code = kExceptionBreakpoint;
      // EIP is not moved back here: it points just past the INT 0x2D, at the breakpoint
      // instruction that DebugServiceCall places there.
      record.address = frame->eip;
      record.parameterCount = 3;
      record.parameters[0] = frame->eax;
      record.parameters[1] = frame->ecx;
      record.parameters[2] = frame->edx;
      break;
    default:
      // An unknown vector never reaches the handler, and its frame stays unchanged.
      return;
  }
  // The entry code only reserves room for these slots, so they are filled in before the handler
  // sees the frame.
  frame->dr0 = ArchReadDebugRegister(0);
  frame->dr1 = ArchReadDebugRegister(1);
  frame->dr2 = ArchReadDebugRegister(2);
  frame->dr3 = ArchReadDebugRegister(3);
  frame->dr6 = ArchReadDebugRegister(6);
  frame->dr7 = ArchReadDebugRegister(7);
  frame->ss = ArchReadStackSelector();
  // A trap at the same privilege level pushes no stack pointer: the program's ESP is the
  // address just above the EFLAGS the processor pushed.
  frame->esp = static_cast<UINT32>(PtrToPhys(&frame->eflags) + sizeof frame->eflags);
  if (gTraps.handler) gTraps.handler(&record, 0, frame);
}

extern "C" void TrapEntryDispatch(TrapFrame *frame, UINT32 vector) {
  // A fault would only recur at the same instruction: it is reported again and again.
  const bool fault = vector == kVectorGeneralProtection || vector == kVectorPageFault;
  // For a fault this loop has no exit. Repeating is possible because the fault cases leave EIP
  // alone, while the breakpoint case would step it back on every pass.
  do {
    TrapDispatchOnce(frame, vector);
  } while (fault);
}
