// The entry code of the hooked vectors, and the debug-service and breakpoint instructions
// through which the loader enters the debugger. The firmware image has them in assembly
// (trap_entry_target.cpp); on the host the simulated firmware plays the processor.
#pragma once
#include "debugger/x86/x86_context.h"

constexpr UINT8 kVectorDebug = 1;
constexpr UINT8 kVectorBreakpoint = 3;
constexpr UINT8 kVectorGeneralProtection = 13;
constexpr UINT8 kVectorPageFault = 14;
constexpr UINT8 kVectorDebugService = 0x2D;
constexpr UINT8 kHookedVectors[] = {kVectorDebug, kVectorBreakpoint, kVectorGeneralProtection, kVectorPageFault,
                                    kVectorDebugService};

// The address of the entry code for one of the hooked vectors.
UINT32 TrapEntryAddress(UINT8 vector);

// INT 0x2D followed by a breakpoint instruction, with EAX = service, ECX, EDX, EBX and EDI
// as given; returns EAX as the debugger left it.
UINT32 DebugServiceCall(UINT32 service, UINT32 ecx, UINT32 edx, UINT32 ebx, UINT32 edi);
// A breakpoint instruction.
void DebugBreakInstruction();

// Called by the entry code with the frame it built. Faults are dispatched again without end.
extern "C" void TrapEntryDispatch(TrapFrame *frame, UINT32 vector) __asm__("TrapEntryDispatch");
// One dispatch: the exception record for the vector, the saved debug registers, the handler.
void TrapDispatchOnce(TrapFrame *frame, UINT32 vector);
