/* Entered by the loader with interrupts off and EAX = the page number of the image's
   header copy. The loader's stack belonged to boot services, so the stub takes its own. */
  .section .text.entry, "ax"
  .code32
  .globl _start
_start:
  pushfl
  popl %ecx
  movl $stack_top, %esp
  pushl %ecx          /* the flags at entry */
  pushl %eax          /* the header copy's page */
  call RestoreMain
1:
  cli
  hlt
  jmp 1b

  .section .bss.stack, "aw", @nobits
  .balign 16
  .space 16384
stack_top:
