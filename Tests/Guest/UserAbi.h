/* The system calls that the test guest kernel offers its user programs (int 0x7e: number in eax, arguments in
   ebx, ecx, edx, esi, edi, ebp, result in eax, a negative errno value on failure). The numbers are the classic
   i386 ones; the kernel's own test calls lie just below the first number the service keeps no statistics for.
   Plain C and assembler both include this file: the constants carry no suffixes. */
#ifndef QOR_TEST_USER_ABI_H
#define QOR_TEST_USER_ABI_H

#define USER_SYS_EXIT 1             /* status: ends the calling thread; the last one ends the process */
#define USER_SYS_FORK 2             /* the child gets 0 */
#define USER_SYS_WRITE 4            /* descriptor, buffer, length: 1 and 2 go to the guest console */
#define USER_SYS_WAITPID 7          /* pid, status pointer: waits for a child to end */
#define USER_SYS_GETPID 20
#define USER_SYS_KILL 37            /* pid, signal: only the calling process */
#define USER_SYS_SIGRETURN 119
#define USER_SYS_CLONE 120          /* flags (unused), stack: a new thread of the process that gets 0 */
#define USER_SYS_RT_SIGRETURN 173
#define USER_SYS_SIGACTION 174      /* signal, handler, flags (USER_SA_SIGINFO: three arguments, rt trampoline) */
#define USER_SYS_SET_THREAD_AREA 243
#define USER_SYS_CHECK_REGISTERS 320 /* every register holds USER_REGISTER_PATTERN(its index) */
#define USER_SYS_CHECK_FPU 321      /* xmm0, xmm1 and MXCSR as below; the kernel changes xmm1 */
#define USER_SYS_MAP_SHARED 322     /* address, length: fresh memory that a fork shares instead of copying */
#define USER_SYS_BENCH_MARK 323     /* the first call starts the timing of the calls in between, the second ends it */
#define USER_SYS_HANDLER_CALLS 324  /* how often the kernel's handler ran for this thread, this call included */

#define USER_SA_SIGINFO 4
/* A USER_SA_SIGINFO handler's third argument points at the interrupted registers (USER_REGISTERS after one word):
   the saved rip is word 9, and the thread resumes where it says. */
#define USER_SIGNAL_FRAME_RIP_WORD 9
#define USER_SIGNAL_COUNT 65

/* USER_SYS_CHECK_REGISTERS: register index (USER_REGISTERS order) n holds this value; the call returns
   USER_REGISTERS_OK and changes nothing else. */
#define USER_REGISTER_PATTERN(n) (0x0101010101010101 * (n) + 0x1000000000000000)
#define USER_REGISTERS_OK 0x600dca11

/* USER_SYS_CHECK_FPU: the kernel reads these from the FPU context, then stores USER_FPU_XMM1_NEW in xmm1. */
#define USER_FPU_XMM0_LOW 0x0123456789abcdef
#define USER_FPU_XMM0_HIGH 0xfedcba9876543210
#define USER_FPU_XMM1_LOW 0x1111222233334444
#define USER_FPU_XMM1_HIGH 0x5555666677778888
#define USER_FPU_XMM1_NEW_LOW 0x99990000aaaa1111
#define USER_FPU_XMM1_NEW_HIGH 0xbbbb2222cccc3333
#define USER_FPU_MXCSR 0x7f80 /* every exception masked, rounding toward zero */

#endif
