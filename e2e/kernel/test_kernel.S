// The scenarios' test kernel, first version. The loader enters it in 32-bit protected mode
// with interrupts off and EAX holding the boot-arguments record's physical address, so this
// is 32-bit code inside a 64-bit image. It says which image it is and where the record is on
// the debug console, then ends QEMU through isa-debug-exit (and halts if that is missing).
// Nothing here may depend on where it was placed: the image may be slid, and it runs at its
// physical address, so data is reached relative to the current instruction.
//
// IMAGE_CACHE builds the image the kernel caches hold, so a scenario can tell the two apart.

#define DEBUG_CONSOLE_PORT 0x402
#define DEBUG_EXIT_PORT 0xf4
#define DEBUG_EXIT_VALUE 0x10  // QEMU exits with 0x21

  .text
  .code32
  .globl _start
_start:
  cli
  movl %eax, %esi  // the boot-arguments record
  call here
here:
  popl %ebx
  leal (banner - here)(%ebx), %edi
  call print
  movl %esi, %ebp
  call print_hex
  leal (line_end - here)(%ebx), %edi
  call print

  movw $DEBUG_EXIT_PORT, %dx
  movb $DEBUG_EXIT_VALUE, %al
  outb %al, %dx
stop:
  hlt
  jmp stop

// The NUL-terminated text at EDI.
print:
  movw $DEBUG_CONSOLE_PORT, %dx
1:
  movb (%edi), %al
  testb %al, %al
  jz 2f
  outb %al, %dx
  incl %edi
  jmp 1b
2:
  ret

// EBP as eight lowercase hexadecimal digits.
print_hex:
  movw $DEBUG_CONSOLE_PORT, %dx
  movl $8, %ecx
1:
  roll $4, %ebp
  movl %ebp, %eax
  andl $0xf, %eax
  movb (digits - here)(%ebx,%eax,1), %al
  outb %al, %dx
  loop 1b
  ret

banner:
#ifdef IMAGE_CACHE
  .ascii "TESTKERNEL: entered, image cache"
#else
  .ascii "TESTKERNEL: entered, image kernel"
#endif
  .asciz ", boot arguments at 0x"
line_end:
  .asciz "\n"
digits:
  .ascii "0123456789abcdef"
