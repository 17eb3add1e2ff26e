/* The test user program, carried in the kernel image: the process manager loads it into guest processes. */
    .section .rodata
    .globl UserProgramImage
    .globl UserProgramImageEnd
    .balign 16
UserProgramImage:
    .incbin QOR_TEST_USER_PROGRAM
UserProgramImageEnd:

    .section .note.GNU-stack, "", @progbits
