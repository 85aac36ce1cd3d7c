/* The test kernel's layout in the kernel window. The page at 0xFFFFFF8000200000 stays
   free for the Mach-O header, which machotool puts just below the first section. The
   tables of a position-independent link come last: machotool reads the relocations from
   them but leaves them out of the image. */
ENTRY(_start)
SECTIONS
{
  . = 0xFFFFFF8000201000;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(4096);
  .data : { *(.data .data.*) *(.data.rel.ro .data.rel.ro.*) *(.got .got.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .rela.dyn : { *(.rela.dyn .rela.*) }
  .dynamic : { *(.dynamic) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
