/* The test user program is linked low, like guest user programs: every segment on pages of its own, so the
   guest kernel can give each its own protection. */
ENTRY(_start)
SECTIONS
{
    . = 0x00400000;
    .text : { *(.text .text.*) }
    . = ALIGN(4096);
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.dynamic) }
}
