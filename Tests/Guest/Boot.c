/* The boot scenario: a tour of every host service this kernel uses, then the bus, the network with the agent and the
   clock run until the service is asked to stop. Every check that fails stops the service with a BUG line.
   qor.framebuffer=late leaves the frame buffer out until a 'ctrl' command asks for it; qor.stop=slow makes the
   guest take about 4 seconds to stop once asked to, as a guest with much to write back would. */
#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/GuestNet.h"
#include "Tests/Guest/Runtime.h"

#define TICKS_PER_REPORT 100
#define WORKERS 4
#define WORKER_ROUNDS 2000

/* Static because the clock thread goes on using its stack and state word after ClockCreate has
   returned. */
static GUEST_THREAD ClockThread;
/* Raised on the clock thread and read by BootScenario's thread, hence the atomic accesses. It must
   still be 0 when the boot checks end, as ClockStart has not been called by then. */
static uint32_t ClockTicks;

/* The clock interrupt: counted with interrupts off and the CPU held, as a kernel's timer handler runs. */
static void ClockTick(void) {
    /* Interrupts go off before the CPU is taken: InterruptDisable lets go of a held CPU while it
       waits for the token, so the other order would not keep the CPU held throughout. */
    Host->InterruptDisable();
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    Host->KernelThreadCpuAcquire(self);
    const uint32_t ticks = __atomic_add_fetch(&ClockTicks, 1, __ATOMIC_RELAXED);
    if (ticks % TICKS_PER_REPORT == 0) GuestPrint("Clock tick %u", ticks);
    Host->KernelThreadCpuRelease(self);
    Host->InterruptEnable();
}

static void CheckInfo(void) {
    const uint32_t base = Host->GuestGetMemoryBase();
    const uint32_t size = Host->GuestGetMemorySize();
    const uint32_t ramDisk = Host->GuestGetRamDiskBase();
    const uint32_t ramDiskSize = Host->GuestGetRamDiskSize();
    GuestPrint("Memory %08x-%08x, RAM disk %08x (%u bytes), task size %08x", base, base + size, ramDisk, ramDiskSize,
               Host->GuestGetTaskSize());
    GuestPrint("Command line: %s", Host->GuestGetCommandLine());
    /* The kernel's own code must lie inside the memory range the host reports; the address of this
       function serves as the sample. */
    GUEST_CHECK((uintptr_t)CheckInfo >= base && (uintptr_t)CheckInfo < base + size);
    GUEST_CHECK(ramDisk % 4096 == 0 && ramDisk + ramDiskSize <= base + size);
    char start[17];
    /* At most 16 bytes are shown, so the terminator lands at index 16 at the latest, the last byte
       of start. A RAM disk of 5 bytes puts it at index 5, and an empty one prints nothing. */
    const uint32_t shown = ramDiskSize < 16 ? ramDiskSize : 16;
    memcpy(start, (const void*)(uintptr_t)ramDisk, shown);
    start[shown] = '\0';
    GuestPrint("RAM disk starts with %s", start);
    Host->GuestSetSymbol((uint32_t)(uintptr_t)ClockTick, 64, "guest", "ClockTick");
}

/* Nested CPU holds and the interrupt token on one thread. */
static void CheckCpuAndInterrupts(KERNEL_THREAD* self) {
    GUEST_CHECK(Host->KernelThreadGetSelf() == self);
    GUEST_CHECK(Host->InterruptIsEnabled() == 1);
    /* CPU holds are counted, so the two acquires here need the two releases below. Interrupts are
       not: after two disables, a single enable must turn them on again. */
    Host->KernelThreadCpuAcquire(self);
    Host->KernelThreadCpuAcquire(self);
    Host->InterruptDisable();
    GUEST_CHECK(Host->InterruptIsEnabled() == 0);
    Host->InterruptDisable();
    Host->InterruptEnable();
    GUEST_CHECK(Host->InterruptIsEnabled() == 1);
    Host->KernelThreadCpuRelease(self);
    Host->KernelThreadCpuRelease(self);
    Host->DebugNop();
}

/* A plain variable on purpose: only the CPU lock keeps the workers' updates apart, and
   CheckWorkers reads it after joining them all. */
static uint32_t SharedCounter;

/* Guest kernel code proper: only under the CPU lock, sometimes with interrupts off. Disabling interrupts lets go
   of the CPU while it waits for the token, so the shared update comes after it. */
static void Worker(void* argument) {
    (void)argument;
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    for (int i = 0; i < WORKER_ROUNDS; ++i) {
        Host->KernelThreadCpuAcquire(self);
        const int quiet = i % 8 == 0;
        if (quiet) Host->InterruptDisable();
        /* Read, pause and write are separate steps, so a second worker let in between would store
           the same value and one count would be lost. CheckWorkers would then find a total below
           8000. */
        const uint32_t seen = SharedCounter;
        GuestPause();
        SharedCounter = seen + 1;
        if (quiet) Host->InterruptEnable();
        Host->KernelThreadCpuRelease(self);
    }
}

/* Runs the workers against each other and checks the sum: 4 workers of 2000 rounds must leave
   exactly 8000. The thread records are on this stack, so every worker has to be joined before the
   function returns. */
static void CheckWorkers(void) {
    GUEST_THREAD workers[WORKERS];
    for (int i = 0; i < WORKERS; ++i) {
        GuestThreadCreate(&workers[i], Worker, NULL, 1);
        /* Create and start are separate calls here, so that the host has the worker's details
           before it runs. */
        Host->KernelThreadSetDetails(workers[i].handle, 1, "swapper", (uint32_t)(100 + i), "worker");
        Host->KernelThreadStart(workers[i].handle);
    }
    for (int i = 0; i < WORKERS; ++i) GuestThreadJoin(&workers[i]);
    GUEST_CHECK(SharedCounter == WORKERS * WORKER_ROUNDS);
    GuestPrint("Kernel threads joined, counter %u", SharedCounter);
}

/* Tells whether a Sleeper came back from ScheduleTimeout. It is cleared between the two tests,
   while no sleeper runs. */
static int SleeperReturned;

/* Goes to sleep in the state the argument points to. The state is read on the new thread, so the
   caller must leave it alive and unchanged until the join. */
static void Sleeper(void* argument) {
    Host->ScheduleSetState(*(int*)argument);
    Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    __atomic_store_n(&SleeperReturned, 1, __ATOMIC_RELAXED);
}

/* Sleep and wake-up through the state words. */
static void CheckScheduling(void) {
    int state = 1;
    GUEST_THREAD sleeper;
    GuestThreadStart(&sleeper, Sleeper, &state, 1);
    /* A mask without a common bit never wakes; the right one does once the sleeper has set its state. */
    while (Host->ScheduleWakeup(sleeper.handle, 1) == 0) {
        GUEST_CHECK(Host->ScheduleWakeup(sleeper.handle, 2) == 0);
        GuestSleep(1);
    }
    GuestThreadJoin(&sleeper);
    GUEST_CHECK(SleeperReturned == 1);

    /* The state 64 ends a thread inside ScheduleTimeout: it never returns from it. */
    SleeperReturned = 0;
    /* The sleeper of the first test has been joined, so state can be reused. This time nobody
       calls ScheduleWakeup: the join returns only because the state itself ends the thread. */
    state = SCHEDULE_STATE_DEAD;
    GuestThreadStart(&sleeper, Sleeper, &state, 1);
    GuestThreadJoin(&sleeper);
    GUEST_CHECK(SleeperReturned == 0);

    /* A time limit clears the word. */
    const uint64_t before = Host->ClockRead();
    GuestSleep(20);
    /* GuestSleep counts in milliseconds and ClockRead in nanoseconds, so 20 ms must show as at
       least 20000000. */
    GUEST_CHECK(Host->ClockRead() - before >= 20000000u);
    GuestPrint("Scheduling checks passed");
}

/* Memory-backed growth and straddling, file-backed copies and mappings. */
static void CheckDescriptors(void) {
    /* The write below starts past the 5000 bytes asked for, so the memory has to grow. It covers
       8190 to 8199 and so crosses the page boundary at 8192, with 2 bytes before it and 8 after. */
    DESCRIPTOR* memory = Host->DescriptorCreate(5000, "guest/memory");
    /* Exactly ten characters, so the array has no terminating NUL; it is compared with memcmp and
       its sizeof, never as a string. */
    const char text[10] = "straddling";
    Host->DescriptorWrite(memory, 8190, text, sizeof(text));
    char back[10];
    Host->DescriptorRead(memory, 8190, back, sizeof(back));
    GUEST_CHECK(memcmp(text, back, sizeof(text)) == 0);
    Host->DescriptorSetLength(memory, 4096);

    DESCRIPTOR* file = Host->DescriptorCreate(8192, "vmalloc/copy");
    /* The source range lies beyond the length of 4096 just set, yet the comparison below expects
       the old text: shortening this descriptor must not lose what was written there. */
    Host->DescriptorCopy(file, 100, memory, 8190, sizeof(text));
    const char* mapped = Host->DescriptorMap(file, 0, 8192);
    GUEST_CHECK(memcmp(mapped + 100, text, sizeof(text)) == 0);
    Host->DescriptorUnmap((void*)mapped, 8192);
    /* Growing the file must keep its contents; the text at offset 100 is read back afterwards
       through the descriptor, as the mapping is gone. */
    Host->DescriptorSetLength(file, 16384);
    Host->DescriptorRead(file, 100, back, sizeof(back));
    GUEST_CHECK(memcmp(text, back, sizeof(text)) == 0);
    Host->DescriptorDestroy(file);
    Host->DescriptorDestroy(memory);
    GuestPrint("Descriptor checks passed");
}

/* Packs 8-bit channels into 5, 6 and 5 bits by dropping the low ones. Yellow (255, 255, 0) becomes
   31 << 11 | 63 << 5, which is 0xFFE0. */
#define RGB565(r, g, b) (uint16_t)((((r) >> 3) << 11) | (((g) >> 2) << 5) | ((b) >> 3))

/* Set once by GuestFrameBufferSetUp; a NULL FrameBufferMemory means that has not happened yet.
   Width and height are kept apart from the header, since a drawing may put a false width there. */
static DESCRIPTOR* FrameBuffer;
static void* FrameBufferMemory;
static uint64_t FrameBufferSize;
static uint32_t FrameBufferWidth, FrameBufferHeight;

/* The header the front-end reads, then eight vertical colour bars. */
void GuestFrameBufferSetUp(void) {
    static const uint16_t bars[8] = {
        RGB565(255, 255, 255), RGB565(255, 255, 0), RGB565(0, 255, 255), RGB565(0, 255, 0),
        RGB565(255, 0, 255),   RGB565(255, 0, 0),   RGB565(0, 0, 255),   RGB565(0, 0, 0),
    };
    const uint32_t width = Host->FrameBufferGetWidth();
    const uint32_t height = Host->FrameBufferGetHeight();
    GUEST_CHECK(Host->FrameBufferGetDepth() == 16);
    const uint32_t pixelOffset = 4096;
    /* One page for the header plus two bytes per pixel, rounded up to whole pages: 100x100 needs
       24096 bytes and gets 24576. The cast makes the product 64 bits wide. */
    FrameBufferSize = (pixelOffset + (uint64_t)width * height * 2 + 4095) & ~(uint64_t)4095;
    FrameBuffer = Host->DescriptorCreate(FrameBufferSize, "vmalloc/framebuffer");
    FrameBufferMemory = Host->DescriptorMap(FrameBuffer, 0, FrameBufferSize);
    uint32_t* header = FrameBufferMemory;
    header[0] = ('v' << 24) | ('r' << 16) | ('x' << 8) | 'v';
    header[2] = pixelOffset;
    /* Width from bit 19 up, height in the 13 bits from bit 6, depth in the low 6 bits: 1280x720 at
       16 bits gives 0x2800B410. */
    header[3] = (width << 19) | (height << 6) | 16;
    FrameBufferWidth = width;
    FrameBufferHeight = height;
    uint16_t* pixels = (uint16_t*)((char*)FrameBufferMemory + pixelOffset);
    for (uint32_t y = 0; y < height; ++y) {
        /* x * 8 / width runs from 0 to 7; at width 1280 each bar is 160 pixels wide. */
        for (uint32_t x = 0; x < width; ++x) pixels[y * width + x] = bars[x * 8 / width];
    }
    /* Stored last and with release order, so a reader that sees the 1 with acquire order also sees
       the finished header and pixels. */
    __atomic_store_n(&header[5], 1, __ATOMIC_RELEASE);
    Host->FrameBufferSetup(FrameBuffer);
    GuestPrint("Frame buffer ready: %ux%u", width, height);
}

/* Returns NULL before the set-up, which turns drawing and marking into no-ops while a late frame
   buffer has not been asked for. */
static uint16_t* FrameBufferPixels(void) {
    if (FrameBufferMemory == NULL) return NULL;
    uint32_t* header = FrameBufferMemory;
    return (uint16_t*)((char*)FrameBufferMemory + header[2]);
}

static void FrameBufferSetHeader(uint32_t width, uint32_t height) {
    uint32_t* header = FrameBufferMemory;
    header[3] = (width << 19) | (height << 6) | 16;
}

static void FrameBufferMarkDirty(void) { __atomic_store_n(&((uint32_t*)FrameBufferMemory)[5], 1, __ATOMIC_RELEASE); }

/* Draws one of the test pictures or changes the header, then marks the buffer dirty. An unknown
   drawing and GUEST_FRAME_UNMARKED return before the mark. */
void GuestFrameBufferDraw(uint32_t drawing) {
    uint16_t* pixels = FrameBufferPixels();
    if (pixels == NULL) return;
    const uint32_t width = FrameBufferWidth, height = FrameBufferHeight;
    switch (drawing) {
        case GUEST_FRAME_PATTERN:
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    /* Full blue in the top left quarter only, so a flipped picture differs from
                       the right one. Red grows to the right (0 to 31) and green downwards (0 to
                       63). */
                    const uint32_t blue = (x < width / 2 && y < height / 2) ? 31 : 4;
                    pixels[y * width + x] = (uint16_t)((x * 32 / width) << 11 | (y * 64 / height) << 5 | blue);
                }
            }
            break;
        case GUEST_FRAME_RAMPS:
            for (uint32_t y = 0; y < height; ++y) {
                /* Eight bands: red, green, blue and grey ramps, then the same four inverted. At
                   height 720, row 450 is in band 5, the inverted green ramp. */
                const uint32_t band = y * 8 / height;
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t r = x * 32 / width, g = x * 64 / width, b = x * 32 / width;
                    uint16_t value = 0;
                    switch (band % 4) {
                        case 0: value = (uint16_t)(r << 11); break;
                        case 1: value = (uint16_t)(g << 5); break;
                        case 2: value = (uint16_t)b; break;
                        default: value = (uint16_t)(r << 11 | g << 5 | b); break;
                    }
                    pixels[y * width + x] = band < 4 ? value : (uint16_t)(0xFFFF - value);
                }
            }
            break;
        case GUEST_FRAME_UNMARKED:
            /* A white square in the centre, a quarter of the height on each side: at 1280x720,
               rows 270 to 449 and columns 550 to 729. */
            for (uint32_t y = height * 3 / 8; y < height * 5 / 8; ++y) {
                for (uint32_t x = width / 2 - height / 8; x < width / 2 + height / 8; ++x) pixels[y * width + x] = 0xFFFF;
            }
            /* Leaves without the dirty mark, so the pixels change while the header word is not set
               for them. */
            return;
        case GUEST_FRAME_BAD_HEADER:
            /* 8191 is the largest width 13 bits can hold. Only the header word changes, so
               GUEST_FRAME_GOOD_HEADER can restore it from the saved size. */
            FrameBufferSetHeader(8191, height);
            break;
        case GUEST_FRAME_GOOD_HEADER:
            FrameBufferSetHeader(width, height);
            break;
        default:
            GuestPrint("Unknown drawing %u", drawing);
            return;
    }
    FrameBufferMarkDirty();
}

void GuestFrameBufferMark(uint16_t x, uint16_t y) {
    uint16_t* pixels = FrameBufferPixels();
    if (pixels == NULL) return;
    /* Positions are in 32768ths of the screen: at width 1280, 16384 gives column 640 and 32767
       gives 1279. */
    const int32_t cx = (int32_t)((uint64_t)x * FrameBufferWidth / 32768);
    const int32_t cy = (int32_t)((uint64_t)y * FrameBufferHeight / 32768);
    for (int32_t py = cy - 2; py <= cy + 2; ++py) {
        for (int32_t px = cx - 2; px <= cx + 2; ++px) {
            /* Clips the 5x5 marker at the edges; at the top left corner 9 of its 25 pixels remain.
               The signed types let positions left of or above the screen show as negative. */
            if (px < 0 || py < 0 || px >= (int32_t)FrameBufferWidth || py >= (int32_t)FrameBufferHeight) continue;
            pixels[py * (int32_t)FrameBufferWidth + px] = GUEST_FRAME_MARKER;
        }
    }
    FrameBufferMarkDirty();
}

/* The checks that need a kernel thread run here, one after the other, because BootScenario's own
   thread is not one. */
static void InitThread(void* argument) {
    (void)argument;
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    GUEST_CHECK(self != NULL);
    Host->KernelThreadSetDetails(self, 1, "init", 1, "init");
    CheckCpuAndInterrupts(self);
    CheckWorkers();
    CheckScheduling();
    CheckDescriptors();
    char frameBuffer[8] = "";
    GuestOption("qor.framebuffer", frameBuffer, sizeof(frameBuffer));
    if (strcmp(frameBuffer, "late") != 0) GuestFrameBufferSetUp();
    GuestPrint("Boot checks passed");
}

static void SlowStop(void* argument) {
    (void)argument;
    GuestSleep(4000);
}

/* Runs the boot in a fixed order: host information, a created but silent clock, the checks on the
   init thread, bus and network, and only then the ticks. It then sleeps until shutdown, stops the
   clock and gives the frame buffer back. */
int BootScenario(void) {
    CheckInfo();
    GUEST_CHECK(Host->KernelThreadGetSelf() == NULL);

    /* The clock thread runs from ClockCreate on, but delivers nothing until ClockStart. */
    const uint64_t created = Host->ClockRead();
    ClockThread.stack = GuestAllocate(GUEST_THREAD_STACK_SIZE);
    Host->ClockCreate(ClockTick, ClockThread.stack, GUEST_THREAD_STACK_SIZE, &ClockThread.state);
    /* ClockCreate itself is expected to take at least 10 ms. */
    GUEST_CHECK(Host->ClockRead() - created >= 10000000u);

    GUEST_THREAD init;
    GuestThreadStart(&init, InitThread, NULL, 1);
    GuestThreadJoin(&init);
    GUEST_CHECK(__atomic_load_n(&ClockTicks, __ATOMIC_RELAXED) == 0);
    GuestBusStart();
    NetStart();

    const uint64_t started = Host->ClockRead();
    Host->ClockStart();
    GuestPrint("Clock started");
    /* Only the presence of the option counts; its value is not looked at. */
    char programs[2];
    if (GuestOption("qor.programs", programs, sizeof(programs))) GuestRunUserPrograms();
    Host->ShutdownSleep();
    char stop[8] = "";
    if (GuestOption("qor.stop", stop, sizeof(stop)) && strcmp(stop, "slow") == 0) {
        GuestPrint("Stopping slowly");
        GUEST_THREAD sleeper;
        GuestThreadStart(&sleeper, SlowStop, NULL, 1);
        GuestThreadJoin(&sleeper);
    }
    /* The clock is stopped after any slow stop, so ticks go on during those 4 seconds and count in
       the report below. */
    Host->ClockStop();
    const uint64_t elapsed = Host->ClockRead() - started;
    GuestPrint("Clock delivered %u ticks in %llu ms", __atomic_load_n(&ClockTicks, __ATOMIC_RELAXED),
               (unsigned long long)(elapsed / 1000000u));

    /* Still NULL when a late frame buffer was never asked for. The mapping goes before the
       descriptor it belongs to. */
    if (FrameBuffer != NULL) {
        Host->DescriptorUnmap(FrameBufferMemory, FrameBufferSize);
        Host->DescriptorDestroy(FrameBuffer);
    }
    GuestPrint("Test guest kernel stopping");
    return 0;
}
