// The fake 32-bit firmware services, and a 64-bit caller that checks the thunk keeps the
// registers the UEFI 64-bit convention says it must.
#include "tests/runtime/thunk_exec/fake_firmware.h"

    .intel_syntax noprefix
    .bss
    .balign 16
    .globl gFakeScript
gFakeScript: .skip 256
    .globl gFakeLog
gFakeLog: .skip 512

    .text
    .code32
.macro FAKE_SERVICE n
    .globl FakeService\n
FakeService\n:
    mov dword ptr [gFakeLog + LOG_SERVICE], \n
    jmp FakeCommon
.endm
    FAKE_SERVICE 0
    FAKE_SERVICE 1
    FAKE_SERVICE 2
    FAKE_SERVICE 3
    FAKE_SERVICE 4
    FAKE_SERVICE 5
    FAKE_SERVICE 6
    FAKE_SERVICE 7
    FAKE_SERVICE 8
    FAKE_SERVICE 9
    FAKE_SERVICE 10
    FAKE_SERVICE 11

// cdecl: the arguments are at [ebp + 8] on; ebx, esi, edi and ebp are kept.
FakeCommon:
    push ebp
    mov ebp, esp
    push esi
    push edi
    push ebx
    inc dword ptr [gFakeLog + LOG_CALLS]
    lea eax, [ebp + 8]
    mov [gFakeLog + LOG_ARGUMENT_WORDS], eax
    mov eax, cs
    mov [gFakeLog + LOG_CS], eax
    mov eax, ds
    mov [gFakeLog + LOG_DS], eax
    mov eax, es
    mov [gFakeLog + LOG_ES], eax
    mov eax, ss
    mov [gFakeLog + LOG_SS], eax
    xor ecx, ecx
.LWords:
    mov eax, [ebp + 8 + ecx * 4]
    mov [gFakeLog + LOG_WORDS + ecx * 4], eax
    inc ecx
    cmp ecx, FAKE_ARGUMENTS
    jb .LWords

    xor ebx, ebx
.LSnapshot:
    mov ecx, [gFakeScript + SCRIPT_SNAPSHOT + ebx * 4]
    test ecx, ecx
    jz .LNextSnapshot
    mov esi, [ebp + 8 + ebx * 4]
    test esi, esi
    jz .LNextSnapshot
    mov edi, ebx
    shl edi, 6
    add edi, OFFSET gFakeLog + LOG_SNAPSHOTS
    rep movsb
.LNextSnapshot:
    inc ebx
    cmp ebx, FAKE_ARGUMENTS
    jb .LSnapshot

    xor ebx, ebx
.LWrite:
    cmp ebx, [gFakeScript + SCRIPT_WRITE_COUNT]
    jae .LWritten
    imul edx, ebx, WRITE_SIZE
    add edx, OFFSET gFakeScript + SCRIPT_WRITES
    mov eax, [edx + WRITE_ARGUMENT]
    mov edi, [ebp + 8 + eax * 4]
    add edi, [edx + WRITE_OFFSET]
    mov ecx, [edx + WRITE_LENGTH]
    lea esi, [edx + WRITE_BYTES]
    rep movsb
    inc ebx
    jmp .LWrite
.LWritten:
    mov eax, [gFakeScript + SCRIPT_STATUS]
    mov ecx, 0xDEAD0001             // what a caller need not keep, spoilt
    mov edx, 0xDEAD0002
    pop ebx
    pop edi
    pop esi
    pop ebp
    ret

    .code64
// System V: rdi = entry, rsi = the six arguments, rdx = where the mismatches go.
    .globl CallThroughThunk
CallThroughThunk:
    push rbp
    push rbx
    push r12
    push r13
    push r14
    push r15
    sub rsp, 72                     // shadow area, arguments 5 and 6, and two saved values
    mov [rsp + 48], rdi
    mov [rsp + 56], rdx
    mov rax, [rsi + 32]
    mov [rsp + 32], rax
    mov rax, [rsi + 40]
    mov [rsp + 40], rax
    mov rcx, [rsi]
    mov rdx, [rsi + 8]
    mov r8, [rsi + 16]
    mov r9, [rsi + 24]
    mov rax, [rsp + 48]
    movabs rbx, 0x1111111111111111
    movabs rbp, 0x2222222222222222
    movabs rsi, 0x3333333333333333
    movabs rdi, 0x4444444444444444
    movabs r12, 0x5555555555555555
    movabs r13, 0x6666666666666666
    movabs r14, 0x7777777777777777
    movabs r15, 0x0888888888888888
    call rax
    xor r10d, r10d
.macro EXPECT_KEPT reg, value, bit
    movabs r11, \value
    cmp \reg, r11
    je 1f
    or r10d, \bit
1:
.endm
    EXPECT_KEPT rbx, 0x1111111111111111, 1
    EXPECT_KEPT rbp, 0x2222222222222222, 2
    EXPECT_KEPT rsi, 0x3333333333333333, 4
    EXPECT_KEPT rdi, 0x4444444444444444, 8
    EXPECT_KEPT r12, 0x5555555555555555, 16
    EXPECT_KEPT r13, 0x6666666666666666, 32
    EXPECT_KEPT r14, 0x7777777777777777, 64
    EXPECT_KEPT r15, 0x0888888888888888, 128
    mov r11, [rsp + 56]
    mov [r11], r10
    add rsp, 72
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    ret

    .section .note.GNU-stack,"",@progbits
