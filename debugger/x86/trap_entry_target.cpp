// Entry code of the hooked vectors. Each builds the trap frame on the interrupted
// program's stack (see TrapFrame), calls TrapEntryDispatch and returns with IRET; ESP, SS
// and the debug registers in the frame are not reloaded.
#include "debugger/x86/trap_entry.h"

__asm__(R"(
  .text
  .macro TRAP_SAVE_AND_DISPATCH vector
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %fs
    pushl $-1
    pushl $-1
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl %ds
    pushl %es
    pushl %gs
    subl $48, %esp
    cld
    movl %esp, %eax
    pushl $\vector
    pushl %eax
    call TrapEntryDispatch
    addl $8, %esp
    jmp DidaTrapReturn
  .endm

  .p2align 4
DidaTrapEntry1:
  pushl $0
  TRAP_SAVE_AND_DISPATCH 1
  .p2align 4
DidaTrapEntry3:
  pushl $0
  TRAP_SAVE_AND_DISPATCH 3
  .p2align 4
DidaTrapEntry13:
  TRAP_SAVE_AND_DISPATCH 13
  .p2align 4
DidaTrapEntry14:
  TRAP_SAVE_AND_DISPATCH 14
  .p2align 4
DidaTrapEntry45:
  pushl $0
  TRAP_SAVE_AND_DISPATCH 45

  .p2align 4
DidaTrapReturn:
  addl $48, %esp
  popl %gs
  popl %es
  popl %ds
  popl %edx
  popl %ecx
  popl %eax
  addl $8, %esp
  popl %fs
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  addl $4, %esp
  iretl
)");

extern "C" char DidaTrapEntry1[] __asm__("DidaTrapEntry1");
extern "C" char DidaTrapEntry3[] __asm__("DidaTrapEntry3");
extern "C" char DidaTrapEntry13[] __asm__("DidaTrapEntry13");
extern "C" char DidaTrapEntry14[] __asm__("DidaTrapEntry14");
extern "C" char DidaTrapEntry45[] __asm__("DidaTrapEntry45");

UINT32 TrapEntryAddress(UINT8 vector) {
  switch (vector) {
    case kVectorDebug:
      return reinterpret_cast<UINT32>(DidaTrapEntry1);
    case kVectorBreakpoint:
      return reinterpret_cast<UINT32>(DidaTrapEntry3);
    case kVectorGeneralProtection:
      return reinterpret_cast<UINT32>(DidaTrapEntry13);
    case kVectorPageFault:
      return reinterpret_cast<UINT32>(DidaTrapEntry14);
    case kVectorDebugService:
      return reinterpret_cast<UINT32>(DidaTrapEntry45);
    default:
      return 0;
  }
}

UINT32 DebugServiceCall(UINT32 service, UINT32 ecx, UINT32 edx, UINT32 ebx, UINT32 edi) {
  UINT32 eax = service;
  // The host may change any register of the stopped program, so all of them are outputs.
  __asm__ volatile("int $0x2d\n\tint3"
                   : "+a"(eax), "+c"(ecx), "+d"(edx), "+b"(ebx), "+D"(edi)
                   :
                   : "esi", "memory", "cc");
  return eax;
}

void DebugBreakInstruction() { __asm__ volatile("int3" : : : "memory"); }
