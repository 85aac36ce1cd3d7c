/* The restore stub as one flat block at the page the image's header names (RESTORE_BASE,
   set on the link line): the expectations block at 0, the entry at 0x100, then code, data
   and the stack, all in the image so that the stub's pages hold everything it uses. */
ENTRY(_start)
SECTIONS
{
  . = RESTORE_BASE;
  .text : {
    KEEP(*(.restore.block))
    . = ALIGN(0x100);
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.bss .bss.*) *(COMMON)
  }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
