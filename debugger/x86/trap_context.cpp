/*
 * Moves the stopped program's registers between the trap frame and the processor-state block.
 * FrameToContext fills the block when the target stops, and ContextToFrame puts back what may have
 * been edited before the target resumes. The special registers go directly between the block and
 * the processor.
 */
#include "debugger/x86/processor_registers.h"

namespace {

// A selector pushed as 32 bits may carry stray upper bits: 0xABCD0010 becomes 0x0010.
constexpr UINT32 Selector(UINT32 slot) { return slot & 0xFFFF; }

}  // namespace

void FrameToContext(const TrapFrame *frame, ProcessorState *state) {
  X86Context &c = state->context;
  c.ebp = frame->ebp;
  c.eip = frame->eip;
  c.segCs = Selector(frame->cs);
  c.eflags = frame->eflags;
  c.esp = frame->esp;
  c.segSs = Selector(frame->ss);
  c.segDs = Selector(frame->ds);
  c.segEs = Selector(frame->es);
  c.segFs = Selector(frame->fs);
  c.segGs = Selector(frame->gs);
  c.eax = frame->eax;
  c.ecx = frame->ecx;
  c.edx = frame->edx;
  c.edi = frame->edi;
  c.esi = frame->esi;
  c.ebx = frame->ebx;
  c.dr0 = frame->dr0;
  c.dr1 = frame->dr1;
  c.dr2 = frame->dr2;
  c.dr3 = frame->dr3;
  c.dr6 = frame->dr6;
  c.dr7 = frame->dr7;

  SpecialRegisters &s = state->special;
  s.cr0 = ArchReadCr0();
  s.cr2 = ArchReadCr2();
  s.cr3 = ArchReadCr3();
  // CR4 is reported as 0 without being read, and ContextToFrame does not load it.
  s.cr4 = 0;
  // These reads must come before DR7 is cleared below, or the saved breakpoint settings would be
  // lost.
  s.dr0 = ArchReadDebugRegister(0);
  s.dr1 = ArchReadDebugRegister(1);
  s.dr2 = ArchReadDebugRegister(2);
  s.dr3 = ArchReadDebugRegister(3);
  s.dr6 = ArchReadDebugRegister(6);
  s.dr7 = ArchReadDebugRegister(7);
  ArchWriteDebugRegister(7, 0);  // no hardware breakpoints while the target is stopped
  ArchReadGdtr(&s.gdtr);
  ArchReadIdtr(&s.idtr);
  s.tr = ArchReadTr();
  s.ldtr = ArchReadLdtr();
}

void ContextToFrame(TrapFrame *frame, const ProcessorState *state) {
  const X86Context &c = state->context;
  frame->ebp = c.ebp;
  frame->eip = c.eip;
  frame->cs = c.segCs;
  frame->eflags = c.eflags;
  frame->ds = c.segDs;
  frame->es = c.segEs;
  frame->fs = c.segFs;
  frame->gs = c.segGs;
  frame->eax = c.eax;
  frame->ecx = c.ecx;
  frame->edx = c.edx;
  frame->edi = c.edi;
  frame->esi = c.esi;
  frame->ebx = c.ebx;

  const SpecialRegisters &s = state->special;
  ArchWriteCr0(s.cr0);
  ArchWriteCr2(s.cr2);
  ArchWriteCr3(s.cr3);
  ArchWriteDebugRegister(0, s.dr0);
  ArchWriteDebugRegister(1, s.dr1);
  ArchWriteDebugRegister(2, s.dr2);
  ArchWriteDebugRegister(3, s.dr3);
  ArchWriteDebugRegister(6, s.dr6);
  // Loaded after the address registers, so that no breakpoint is enabled with an old address.
  ArchWriteDebugRegister(7, s.dr7);
  ArchLoadGdtr(&s.gdtr);
  ArchLoadIdtr(&s.idtr);
  ArchLoadLdtr(s.ldtr);
}
