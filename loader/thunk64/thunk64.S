// The 64-bit runtime-services thunk. A 64-bit kernel calls the firmware's 32-bit runtime
// services through it: the arguments are copied below 4 GiB, the processor drops to 32-bit
// compatibility mode under a scratch top-level page table that maps low addresses the way
// the kernel's upper half does, the firmware function runs, and the status comes back
// widened to 64 bits with the results copied out.
//
// The file assembles to one position-independent block with no relocations. The loader
// copies it to runtime memory and fills in its header; thunk64_layout.h has the layout.
// Built with THUNK64_USER_MODE it runs as an ordinary Linux process for the host test:
// user selectors, and the privileged steps replaced by records in the frame.
#include "loader/thunk64/thunk64_layout.h"

#ifdef THUNK64_USER_MODE
#define CODE64_SELECTOR THUNK_USER_CODE64
#define DATA_SELECTOR THUNK_USER_DATA
#define CODE32_SELECTOR THUNK_USER_CODE32
#else
#define CODE64_SELECTOR THUNK_KERNEL_CODE64
#define DATA_SELECTOR THUNK_KERNEL_DATA
#define CODE32_SELECTOR THUNK_KERNEL_CODE32
#endif

#define ARG_IN(size) THUNK_ARGUMENT(1, 0, THUNK_SIZE_FIXED, size)
#define ARG_OUT(size) THUNK_ARGUMENT(0, 1, THUNK_SIZE_FIXED, size)
#define ARG_IN_OUT(size) THUNK_ARGUMENT(1, 1, THUNK_SIZE_FIXED, size)
#define ARG_VALUE THUNK_ARGUMENT(0, 0, 0, 0)
#define ARG_STATUS THUNK_ARGUMENT(0, 0, 1, 0)
#define ARG_IN_STRING THUNK_ARGUMENT(1, 0, THUNK_SIZE_STRING, 0)

// Locals on the kernel's stack, reached only while the kernel's CR3 is loaded.
#define L_ARGUMENTS 0   // the six arguments as passed
#define L_SIZES 48      // bytes copied for each pointer argument
#define L_BUFFERS 96    // its buffer below 4 GiB (kernel virtual address)
#define L_WORDS 144     // what the firmware receives for each argument
#define L_BASE 192      // where the saved registers are
#define L_LIST 200      // the service's argument list
#define L_BYTES 208
// Arguments 5 and 6 of the caller, above the nine saved registers, the return address and
// the 32-byte shadow area.
#define STACK_ARGUMENT(n) (72 + 8 + 32 + 8 * ((n) - 4))

#define STATUS_UNSUPPORTED 0x8000000000000003
#define STATUS_OUT_OF_RESOURCES 0x8000000000000009

    .intel_syntax noprefix
    .text
    .code64

    .globl Thunk64Image
Thunk64Image:
    .fill 24, 1, 0
SlotGetTime:                   .long EntryGetTime - Thunk64Image
SlotSetTime:                   .long EntrySetTime - Thunk64Image
SlotGetWakeupTime:             .long EntryGetWakeupTime - Thunk64Image
SlotSetWakeupTime:             .long EntrySetWakeupTime - Thunk64Image
                               .long 0, 0
SlotGetVariable:               .long EntryGetVariable - Thunk64Image
SlotGetNextVariableName:       .long EntryGetNextVariableName - Thunk64Image
SlotSetVariable:               .long EntrySetVariable - Thunk64Image
SlotGetNextHighMonotonicCount: .long EntryGetNextHighMonotonicCount - Thunk64Image
SlotResetSystem:               .long EntryResetSystem - Thunk64Image
SlotUpdateCapsule:             .long ReturnSuccess - Thunk64Image
    .org Thunk64Image + THUNK_SCRATCH_VIRTUAL
ScratchVirtual:                .quad 0
SystemTableVirtual:            .quad 0
IdlePml4Variable:              .quad 0

    .org Thunk64Image + THUNK_ARGUMENT_LISTS
ArgumentLists:
// Time, Capabilities
ArgsGetTime:                   .long 2, ARG_OUT(16), ARG_OUT(9)
// Time
ArgsSetTime:                   .long 1, ARG_IN(16)
// Enabled, Pending, Time
ArgsGetWakeupTime:             .long 3, ARG_OUT(1), ARG_OUT(1), ARG_OUT(16)
// Enable, Time
ArgsSetWakeupTime:             .long 2, ARG_VALUE, ARG_IN(16)
// VariableName, VendorGuid, Attributes, DataSize, Data
ArgsGetVariable:               .long 5, ARG_IN_STRING, ARG_IN(16), ARG_OUT(4), ARG_IN_OUT(4), THUNK_ARGUMENT(0, 1, THUNK_SIZE_POINTED, 3)
// VariableNameSize, VariableName, VendorGuid
ArgsGetNextVariableName:       .long 3, ARG_IN_OUT(4), THUNK_ARGUMENT(1, 1, THUNK_SIZE_POINTED, 0), ARG_IN_OUT(16)
// VariableName, VendorGuid, Attributes, DataSize, Data
ArgsSetVariable:               .long 5, ARG_IN_STRING, ARG_IN(16), ARG_VALUE, ARG_VALUE, THUNK_ARGUMENT(1, 0, THUNK_SIZE_ARGUMENT, 3)
// HighCount
ArgsGetNextHighMonotonicCount: .long 1, ARG_OUT(4)
// ResetType, ResetStatus, DataSize, ResetData
ArgsResetSystem:               .long 4, ARG_VALUE, ARG_STATUS, ARG_VALUE, THUNK_ARGUMENT(1, 0, THUNK_SIZE_ARGUMENT, 2)
ArgumentListsEnd:

// Each entry takes its firmware function from the slot and its argument list, and leaves
// the caller's argument registers alone.
.macro THUNK_ENTRY service
Entry\service:
    mov eax, dword ptr [rip + Slot\service]
    lea r11, [rip + Args\service]
    jmp Common
.endm

    THUNK_ENTRY GetTime
    THUNK_ENTRY SetTime
    THUNK_ENTRY GetWakeupTime
    THUNK_ENTRY SetWakeupTime
    THUNK_ENTRY GetVariable
    THUNK_ENTRY GetNextVariableName
    THUNK_ENTRY SetVariable
    THUNK_ENTRY GetNextHighMonotonicCount
    THUNK_ENTRY ResetSystem

ReturnSuccess:
    xor eax, eax
    ret

ReturnUnsupported:
    movabs rax, STATUS_UNSUPPORTED
    ret

// eax: the firmware function; r11: the argument list; rcx, rdx, r8, r9 and the stack: the
// caller's arguments (UEFI 64-bit calling convention).
Common:
    test eax, eax
    jz ReturnUnsupported            // the firmware has no such service
    pushfq
    push rbp
    push rbx
    push rsi
    push rdi
    push r12
    push r13
    push r14
    push r15
    cld
    mov rbp, rsp
    sub rsp, L_BYTES
    and rsp, -16
    mov [rsp + L_BASE], rbp
    mov [rsp + L_LIST], r11
    mov [rsp + L_ARGUMENTS + 0], rcx
    mov [rsp + L_ARGUMENTS + 8], rdx
    mov [rsp + L_ARGUMENTS + 16], r8
    mov [rsp + L_ARGUMENTS + 24], r9
    mov r12d, eax
    mov r13, r11
    mov r14d, dword ptr [r13]
    cmp r14d, 4
    jbe .LFrame
    mov rax, [rbp + STACK_ARGUMENT(4)]
    mov [rsp + L_ARGUMENTS + 32], rax
    cmp r14d, 5
    jbe .LFrame
    mov rax, [rbp + STACK_ARGUMENT(5)]
    mov [rsp + L_ARGUMENTS + 40], rax

.LFrame:
    mov r15, [rip + SystemTableVirtual]
    sub r15, THUNK_FRAME_BELOW_TABLES
    and r15, -16                    // the frame; buffers are taken downward from it
    mov rbx, r15
    xor r8d, r8d

// r8: argument number; r9d: its descriptor; rax: its value; rbx: the lowest buffer so far.
.LArgument:
    cmp r8d, r14d
    jae .LArgumentsDone
    mov r9d, dword ptr [r13 + 4 + r8 * 4]
    mov rax, [rsp + L_ARGUMENTS + r8 * 8]
    mov qword ptr [rsp + L_SIZES + r8 * 8], 0
    mov qword ptr [rsp + L_BUFFERS + r8 * 8], 0
    test r9d, 0xFFFF
    jnz .LPointer
    // A value passes its low half; a negative status keeps its error bit.
    mov rdx, rax
    test r9d, 0xFF0000
    jz .LWord
    test rax, rax
    jns .LWord
    or edx, 0x80000000
    jmp .LWord

.LPointer:
    xor edx, edx
    test rax, rax
    jz .LWord                       // a null pointer stays null
    mov r10, rbx
    sub r10, [r15 + THUNK_FRAME_BUFFER_FLOOR]
    jb .LNoRoom                     // r10: room left for buffers
    mov ecx, r9d
    shr ecx, 16
    and ecx, 0xFF
    mov edx, r9d
    shr edx, 24
    cmp ecx, THUNK_SIZE_STRING
    je .LStringSize
    cmp ecx, THUNK_SIZE_ARGUMENT
    je .LArgumentSize
    cmp ecx, THUNK_SIZE_POINTED
    je .LPointedSize
    mov ecx, edx
    jmp .LBuffer
.LArgumentSize:
    mov rcx, [rsp + L_ARGUMENTS + rdx * 8]
    jmp .LBuffer
.LPointedSize:
    mov rcx, [rsp + L_ARGUMENTS + rdx * 8]
    test rcx, rcx
    jz .LBuffer
    mov rcx, [rcx]
    jmp .LBuffer
.LStringSize:
    xor ecx, ecx                    // UCS-2 up to and including its terminator
.LStringUnit:
    cmp rcx, r10
    jae .LNoRoom
    movzx edx, word ptr [rax + rcx]
    add rcx, 2
    test edx, edx
    jnz .LStringUnit

// rcx: the size; a buffer of it rounded up to 16 bytes, below the others.
.LBuffer:
    cmp rcx, r10
    ja .LNoRoom
    lea rdx, [rcx + 15]
    and rdx, -16
    cmp rdx, r10
    ja .LNoRoom
    sub rbx, rdx
    mov [rsp + L_SIZES + r8 * 8], rcx
    mov [rsp + L_BUFFERS + r8 * 8], rbx
    // Results are copied back whole, so an output starts as the caller's own bytes: what
    // the firmware leaves alone comes back unchanged, not a previous call's leftovers.
    mov rsi, rax
    mov rdi, rbx
    rep movsb
    mov edx, ebx
    and edx, THUNK_PHYSICAL_MASK    // the firmware sees the buffer's physical address

.LWord:
    mov [rsp + L_WORDS + r8 * 8], rdx
    inc r8d
    jmp .LArgument

.LNoRoom:
    movabs rax, STATUS_OUT_OF_RESOURCES
    jmp .LReturn

// The 32-bit argument words, first argument lowest, below the lowest buffer.
.LArgumentsDone:
    lea rax, [r14 * 4]
    mov rdi, rbx
    sub rdi, rax
    and rdi, -16
    xor r8d, r8d
.LCopyWord:
    cmp r8d, r14d
    jae .LSwitch
    mov eax, [rsp + L_WORDS + r8 * 8]
    mov [rdi + r8 * 4], eax
    inc r8d
    jmp .LCopyWord

.LSwitch:
    lea rax, [rip + Back64High]
    mov [r15 + THUNK_FRAME_RESUME], rax
    mov [r15 + THUNK_FRAME_STACK], rsp
#ifndef THUNK64_USER_MODE
    cli                             // nothing may run while the kernel's mappings are away
#endif
    mfence
#ifndef THUNK64_USER_MODE
    clts                            // the firmware may use the FPU
#endif
    // Scratch top level: the kernel's upper-half entry at 511 and at 0, so low addresses
    // reach physical memory the way the kernel's window does.
    mov rdx, [rip + ScratchVirtual]
    mov rcx, rdx
    and rcx, ~THUNK_PHYSICAL_MASK   // the window's base
    mov rax, [rip + IdlePml4Variable]
    mov rax, [rax]
    and eax, THUNK_PHYSICAL_MASK & ~0xFFF
    add rax, rcx
    mov rax, [rax + 511 * 8]
    mov [rdx], rax
    mov [rdx + 511 * 8], rax
#ifdef THUNK64_USER_MODE
    mov eax, THUNK_USER_KERNEL_CR3
#else
    mov rax, cr3
#endif
    mov [r15 + THUNK_FRAME_CR3], rax
    and edx, THUNK_PHYSICAL_MASK
    // What the 32-bit side needs, in registers the firmware preserves.
    mov esi, r12d                   // the firmware function
    mov ebp, r15d
    and ebp, THUNK_PHYSICAL_MASK    // the frame
    lea rbx, [rip + Back64Low]
    and ebx, THUNK_PHYSICAL_MASK    // the way back
    and edi, THUNK_PHYSICAL_MASK    // the argument words
    lea rax, [rip + Call32]
    and eax, THUNK_PHYSICAL_MASK
#ifdef THUNK64_USER_MODE
    mov [r15 + THUNK_FRAME_LOADED_CR3], rdx
#else
    mov cr3, rdx
#endif
    mov esp, edi
    push CODE32_SELECTOR
    push rax
    retfq

    .code32
Call32:
    mov eax, DATA_SELECTOR
    mov ds, eax
    mov es, eax
    mov ss, eax
    mov esp, edi
    call esi
    push CODE64_SELECTOR
    push ebx
    retf

    .code64
// Still at the physical address: take the status, the stack and the way into the window.
Back64Low:
    mov r12d, eax
    mov ebp, ebp
    mov rsp, [rbp + THUNK_FRAME_STACK]
    jmp qword ptr [rbp + THUNK_FRAME_RESUME]

Back64High:
#ifdef THUNK64_USER_MODE
    mov eax, DATA_SELECTOR          // a user process cannot load a null SS
    mov ss, eax
    xor eax, eax
    mov ds, eax
    mov es, eax
#else
    xor eax, eax
    mov ds, eax
    mov es, eax
    mov ss, eax
#endif
    btr r12, 31                     // a 32-bit error status becomes a 64-bit one
    jnc .LRestoreCr3
    bts r12, 63
.LRestoreCr3:
    mov rax, [rbp + THUNK_FRAME_CR3]
#ifdef THUNK64_USER_MODE
    mov [rbp + THUNK_FRAME_RESTORED_CR3], rax
#else
    mov cr3, rax
#endif
    // The kernel's own mappings again: copy the results out.
    mov rbp, [rsp + L_BASE]
    mov r13, [rsp + L_LIST]
    mov r14d, dword ptr [r13]
    xor r8d, r8d
.LCopyOut:
    cmp r8d, r14d
    jae .LCopiedOut
    mov r9d, dword ptr [r13 + 4 + r8 * 4]
    test r9d, 0xFF00
    jz .LNextOut
    mov rdi, [rsp + L_ARGUMENTS + r8 * 8]
    test rdi, rdi
    jz .LNextOut
    mov rsi, [rsp + L_BUFFERS + r8 * 8]
    mov rcx, [rsp + L_SIZES + r8 * 8]
    rep movsb
.LNextOut:
    inc r8d
    jmp .LCopyOut
.LCopiedOut:
    mov rax, r12

.LReturn:
    mov rsp, rbp
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    pop rbp
    popfq                           // interrupts as they were
    ret

    .globl Thunk64ImageEnd
Thunk64ImageEnd:

#ifdef THUNK64_USER_MODE
    .section .note.GNU-stack,"",@progbits
#endif
