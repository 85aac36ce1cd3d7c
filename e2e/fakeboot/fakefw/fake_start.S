// A stand-in for the loader's hand-off, started by QEMU's multiboot loader from a flat
// image (the header's address fields say where it goes). It enters the test kernel as
// the loader does: 32-bit protected mode, paging and interrupts off, EAX = the
// boot-arguments record. fakeboot.py writes both addresses into the hand-off words.
  .set MULTIBOOT_MAGIC, 0x1BADB002
  .set MULTIBOOT_ADDRESSES, 0x00010000

  .section .multiboot,"a",@progbits
  .p2align 2
multiboot_header:
  .long MULTIBOOT_MAGIC
  .long MULTIBOOT_ADDRESSES
  .long -(MULTIBOOT_MAGIC + MULTIBOOT_ADDRESSES)
  .long multiboot_header          // header address
  .long multiboot_header          // load address: the image starts with this header
  .long 0                         // load end: the whole file
  .long 0                         // no zero fill
  .long fake_start

  .globl FakeHandoff
  .p2align 3
FakeHandoff:
  .long 0                         // boot-arguments record
  .long 0                         // kernel entry, physical

  .text
  .code32
fake_start:
  cli
  movl FakeHandoff, %eax
  movl FakeHandoff + 4, %ecx
  jmp *%ecx

// A GetTime that returns as 32-bit code would leave the registers: the upper halves of
// RBX and RSI gone. The kernel must notice.
  .code64
  .globl FakeTruncatingGetTime
FakeTruncatingGetTime:
  movl %ebx, %ebx
  movl %esi, %esi
  xorl %eax, %eax
  ret
