// One 16-byte stub per processor exception (vectors 0 to 31). Each leaves the same frame
// for ExceptionReport: vector, error code (0 where the processor pushes none), then what
// the processor pushed. A fault means the kernel is lost, so nothing returns.
  .text
  .code64
  .p2align 4
  .globl ExceptionStubs
ExceptionStubs:
  .set vector, 0
  .rept 32
  .p2align 4
  .if (vector == 8) || ((vector >= 10) && (vector <= 14)) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
  pushq $vector
  .else
  pushq $0
  pushq $vector
  .endif
  jmp exception_common
  .set vector, vector + 1
  .endr

exception_common:
  movq %rsp, %rdi
  andq $-16, %rsp
  call ExceptionReport
1:
  cli
  hlt
  jmp 1b
