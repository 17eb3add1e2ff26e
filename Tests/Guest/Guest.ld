/* The test guest kernel is linked low, inside the service's guest range: _text starts guest memory, _end marks
   the end of the image (the loader requires both symbols and the entry qor_EntryPoint). */
ENTRY(qor_EntryPoint)
SECTIONS
{
    . = 0x10000000;
    _text = .;
    .text : { *(.text .text.*) }
    . = ALIGN(4096);
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    . = ALIGN(4096);
    _end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.dynamic) }
}
