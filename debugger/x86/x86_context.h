// The stopped processor as the debugger host sees it (the x86 context and the special
// registers that follow it in control space) and as the trap entry code saves it.
#pragma once
#include "efi/efi_types.h"

// The KD protocol's x86 context record.
struct X86Context {
  UINT32 contextFlags;
  UINT32 dr0, dr1, dr2, dr3, dr6, dr7;
  UINT8 floatSave[112];
  UINT32 segGs, segFs, segEs, segDs;
  UINT32 edi, esi, ebx, edx, ecx, eax, ebp;
  UINT32 eip;
  UINT32 segCs;
  UINT32 eflags;
  UINT32 esp;
  UINT32 segSs;
  UINT8 extendedRegisters[512];
};
static_assert(sizeof(X86Context) == 716);
static_assert(__builtin_offsetof(X86Context, dr0) == 4);
static_assert(__builtin_offsetof(X86Context, dr7) == 24);
static_assert(__builtin_offsetof(X86Context, floatSave) == 28);
static_assert(__builtin_offsetof(X86Context, segGs) == 140);
static_assert(__builtin_offsetof(X86Context, segDs) == 152);
static_assert(__builtin_offsetof(X86Context, edi) == 156);
static_assert(__builtin_offsetof(X86Context, ebp) == 180);
static_assert(__builtin_offsetof(X86Context, eip) == 184);
static_assert(__builtin_offsetof(X86Context, segCs) == 188);
static_assert(__builtin_offsetof(X86Context, eflags) == 192);
static_assert(__builtin_offsetof(X86Context, esp) == 196);
static_assert(__builtin_offsetof(X86Context, segSs) == 200);
static_assert(__builtin_offsetof(X86Context, extendedRegisters) == 204);

// Control, integer, segment and debug registers of an x86 context.
constexpr UINT32 kX86ContextFlagsReported = 0x10017;
constexpr UINT32 kEflagsTrap = 0x100;

// GDTR or IDTR as SGDT/SIDT store them, two bytes further on so that the base is aligned.
struct DescriptorTableRegister {
  UINT16 spare;
  UINT16 limit;
  UINT32 base;
};
static_assert(sizeof(DescriptorTableRegister) == 8);
static_assert(__builtin_offsetof(DescriptorTableRegister, limit) == 2);
static_assert(__builtin_offsetof(DescriptorTableRegister, base) == 4);

struct SpecialRegisters {
  UINT32 cr0, cr2, cr3, cr4;
  UINT32 dr0, dr1, dr2, dr3, dr6, dr7;
  DescriptorTableRegister gdtr;
  DescriptorTableRegister idtr;
  UINT16 tr;
  UINT16 ldtr;
  UINT8 reserved[24];
};
static_assert(sizeof(SpecialRegisters) == 84);
static_assert(__builtin_offsetof(SpecialRegisters, dr0) == 16);
static_assert(__builtin_offsetof(SpecialRegisters, dr6) == 32);
static_assert(__builtin_offsetof(SpecialRegisters, dr7) == 36);
static_assert(__builtin_offsetof(SpecialRegisters, gdtr) == 40);
static_assert(__builtin_offsetof(SpecialRegisters, idtr) == 48);
static_assert(__builtin_offsetof(SpecialRegisters, tr) == 56);
static_assert(__builtin_offsetof(SpecialRegisters, ldtr) == 58);
static_assert(__builtin_offsetof(SpecialRegisters, reserved) == 60);

// The processor-state block: also the control space the host reads and writes.
struct ProcessorState {
  X86Context context;
  SpecialRegisters special;
};
static_assert(sizeof(ProcessorState) == 800);
static_assert(__builtin_offsetof(ProcessorState, special) == 716);
constexpr UINT32 kControlSpaceSize = sizeof(ProcessorState);

// What the entry code saves on the interrupted program's stack, lowest address first.
struct TrapFrame {
  UINT32 spare[4];
  UINT32 ss;
  UINT32 esp;
  UINT32 dr0, dr1, dr2, dr3, dr6, dr7;
  UINT32 gs, es, ds;
  UINT32 edx, ecx, eax;
  UINT32 filler[2];
  UINT32 fs;
  UINT32 edi, esi, ebx, ebp;
  UINT32 errorCode;
  UINT32 eip, cs, eflags;  // as the processor pushed them
};
static_assert(sizeof(TrapFrame) == 116);
static_assert(__builtin_offsetof(TrapFrame, ss) == 16);
static_assert(__builtin_offsetof(TrapFrame, esp) == 20);
static_assert(__builtin_offsetof(TrapFrame, dr0) == 24);
static_assert(__builtin_offsetof(TrapFrame, dr7) == 44);
static_assert(__builtin_offsetof(TrapFrame, gs) == 48);
static_assert(__builtin_offsetof(TrapFrame, edx) == 60);
static_assert(__builtin_offsetof(TrapFrame, eax) == 68);
static_assert(__builtin_offsetof(TrapFrame, filler) == 72);
static_assert(__builtin_offsetof(TrapFrame, fs) == 80);
static_assert(__builtin_offsetof(TrapFrame, ebp) == 96);
static_assert(__builtin_offsetof(TrapFrame, errorCode) == 100);
static_assert(__builtin_offsetof(TrapFrame, eip) == 104);
static_assert(__builtin_offsetof(TrapFrame, eflags) == 112);
constexpr UINT32 kTrapFrameFiller = 0xFFFFFFFF;

constexpr UINT32 kExceptionMaximumParameters = 15;
struct ExceptionRecord32 {
  UINT32 code;
  UINT32 flags;
  UINT32 nestedRecord;
  UINT32 address;
  UINT32 parameterCount;
  UINT32 parameters[kExceptionMaximumParameters];
};
static_assert(sizeof(ExceptionRecord32) == 80);
static_assert(__builtin_offsetof(ExceptionRecord32, parameterCount) == 16);
static_assert(__builtin_offsetof(ExceptionRecord32, parameters) == 20);

constexpr UINT32 kExceptionSingleStep = 0x80000004;
constexpr UINT32 kExceptionBreakpoint = 0x80000003;
constexpr UINT32 kExceptionAccessViolation = 0xC0000005;

// Copies the frame into the context and saves the special registers (DR7 is then cleared
// in the processor, so hardware breakpoints are off while the target is stopped).
void FrameToContext(const TrapFrame *frame, ProcessorState *state);
// Copies the context back into the frame (not ESP, SS or the debug registers) and loads
// the special registers from the block.
void ContextToFrame(TrapFrame *frame, const ProcessorState *state);
