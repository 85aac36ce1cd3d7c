// The kernel's entry. The loader jumps here in 32-bit protected mode: paging off,
// interrupts off, flat segments, EAX = the physical address of the boot-arguments record.
// This code runs at its physical address (its virtual address AND 0x3FFFFFFF), so every
// address is taken relative to entry_base, where it finds itself running. It maps the low
// 4 GiB at 0 and again in the kernel window at 0xFFFFFF8000000000 with 2 MiB pages, loads
// a GDT with the selectors the loader's runtime thunk expects (0x08 64-bit code, 0x10 data,
// 0x50 32-bit code), enters long mode and continues in the window, at the addresses the
// kernel was linked (and slid) for.

#include "e2e/qemu_debug_ports.h"

  .set DEBUG_CONSOLE, QEMU_DEBUG_CONSOLE_PORT
  .set EXIT_PORT, QEMU_DEBUG_EXIT_PORT
  .set SELECTOR_CODE64, 0x08
  .set SELECTOR_DATA, 0x10
  .set PAGE_PRESENT_WRITABLE, 0x3
  .set PAGE_LARGE, 0x80
  .set CR0_PE, 0x1
  .set CR0_PG, 0x80000000
  .set CR4_PAE, 0x20
  .set MSR_EFER, 0xC0000080
  .set EFER_LME, 0x100
  .set TABLE_PAGES, 6             // PML4, one directory-pointer table, four directories
  .set STACK_SIZE, 0x10000

  .section .text.entry,"ax",@progbits
  .code32
  .globl _start
_start:
  cli
  cld
  movl %eax, %edi                 // the boot-arguments record, kept in EDI throughout
  call entry_base
entry_base:
  popl %ebp
  leal (boot_stack_top - entry_base)(%ebp), %esp

  // First sign of life, before anything can go wrong in the switch to long mode.
  leal (entered_text - entry_base)(%ebp), %esi
  call print32
  movl %edi, %eax
  call hex32
  leal (eip_text - entry_base)(%ebp), %esi
  call print32
  leal (_start - entry_base)(%ebp), %eax
  call hex32
  movb $'\n', %al
  call putchar32

  movl $0x80000000, %eax
  cpuid
  cmpl $0x80000001, %eax
  jb no_long_mode
  movl $0x80000001, %eax
  cpuid
  btl $29, %edx
  jnc no_long_mode

  // Paging must be off while the tables are replaced.
  movl %cr0, %eax
  andl $~CR0_PG, %eax
  movl %eax, %cr0

  leal (page_tables - entry_base)(%ebp), %ebx
  pushl %edi
  movl %ebx, %edi
  xorl %eax, %eax
  movl $(TABLE_PAGES * 4096 / 4), %ecx
  rep stosl
  popl %edi
  // 2048 entries of 2 MiB over the four directories: physical 0 to 4 GiB.
  leal 0x2000(%ebx), %edx
  xorl %ecx, %ecx
fill_directories:
  movl %ecx, %eax
  shll $21, %eax
  orl $(PAGE_LARGE | PAGE_PRESENT_WRITABLE), %eax
  movl %eax, (%edx,%ecx,8)
  incl %ecx
  cmpl $2048, %ecx
  jb fill_directories
  leal (0x2000 + PAGE_PRESENT_WRITABLE)(%ebx), %eax
  movl %eax, 0x1000(%ebx)
  addl $0x1000, %eax
  movl %eax, 0x1008(%ebx)
  addl $0x1000, %eax
  movl %eax, 0x1010(%ebx)
  addl $0x1000, %eax
  movl %eax, 0x1018(%ebx)
  // One directory-pointer table serves both places: entry 0 (identity) and entry 511
  // (the kernel window). The thunk copies entry 511 into its own table for the firmware.
  leal (0x1000 + PAGE_PRESENT_WRITABLE)(%ebx), %eax
  movl %eax, (%ebx)
  movl %eax, (511 * 8)(%ebx)
  movl %ebx, (_IdlePML4 - entry_base)(%ebp)
  movl $0, (_IdlePML4 + 4 - entry_base)(%ebp)

  leal (gdt - entry_base)(%ebp), %eax
  movl %eax, (gdt_pointer + 2 - entry_base)(%ebp)
  movl $0, (gdt_pointer + 6 - entry_base)(%ebp)
  lgdt (gdt_pointer - entry_base)(%ebp)
  movw $SELECTOR_DATA, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs

  movl %cr4, %eax
  orl $CR4_PAE, %eax
  movl %eax, %cr4
  movl %ebx, %cr3
  movl $MSR_EFER, %ecx
  rdmsr
  orl $EFER_LME, %eax
  wrmsr
  movl %cr0, %eax
  orl $(CR0_PG | CR0_PE), %eax
  movl %eax, %cr0
  pushl $SELECTOR_CODE64
  leal (long_mode - entry_base)(%ebp), %eax
  pushl %eax
  lret

no_long_mode:
  leal (no_long_mode_text - entry_base)(%ebp), %esi
  call print32
  movl $1, %eax
  movw $EXIT_PORT, %dx
  outl %eax, %dx
halt32:
  hlt
  jmp halt32

// ESI: NUL-terminated text at its physical address.
print32:
  lodsb
  testb %al, %al
  jz 1f
  call putchar32
  jmp print32
1:
  ret

putchar32:
  movw $DEBUG_CONSOLE, %dx
  outb %al, %dx
  ret

// EAX as "0x" and eight hexadecimal digits.
hex32:
  movl %eax, %ebx
  movb $'0', %al
  call putchar32
  movb $'x', %al
  call putchar32
  movl $8, %ecx
1:
  roll $4, %ebx
  movl %ebx, %eax
  andl $0xF, %eax
  cmpb $10, %al
  jb 2f
  addb $('A' - '0' - 10), %al
2:
  addb $'0', %al
  call putchar32
  loop 1b
  ret

  .code64
long_mode:
  // Still at the physical address; the kernel's virtual address is the same one in the
  // window, whatever slide the loader chose.
  movabsq $0xFFFFFF8000000000, %rax
  leaq in_window(%rip), %rdx
  orq %rax, %rdx
  jmpq *%rdx
in_window:
  leaq boot_stack_top(%rip), %rsp
  leaq gdt(%rip), %rax
  movq %rax, (gdt_pointer + 2)(%rip)
  lgdt gdt_pointer(%rip)
  pushq $SELECTOR_CODE64
  leaq 1f(%rip), %rax
  pushq %rax
  lretq
1:
  movl $SELECTOR_DATA, %eax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  xorl %eax, %eax
  movw %ax, %fs
  movw %ax, %gs
  movl %edi, %edi
  xorl %ebp, %ebp
  call KernelMain
halt64:
  cli
  hlt
  jmp halt64

  .section .rodata.entry,"a",@progbits
entered_text:
  .asciz "KERNEL: entered eax="
eip_text:
  .asciz " eip="
no_long_mode_text:
  .asciz "KERNEL: FAIL the processor has no long mode\n"

  .data
  .p2align 3
  // Where the kernel keeps its top-level page table: the loader hands this symbol's
  // address to the runtime thunk, which reads the table through it.
  .globl _IdlePML4
_IdlePML4:
  .quad 0
  .p2align 3
gdt:
  .quad 0
  .quad 0x00AF9A000000FFFF        // 0x08: 64-bit code
  .quad 0x00CF92000000FFFF        // 0x10: flat data
  .quad 0, 0, 0, 0, 0, 0, 0       // 0x18 to 0x48: unused
  .quad 0x00CF9A000000FFFF        // 0x50: flat 32-bit code, for the thunk's firmware calls
gdt_end:
  .p2align 3
  .word 0, 0, 0
gdt_pointer:
  .word gdt_end - gdt - 1
  .quad 0

  .bss
  .p2align 12
page_tables:
  .zero TABLE_PAGES * 4096
  .p2align 4
boot_stack:
  .zero STACK_SIZE
boot_stack_top:
