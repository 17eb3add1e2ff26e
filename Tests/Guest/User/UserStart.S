/* The test user program's start and the pieces that must be exact instructions: the system-call gate, register
   and FPU checks around a call, thread creation, the thread pointer, and the faults. */
#include "Tests/Guest/UserAbi.h"

        .text

/* The guest kernel starts the program with argc at the stack pointer, argv above it. */
        .globl _start
        .type _start, @function
_start:
        xor %ebp, %ebp
        mov (%rsp), %rdi
        lea 8(%rsp), %rsi
        and $-16, %rsp
        call main
        mov %eax, %ebx
        mov $USER_SYS_EXIT, %eax
        int $0x7e
        ud2
        .size _start, . - _start

/* long user_syscall(long number, long a1, long a2, long a3, long a4, long a5): rbp is left alone, so the
   kernel sees the caller's frame pointer. */
        .globl user_syscall
        .type user_syscall, @function
user_syscall:
        push %rbx
        mov %rdi, %rax
        mov %rsi, %rbx
        mov %rcx, %r10
        mov %rdx, %rcx
        mov %r10, %rdx
        mov %r8, %rsi
        mov %r9, %rdi
        int $0x7e
        pop %rbx
        ret
        .size user_syscall, . - user_syscall

/* long user_check_registers(void): every register the call can carry holds its pattern; after the call they
   must still hold it and rax must say the kernel saw them. 0, or the index of the first register that changed
   (0x100 when rax is wrong). */
        .macro LOAD_PATTERN reg, index
        movabs $USER_REGISTER_PATTERN(\index), \reg
        .endm
        .macro CHECK_PATTERN reg, index
        cmp (user_patterns + 8 * \index)(%rip), \reg
        mov $\index, %eax
        jne 9f
        .endm
        .globl user_check_registers
        .type user_check_registers, @function
user_check_registers:
        push %rbp
        mov %rsp, %rbp
        push %rbx
        push %r12
        push %r13
        push %r14
        push %r15
        push %rbp
        LOAD_PATTERN %rbx, 1
        LOAD_PATTERN %rcx, 2
        LOAD_PATTERN %rdx, 3
        LOAD_PATTERN %rsi, 4
        LOAD_PATTERN %rdi, 5
        LOAD_PATTERN %rbp, 6
        LOAD_PATTERN %r8, 10
        LOAD_PATTERN %r9, 11
        LOAD_PATTERN %r10, 12
        LOAD_PATTERN %r11, 13
        LOAD_PATTERN %r12, 14
        LOAD_PATTERN %r13, 15
        LOAD_PATTERN %r14, 16
        LOAD_PATTERN %r15, 17
        mov $USER_SYS_CHECK_REGISTERS, %eax
        int $0x7e
        cmp $USER_REGISTERS_OK, %rax
        mov $0x100, %eax
        jne 9f
        CHECK_PATTERN %rbx, 1
        CHECK_PATTERN %rcx, 2
        CHECK_PATTERN %rdx, 3
        CHECK_PATTERN %rsi, 4
        CHECK_PATTERN %rdi, 5
        CHECK_PATTERN %rbp, 6
        CHECK_PATTERN %r8, 10
        CHECK_PATTERN %r9, 11
        CHECK_PATTERN %r10, 12
        CHECK_PATTERN %r11, 13
        CHECK_PATTERN %r12, 14
        CHECK_PATTERN %r13, 15
        CHECK_PATTERN %r14, 16
        CHECK_PATTERN %r15, 17
        xor %eax, %eax
9:      pop %rbp
        pop %r15
        pop %r14
        pop %r13
        pop %r12
        pop %rbx
        pop %rbp
        ret
        .size user_check_registers, . - user_check_registers

/* long user_check_fpu(void): xmm0, xmm1 and MXCSR hold their values at the call; afterwards xmm1 holds the
   kernel's new value and the rest is unchanged. 0, else 1 (the kernel's check failed), 2 (xmm1), 3 (xmm0),
   4 (MXCSR). */
        .globl user_check_fpu
        .type user_check_fpu, @function
user_check_fpu:
        push %rbp
        mov %rsp, %rbp
        push %rbx
        sub $40, %rsp
        stmxcsr 32(%rsp)
        movl $USER_FPU_MXCSR, 36(%rsp)
        ldmxcsr 36(%rsp)
        movdqu user_xmm0(%rip), %xmm0
        movdqu user_xmm1(%rip), %xmm1
        mov $USER_SYS_CHECK_FPU, %eax
        int $0x7e
        mov %rax, %rbx
        mov $1, %eax
        test %rbx, %rbx
        jnz 9f
        movdqu %xmm1, (%rsp)
        movdqu %xmm0, 16(%rsp)
        stmxcsr 36(%rsp)
        mov $2, %eax
        movabs $USER_FPU_XMM1_NEW_LOW, %rbx
        cmp %rbx, (%rsp)
        jne 9f
        movabs $USER_FPU_XMM1_NEW_HIGH, %rbx
        cmp %rbx, 8(%rsp)
        jne 9f
        mov $3, %eax
        movabs $USER_FPU_XMM0_LOW, %rbx
        cmp %rbx, 16(%rsp)
        jne 9f
        movabs $USER_FPU_XMM0_HIGH, %rbx
        cmp %rbx, 24(%rsp)
        jne 9f
        mov $4, %eax
        cmpl $USER_FPU_MXCSR, 36(%rsp)
        jne 9f
        xor %eax, %eax
9:      ldmxcsr 32(%rsp)
        add $40, %rsp
        pop %rbx
        pop %rbp
        ret
        .size user_check_fpu, . - user_check_fpu

/* void user_set_xmm5(const uint64_t value[2]), user_get_xmm5(uint64_t value[2]), user_clobber_xmm5(void) */
        .globl user_set_xmm5
        .type user_set_xmm5, @function
user_set_xmm5:
        movdqu (%rdi), %xmm5
        ret
        .size user_set_xmm5, . - user_set_xmm5
        .globl user_get_xmm5
        .type user_get_xmm5, @function
user_get_xmm5:
        movdqu %xmm5, (%rdi)
        ret
        .size user_get_xmm5, . - user_get_xmm5
        .globl user_clobber_xmm5
        .type user_clobber_xmm5, @function
user_clobber_xmm5:
        pcmpeqd %xmm5, %xmm5
        ret
        .size user_clobber_xmm5, . - user_clobber_xmm5

/* long user_clone(void* stackTop, int (*function)(void)): the new thread runs function on the new stack and
   exits with its result; the caller gets the new thread's id. */
        .globl user_clone
        .type user_clone, @function
user_clone:
        push %rbx
        sub $16, %rdi
        mov %rsi, (%rdi)
        mov %rdi, %rcx
        xor %ebx, %ebx
        mov $USER_SYS_CLONE, %eax
        int $0x7e
        test %rax, %rax
        jnz 1f
        xor %ebp, %ebp
        mov (%rsp), %rax
        and $-16, %rsp
        call *%rax
        mov %eax, %ebx
        mov $USER_SYS_EXIT, %eax
        int $0x7e
        ud2
1:      pop %rbx
        ret
        .size user_clone, . - user_clone

/* long user_internal(long command, long value): int 0x7c with eax = command, ebx = value. */
        .globl user_internal
        .type user_internal, @function
user_internal:
        push %rbx
        mov %rdi, %rax
        mov %rsi, %rbx
        int $0x7c
        pop %rbx
        ret
        .size user_internal, . - user_internal

/* uint64_t user_fs_word(void): the first word at the FS base. */
        .globl user_fs_word
        .type user_fs_word, @function
user_fs_word:
        mov %fs:0, %rax
        ret
        .size user_fs_word, . - user_fs_word

/* void user_spin(void): runs until something stops it from outside. */
        .globl user_spin
        .type user_spin, @function
user_spin:
        pause
        jmp user_spin
        .size user_spin, . - user_spin

/* The faults; none of them returns. */
        .globl user_fault_read
        .type user_fault_read, @function
user_fault_read:
        mov 0x1000, %rax
        ud2
        .size user_fault_read, . - user_fault_read

/* Reads unmapped memory too, but returns when a signal handler moved it on to user_read_returned. */
        .globl user_read_and_return
        .type user_read_and_return, @function
user_read_and_return:
        mov 0x1000, %rax
        .globl user_read_returned
user_read_returned:
        ret
        .size user_read_and_return, . - user_read_and_return

        .globl user_fault_write
        .type user_fault_write, @function
user_fault_write:
        lea user_fault_write(%rip), %rax
        movb $0, (%rax)
        ud2
        .size user_fault_write, . - user_fault_write

        .globl user_fault_ud2
        .type user_fault_ud2, @function
user_fault_ud2:
        ud2
        .size user_fault_ud2, . - user_fault_ud2

        .globl user_fault_divide
        .type user_fault_divide, @function
user_fault_divide:
        mov $1, %eax
        xor %edx, %edx
        xor %ecx, %ecx
        div %ecx
        ud2
        .size user_fault_divide, . - user_fault_divide

        .globl user_fault_int3
        .type user_fault_int3, @function
user_fault_int3:
        int3
        ud2
        .size user_fault_int3, . - user_fault_int3

/* A host system call made directly (getpid): the stub's filter stops it. */
        .globl user_fault_host_syscall
        .type user_fault_host_syscall, @function
user_fault_host_syscall:
        mov $39, %eax
        syscall
        ud2
        .size user_fault_host_syscall, . - user_fault_host_syscall

/* The host's exit_group made directly: it would end the host process without the guest kernel knowing. */
        .globl user_fault_host_exit
        .type user_fault_host_exit, @function
user_fault_host_exit:
        mov $231, %eax
        xor %edi, %edi
        syscall
        ud2
        .size user_fault_host_exit, . - user_fault_host_exit

        .globl user_fault_int80
        .type user_fault_int80, @function
user_fault_int80:
        mov $USER_SYS_GETPID, %eax
        int $0x80
        ud2
        .size user_fault_int80, . - user_fault_int80

        .section .rodata
        .balign 16
user_patterns:
        .irp index, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17
        .quad USER_REGISTER_PATTERN(\index)
        .endr
user_xmm0:
        .quad USER_FPU_XMM0_LOW, USER_FPU_XMM0_HIGH
user_xmm1:
        .quad USER_FPU_XMM1_LOW, USER_FPU_XMM1_HIGH

        .section .note.GNU-stack, "", @progbits
