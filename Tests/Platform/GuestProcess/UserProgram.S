/* A guest user program for the process-layer tests: each entry point below is started as a thread of its own and
   talks to its host through int 0x7e (call number in eax, arguments in ebx, ecx, edx, esi, edi, ebp, result in
   eax). 1 is exit (status in ebx), 4 is write (descriptor, buffer, length), 20 is getpid. */

        .set SYS_EXIT, 1
        .set SYS_WRITE, 4
        .set SYS_GETPID, 20

        .text
        .globl _start
_start:
        jmp user_exit

/* Stops at once, so the registers it was started with can be looked at; then stops twice more with the first
   word at its FS base in rax. */
        .globl user_registers
user_registers:
        int $0x7e
        mov %fs:0, %rax
        int $0x7e
        mov %fs:0, %rax
        int $0x7e
        jmp user_exit

/* write(1, message, length), then exit with the call's result as status. */
        .globl user_write
user_write:
        mov $SYS_WRITE, %eax
        mov $1, %ebx
        lea message(%rip), %rcx
        mov $message_end - message, %edx
        int $0x7e
        mov %eax, %ebx
        mov $SYS_EXIT, %eax
        int $0x7e
        ud2

/* rbx system calls in a row, then exit. */
        .globl user_call_loop
user_call_loop:
        mov %rbx, %r12
1:      mov $SYS_GETPID, %eax
        int $0x7e
        dec %r12
        jnz 1b
        jmp user_exit

/* int 0x7c with eax and ebx as started; then exit. */
        .globl user_internal
user_internal:
        int $0x7c
        jmp user_exit

        .globl user_read_unmapped
user_read_unmapped:
        mov 0x1000, %rax
        jmp user_exit

        .globl user_write_text
user_write_text:
        lea user_write_text(%rip), %rax
        movb $0, (%rax)
        jmp user_exit

        .globl user_ud2
user_ud2:
        ud2

        .globl user_divide
user_divide:
        mov $1, %eax
        xor %edx, %edx
        xor %ecx, %ecx
        div %ecx
        jmp user_exit

        .globl user_int3
user_int3:
        int3
        jmp user_exit

/* A host system call made directly (getppid): the stub's filter must stop it. */
        .globl user_host_syscall
user_host_syscall:
        mov $110, %eax
        syscall
        jmp user_exit

        .globl user_int80
user_int80:
        mov $SYS_GETPID, %eax
        int $0x80
        jmp user_exit

/* Loads xmm0 from the pattern, stops; after the host changed xmm1, stops again with its low quad word in rbx. */
        .globl user_fpu
user_fpu:
        movdqu pattern(%rip), %xmm0
        int $0x7e
        movq %xmm1, %rbx
        int $0x7e
        jmp user_exit

/* Runs until something stops it from outside. */
        .globl user_spin
user_spin:
        jmp user_spin

        .globl user_exit
user_exit:
        mov $SYS_EXIT, %eax
        xor %ebx, %ebx
        int $0x7e
        ud2

        .section .rodata
message:
        .ascii "hello from the guest\n"
message_end:
        .balign 16
pattern:
        .quad 0x0123456789abcdef, 0xfedcba9876543210

        .data
        .globl fs_area
        .balign 16
fs_area:
        .quad 0x5a5aa5a5f00dcafe
        .quad 0x1122334455667788
