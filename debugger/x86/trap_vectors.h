// The five hooked vectors of the firmware's interrupt descriptor table and the page that
// holds the stopped processor's state.
#pragma once
#include "debugger/x86/x86_context.h"
#include "efi/efi.h"

// Called for every trap with the exception record, 0 and the frame; the result is not used.
typedef bool (*TrapHandler)(ExceptionRecord32 *record, UINT32 reserved, TrapFrame *frame);

void SetTrapHandler(TrapHandler handler);
// EFI_OUT_OF_RESOURCES when the processor-state page cannot be had; no gate is then written.
[[nodiscard]] EFI_STATUS InstallTrapVectors();
// Frees the processor-state page and marks the traps disabled. The gates stay in the
// table: the kernel installs its own.
void ReleaseTrapVectors();
bool TrapsDisabled();
// The processor-state block while the vectors are installed, else null.
ProcessorState *GetProcessorState();

// One interrupt-descriptor-table entry.
struct InterruptGate {
  UINT16 offsetLow;
  UINT16 selector;
  UINT16 attributes;
  UINT16 offsetHigh;
};
static_assert(sizeof(InterruptGate) == 8);
static_assert(__builtin_offsetof(InterruptGate, selector) == 2);
static_assert(__builtin_offsetof(InterruptGate, offsetHigh) == 6);
// Present, privilege 0, 32-bit interrupt gate: interrupts are off inside the debugger.
constexpr UINT16 kInterruptGateAttributes = 0x8E00;
