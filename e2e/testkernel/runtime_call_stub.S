// RuntimeCallChecked(function, arguments[6], clobberedOut) calls a 64-bit runtime service
// in the UEFI convention (RCX, RDX, R8, R9, then the stack above 32 bytes of shadow space,
// RSP 16-byte aligned at the call) and reports in *clobberedOut which of the registers the
// convention makes the callee keep came back changed, and whether the interrupt or
// direction flag did. The registers are loaded with distinct values that use all 64 bits,
// so a service that drops to 32-bit code and loses an upper half is caught too.
  .set CANARY, 0x5AC3000000000000

  .text
  .code64
  .globl RuntimeCallChecked
RuntimeCallChecked:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $72, %rsp                  // shadow space, arguments 5 and 6, two slots of our own
  movq %rdx, 48(%rsp)
  movq %rsp, 56(%rsp)
  movq %rdi, %rax
  movq 32(%rsi), %r10
  movq %r10, 32(%rsp)
  movq 40(%rsi), %r10
  movq %r10, 40(%rsp)
  movq 0(%rsi), %rcx
  movq 8(%rsi), %rdx
  movq 16(%rsi), %r8
  movq 24(%rsi), %r9
  movabsq $(CANARY + 0x01B8B8B801), %rbx
  movabsq $(CANARY + 0x02B5B5B502), %rbp
  movabsq $(CANARY + 0x03B6B6B603), %rsi
  movabsq $(CANARY + 0x04B7B7B704), %rdi
  movabsq $(CANARY + 0x0512121205), %r12
  movabsq $(CANARY + 0x0613131306), %r13
  movabsq $(CANARY + 0x0714141407), %r14
  movabsq $(CANARY + 0x0815151508), %r15
  callq *%rax

  xorl %r11d, %r11d
  cmpq 56(%rsp), %rsp
  je 1f
  orl $0x1000, %r11d              // RSP itself: what follows reads a wrong frame
1:
  .macro kept reg, value, bit
  movabsq $(CANARY + \value), %r10
  cmpq %r10, \reg
  je 2f
  orl $\bit, %r11d
2:
  .endm
  kept %rbx, 0x01B8B8B801, 0x1
  kept %rbp, 0x02B5B5B502, 0x2
  kept %rsi, 0x03B6B6B603, 0x4
  kept %rdi, 0x04B7B7B704, 0x8
  kept %r12, 0x0512121205, 0x10
  kept %r13, 0x0613131306, 0x20
  kept %r14, 0x0714141407, 0x40
  kept %r15, 0x0815151508, 0x80
  pushfq
  popq %r10
  testl $0x200, %r10d
  jz 3f
  orl $0x100, %r11d               // interrupts came back enabled
3:
  testl $0x400, %r10d
  jz 4f
  orl $0x200, %r11d               // direction flag left set
  cld
4:
  movq 48(%rsp), %r10
  movq %r11, (%r10)
  addq $72, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
