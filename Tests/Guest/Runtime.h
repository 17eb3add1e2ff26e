/* The test guest kernel's small runtime: it runs inside Qor-Kal on host threads and reaches the host only through
   the host call table. Printing goes through DebugPrint (prefix "guest"); a failed check stops the service through
   DebugError, so every test sees it as a fatal "BUG: file:line" line. */
#ifndef QOR_TEST_GUEST_RUNTIME_H
#define QOR_TEST_GUEST_RUNTIME_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "Core/Kal/HostCallTable.h"
#include "Tests/Guest/Freestanding.h"

extern const HOST_CALL_TABLE* Host;

void GuestPause(void);
uintptr_t GuestFramePointer(void);


/* printf-like: %d %i %u %x %p %s %c %%, with a field width, '0' padding and the l, ll and z sizes. */
void GuestFormat(char* buffer, size_t size, const char* format, va_list args);
void GuestPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define GUEST_CHECK(condition)                                  \
    do {                                                        \
        if (!(condition)) {                                     \
            GuestPrint("Check failed: %s", #condition);         \
            Host->DebugError(__FILE__, __LINE__);               \
        }                                                       \
    } while (0)

/* The value of "name=value" on the kernel command line, copied into value; 0 when the option is absent. */
int GuestOption(const char* name, char* value, size_t size);

/* Page-aligned memory from the guest range between the image's end and the RAM disk. Never freed. */
void* GuestAllocate(uint32_t bytes);

/* A kernel thread on a stack of its own. The stack is generous: glibc keeps its thread data at its top, and a
   ThreadSanitizer build of the service keeps almost a megabyte there. */
#define GUEST_THREAD_STACK_SIZE (2 * 1024 * 1024)
typedef struct GUEST_THREAD {
    KERNEL_THREAD* handle;
    void* stack;
    int state; /* the task-state word that ScheduleTimeout and ScheduleWakeup act on */
} GUEST_THREAD;

void GuestThreadCreate(GUEST_THREAD* thread, KERNEL_THREAD_ENTRY entry, void* argument, int interruptsEnabled);
void GuestThreadStart(GUEST_THREAD* thread, KERNEL_THREAD_ENTRY entry, void* argument, int interruptsEnabled);
void GuestThreadJoin(GUEST_THREAD* thread);
/* Sleeps the calling kernel thread for about milliseconds. */
void GuestSleep(int milliseconds);

/* A scenario the command line can choose with qor.scenario=NAME; the default is "boot". */
typedef struct GUEST_SCENARIO {
    const char* name;
    int (*run)(void);
} GUEST_SCENARIO;

int BootScenario(void);
extern const GUEST_SCENARIO FaultScenarios[];
extern const GUEST_SCENARIO BusScenarios[];
extern const GUEST_SCENARIO CrashScenarios[];
extern const GUEST_SCENARIO BlockScenarios[];
extern const GUEST_SCENARIO ProcessScenarios[];

/* Runs the test user programs that qor.programs names, each until its processes have ended. */
void GuestRunUserPrograms(void);

/* Draws colour bars into a new frame buffer and hands it to the host. */
void GuestFrameBufferSetUp(void);
/* Draws one of the GUEST_FRAME_DRAWING images (GuestBus.h); nothing before the frame buffer is set up. */
void GuestFrameBufferDraw(uint32_t drawing);
/* A 5x5 marker centred on (x, y) in 1/32768 of the width and height, marked dirty. */
void GuestFrameBufferMark(uint16_t x, uint16_t y);

/* Starts the command thread, which installs the bus receiver (GuestBus.h has the endpoints). */
void GuestBusStart(void);
int GuestBusReceiverInstalled(void);

/* The input endpoints (GuestInput.c): the bus receiver hands them their messages. */
void InputReceive(const QOR_MESG* message);
void InputCounters(uint32_t* messages, uint64_t* bytes);

/* The device drivers (GuestDevices.c): the bus receiver hands them the devices' messages, the command thread their
   commands (1 when the operation is theirs). */
struct GUEST_BUS_COMMAND;
void DeviceReceive(const QOR_MESG* message);
int DeviceCommand(const struct GUEST_BUS_COMMAND* command, const char* payload, uint32_t length);

#endif
