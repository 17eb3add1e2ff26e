/* Assembly helpers of the test guest kernel. Each carries its type and size: the service's symbol map takes only
   sized symbols, so these show up by name in stack dumps. */
    .text

/* void GuestPause(void): the spin-wait hint. */
    .globl GuestPause
    .type GuestPause, @function
GuestPause:
    pause
    ret
    .size GuestPause, . - GuestPause

/* uintptr_t GuestFramePointer(void): the caller's frame pointer. */
    .globl GuestFramePointer
    .type GuestFramePointer, @function
GuestFramePointer:
    mov %rbp, %rax
    ret
    .size GuestFramePointer, . - GuestFramePointer

    .section .note.GNU-stack, "", @progbits
