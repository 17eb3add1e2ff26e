/*
 * A guest user thread's state as the guest kernel and the process layer exchange it at every exception: the
 * integer registers and the size of the floating-point context. Plain C and freestanding, for both sides: the host
 * call table's header passes it on to the guest kernel, and the stub in each guest process fills it from the
 * signal frame.
 */
#ifndef QOR_USER_REGISTERS_H
#define QOR_USER_REGISTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ten classic registers widened, in their classic order, then r8 to r15. */
typedef struct USER_REGISTERS {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, rip, rflags;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
} USER_REGISTERS;

/* A user thread's floating-point context is the FXSAVE image. */
#define USER_FPU_CONTEXT_SIZE 512

#ifdef __cplusplus
}
#endif

#endif /* QOR_USER_REGISTERS_H */
