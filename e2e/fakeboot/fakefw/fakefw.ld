/* The fake hand-off's image starts at 1 MiB with the multiboot header. */
SECTIONS
{
  . = 0x100000;
  .multiboot : { *(.multiboot) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
