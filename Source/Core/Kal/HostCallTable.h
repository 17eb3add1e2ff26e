/*
 * The host call table: the only way the guest kernel reaches the host. Qor-Kal hands its address to the guest
 * kernel's entry point (int qor_EntryPoint(const HOST_CALL_TABLE*)); this header is the contract of both sides, so
 * it is plain C and freestanding (the test guest kernel includes it too).
 *
 * Layout: u32 size (528), u32 zero, then 65 pointers of 8 bytes in slot order. Every operation is an ordinary
 * function of the System V AMD64 calling convention: a u64 argument is one argument, pointers and handles are
 * 64 bits wide, guest user addresses, lengths and the thread-pointer value stay u32 (guest user memory lies below
 * 0x80000000). Guest-visible errors come back as Linux errno values (13 refused protection, 14 failed copy);
 * every other failure inside an operation stops the service.
 */
#ifndef QOR_HOST_CALL_TABLE_H
#define QOR_HOST_CALL_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "Platform/GuestProcess/UserRegisters.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles: records the service allocates and frees; the guest never looks inside them. */
typedef struct KERNEL_THREAD KERNEL_THREAD;
typedef struct DESCRIPTOR DESCRIPTOR;
typedef struct PROCESS PROCESS;
typedef struct USER_THREAD USER_THREAD;
typedef struct QOR_MESG QOR_MESG;

/* USER_REGISTERS and USER_FPU_CONTEXT_SIZE come from the process layer, which fills them at every exception. */

/* What a signal delivered to a guest user thread is about. */
typedef struct USER_FAULT_INFO {
    uint64_t address;
    uint32_t errorCode;
    uint32_t trapNumber;
    uint32_t signalNumber;
    uint32_t signalCode;
} USER_FAULT_INFO;

/* Kinds passed to a user thread's exception handler. */
#define USER_EXCEPTION_SYSTEM_CALL 1
#define USER_EXCEPTION_SIGNAL 2

/* ScheduleTimeout without a time limit; a state word of 64 ends the sleeping kernel thread. */
#define SCHEDULE_TIMEOUT_NONE (-1)
#define SCHEDULE_STATE_DEAD 64

#define GUEST_COMMAND_LINE_SIZE 512

typedef void (*HOST_CLOCK_HANDLER)(void);
typedef void (*HOST_MESSAGE_RECEIVER)(QOR_MESG* message);
typedef void (*KERNEL_THREAD_ENTRY)(void* argument);
typedef void (*USER_EXCEPTION_HANDLER)(int kind, USER_REGISTERS* registers, USER_FAULT_INFO* faultInfo);

enum HOST_CALL_SLOT {
    HOST_CALL_DEBUG_ERROR = 0,
    HOST_CALL_DEBUG_PRINT = 1,
    HOST_CALL_DEBUG_NOP = 2,
    HOST_CALL_DEBUG_DUMP_STACK = 3,
    HOST_CALL_GUEST_GET_MEMORY_BASE = 4,
    HOST_CALL_GUEST_GET_MEMORY_SIZE = 5,
    HOST_CALL_GUEST_GET_COMMAND_LINE = 6,
    HOST_CALL_GUEST_GET_TASK_SIZE = 7,
    HOST_CALL_GUEST_GET_RAM_DISK_BASE = 8,
    HOST_CALL_GUEST_GET_RAM_DISK_SIZE = 9,
    HOST_CALL_GUEST_SET_SYMBOL = 10,
    HOST_CALL_SHUTDOWN_SLEEP = 11,
    HOST_CALL_SHUTDOWN_WAKEUP = 12,
    HOST_CALL_CLOCK_READ = 13,
    HOST_CALL_CLOCK_READ_TIME_OF_DAY = 14,
    HOST_CALL_CLOCK_CREATE = 15,
    HOST_CALL_CLOCK_START = 16,
    HOST_CALL_CLOCK_STOP = 17,
    HOST_CALL_HOST_MESSAGE_START_RECEIVER = 18,
    HOST_CALL_HOST_MESSAGE_RELEASE = 19,
    HOST_CALL_HOST_MESSAGE_SEND = 20,
    HOST_CALL_KERNEL_THREAD_GET_SELF = 21,
    HOST_CALL_KERNEL_THREAD_GET_INFO = 22,
    HOST_CALL_KERNEL_THREAD_CREATE = 23,
    HOST_CALL_KERNEL_THREAD_SET_DETAILS = 24,
    HOST_CALL_KERNEL_THREAD_START = 25,
    HOST_CALL_KERNEL_THREAD_JOIN = 26,
    HOST_CALL_KERNEL_THREAD_CPU_ACQUIRE = 27,
    HOST_CALL_KERNEL_THREAD_CPU_RELEASE = 28,
    HOST_CALL_SCHEDULE_SET_STATE = 29,
    HOST_CALL_SCHEDULE_TIMEOUT = 30,
    HOST_CALL_SCHEDULE_WAKEUP = 31,
    HOST_CALL_INTERRUPT_ENABLE = 32,
    HOST_CALL_INTERRUPT_DISABLE = 33,
    HOST_CALL_INTERRUPT_IS_ENABLED = 34,
    HOST_CALL_DESCRIPTOR_CREATE = 35,
    HOST_CALL_DESCRIPTOR_DESTROY = 36,
    HOST_CALL_DESCRIPTOR_SET_LENGTH = 37,
    HOST_CALL_DESCRIPTOR_READ = 38,
    HOST_CALL_DESCRIPTOR_WRITE = 39,
    HOST_CALL_DESCRIPTOR_COPY = 40,
    HOST_CALL_DESCRIPTOR_MAP = 41,
    HOST_CALL_DESCRIPTOR_UNMAP = 42,
    HOST_CALL_FRAME_BUFFER_GET_WIDTH = 43,
    HOST_CALL_FRAME_BUFFER_GET_HEIGHT = 44,
    HOST_CALL_FRAME_BUFFER_GET_DEPTH = 45,
    HOST_CALL_FRAME_BUFFER_SETUP = 46,
    HOST_CALL_PROCESS_CREATE = 47,
    HOST_CALL_PROCESS_DESTROY = 48,
    HOST_CALL_PROCESS_GET_HOST_PID = 49,
    HOST_CALL_PROCESS_ALLOCATE = 50,
    HOST_CALL_PROCESS_DEALLOCATE = 51,
    HOST_CALL_PROCESS_PROTECT = 52,
    HOST_CALL_PROCESS_MAP = 53,
    HOST_CALL_PROCESS_REMAP = 54,
    HOST_CALL_PROCESS_COPY_IN = 55,
    HOST_CALL_PROCESS_COPY_OUT = 56,
    HOST_CALL_PROCESS_GET_SIGRETURN_TRAMPOLINE_VA = 57,
    HOST_CALL_PROCESS_GET_SIGRETURN_RT_TRAMPOLINE_VA = 58,
    HOST_CALL_USER_THREAD_CREATE = 59,
    HOST_CALL_USER_THREAD_DESTROY = 60,
    HOST_CALL_USER_THREAD_SET_DETAILS = 61,
    HOST_CALL_USER_THREAD_RUN_EXCEPTION_LOOP = 62,
    HOST_CALL_USER_THREAD_GET_FPU_CONTEXT = 63,
    HOST_CALL_USER_THREAD_SET_FPU_CONTEXT = 64,
    HOST_CALL_COUNT = 65
};

typedef struct HOST_CALL_TABLE {
    uint32_t Size; /* sizeof(HOST_CALL_TABLE): 528 */
    uint32_t Zero;

    /* Debug services. DebugError does not return: it logs "BUG: <file>:<line>" and stops the service. */
    void (*DebugError)(const char* file, int line);
    void (*DebugPrint)(const char* prefix, const char* text);
    void (*DebugNop)(void);
    void (*DebugDumpStack)(void);

    /* Guest memory, command line, RAM disk and symbols. */
    uint32_t (*GuestGetMemoryBase)(void);
    uint32_t (*GuestGetMemorySize)(void);
    char* (*GuestGetCommandLine)(void); /* GUEST_COMMAND_LINE_SIZE bytes, always terminated */
    uint32_t (*GuestGetTaskSize)(void);
    uint32_t (*GuestGetRamDiskBase)(void);
    uint32_t (*GuestGetRamDiskSize)(void);
    void (*GuestSetSymbol)(uint32_t address, uint32_t size, const char* module, const char* name);

    /* Shutdown: ShutdownSleep returns once the service is asked to stop (at once if it already was). */
    void (*ShutdownSleep)(void);
    void (*ShutdownWakeup)(void);

    /* Clock: nanoseconds, and a 10 ms interrupt delivered between ClockStart and ClockStop. */
    uint64_t (*ClockRead)(void);
    uint64_t (*ClockReadTimeOfDay)(void);
    void (*ClockCreate)(HOST_CLOCK_HANDLER handler, void* stackBase, uint32_t stackSize, int* stateWord);
    void (*ClockStart)(void);
    void (*ClockStop)(void);

    /* Host message bus. */
    void (*HostMessageStartReceiver)(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize,
                                     int* stateWord);
    void (*HostMessageRelease)(QOR_MESG* message);
    void (*HostMessageSend)(QOR_MESG* message);

    /* Kernel threads on guest-provided stacks, the CPU lock, scheduling and interrupts. */
    KERNEL_THREAD* (*KernelThreadGetSelf)(void);
    uintptr_t (*KernelThreadGetInfo)(KERNEL_THREAD* thread); /* the stack base */
    KERNEL_THREAD* (*KernelThreadCreate)(void* stackBase, uint32_t stackSize, KERNEL_THREAD_ENTRY entry,
                                         void* argument, int* stateWord, int interruptsEnabled);
    void (*KernelThreadSetDetails)(KERNEL_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                                   const char* name);
    void (*KernelThreadStart)(KERNEL_THREAD* thread);
    void (*KernelThreadJoin)(KERNEL_THREAD* thread);
    void (*KernelThreadCpuAcquire)(KERNEL_THREAD* thread);
    void (*KernelThreadCpuRelease)(KERNEL_THREAD* thread);
    void (*ScheduleSetState)(int state);
    int (*ScheduleTimeout)(int milliseconds);
    int (*ScheduleWakeup)(KERNEL_THREAD* thread, int stateMask);
    void (*InterruptEnable)(void);
    void (*InterruptDisable)(void);
    int (*InterruptIsEnabled)(void);

    /* Descriptors (named, growable memory) and the frame buffer. */
    DESCRIPTOR* (*DescriptorCreate)(uint64_t length, const char* name);
    void (*DescriptorDestroy)(DESCRIPTOR* descriptor);
    void (*DescriptorSetLength)(DESCRIPTOR* descriptor, uint64_t length);
    void (*DescriptorRead)(DESCRIPTOR* descriptor, uint64_t offset, void* buffer, uint64_t length);
    void (*DescriptorWrite)(DESCRIPTOR* descriptor, uint64_t offset, const void* buffer, uint64_t length);
    void (*DescriptorCopy)(DESCRIPTOR* target, uint64_t targetOffset, DESCRIPTOR* source, uint64_t sourceOffset,
                           uint64_t length);
    void* (*DescriptorMap)(DESCRIPTOR* descriptor, uint64_t offset, uint64_t length);
    void (*DescriptorUnmap)(void* address, uint64_t length);
    uint32_t (*FrameBufferGetWidth)(void);
    uint32_t (*FrameBufferGetHeight)(void);
    uint32_t (*FrameBufferGetDepth)(void);
    void (*FrameBufferSetup)(DESCRIPTOR* descriptor);

    /* Guest user processes. */
    PROCESS* (*ProcessCreate)(void);
    void (*ProcessDestroy)(PROCESS* process);
    int32_t (*ProcessGetHostPid)(PROCESS* process);
    int (*ProcessAllocate)(PROCESS* process, uint32_t address, uint32_t length, int writable);
    int (*ProcessDeallocate)(PROCESS* process, uint32_t address, uint32_t length);
    int (*ProcessProtect)(PROCESS* process, uint32_t address, uint32_t length, int writable);
    int (*ProcessMap)(PROCESS* process, uint32_t address, DESCRIPTOR* descriptor, uint32_t length,
                      uint64_t descriptorOffset, int copy, int writable);
    int (*ProcessRemap)(PROCESS* process, uint32_t address, uint32_t length, PROCESS* source, uint32_t sourceAddress,
                        int copy, int writable);
    int (*ProcessCopyIn)(PROCESS* process, uint32_t guestAddress, void* buffer, uint32_t length);
    int (*ProcessCopyOut)(PROCESS* process, uint32_t guestAddress, const void* buffer, uint32_t length);
    uint32_t (*ProcessGetSigreturnTrampolineVa)(PROCESS* process);
    uint32_t (*ProcessGetSigreturnRtTrampolineVa)(PROCESS* process);

    /* Guest user threads; UserThreadRunExceptionLoop does not return. */
    USER_THREAD* (*UserThreadCreate)(PROCESS* process, USER_REGISTERS* registers, uint32_t threadPointer);
    void (*UserThreadDestroy)(USER_THREAD* thread);
    void (*UserThreadSetDetails)(USER_THREAD* thread, uint32_t guestPid, const char* comm, uint32_t threadId,
                                 const char* name);
    void (*UserThreadRunExceptionLoop)(USER_THREAD* thread, USER_EXCEPTION_HANDLER handler);
    int (*UserThreadGetFpuContext)(USER_THREAD* thread, void* buffer);
    int (*UserThreadSetFpuContext)(USER_THREAD* thread, const void* buffer);
} HOST_CALL_TABLE;

#define HOST_CALL_SLOT_OFFSET(slot) (8 + 8 * (slot))

#ifdef __cplusplus
#define QOR_HOST_CALL_ASSERT(condition, text) static_assert(condition, text)
#else
#define QOR_HOST_CALL_ASSERT(condition, text) _Static_assert(condition, text)
#endif
QOR_HOST_CALL_ASSERT(sizeof(HOST_CALL_TABLE) == 528, "the table is a size word, a zero word and 65 pointers");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, DebugError) == HOST_CALL_SLOT_OFFSET(HOST_CALL_DEBUG_ERROR), "slot 0");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, ShutdownSleep) == HOST_CALL_SLOT_OFFSET(HOST_CALL_SHUTDOWN_SLEEP),
                     "slot 11");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, KernelThreadGetSelf) ==
                         HOST_CALL_SLOT_OFFSET(HOST_CALL_KERNEL_THREAD_GET_SELF),
                     "slot 21");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, DescriptorCreate) ==
                         HOST_CALL_SLOT_OFFSET(HOST_CALL_DESCRIPTOR_CREATE),
                     "slot 35");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, ProcessCreate) == HOST_CALL_SLOT_OFFSET(HOST_CALL_PROCESS_CREATE),
                     "slot 47");
QOR_HOST_CALL_ASSERT(offsetof(HOST_CALL_TABLE, UserThreadSetFpuContext) ==
                         HOST_CALL_SLOT_OFFSET(HOST_CALL_USER_THREAD_SET_FPU_CONTEXT),
                     "slot 64");
QOR_HOST_CALL_ASSERT(sizeof(USER_REGISTERS) == 18 * 8, "18 registers");
QOR_HOST_CALL_ASSERT(sizeof(USER_FAULT_INFO) == 24, "fault address and four words");

#ifdef __cplusplus
}
#endif

#endif /* QOR_HOST_CALL_TABLE_H */
