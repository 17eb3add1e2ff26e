/* Scenarios of the block driver against the host's block-device helper, through the service's bus. Each runs on a
   kernel thread once the bus receiver is installed, looks at every configured unit, and returns 0 when every check
   held; a failed check stops the service with a BUG line.

   block-write     on fresh images: every unit reads as zeros, takes the pattern ranges, refuses ranges outside
                   it, and then reads back exactly the ranges written and zeros elsewhere
   block-verify    every unit holds exactly what block-write left (run after a restart of the service)
   block-malformed malformed requests to unit 0 are answered or dropped, and unit 0 still serves afterwards
   block-unknown   sends unit 0 a message of a reply's type, then waits for the service to stop
   block-copy      copies the RAM disk onto every unit and reads it back
   block-bench     times 64 KiB sequential and 4 KiB random writes and reads of every unit, for
                   qor.bench.random=N random transfers (default 1000), with several requests in flight
   block-stream    writes the pattern over every unit with several requests in flight, and logs each range as it is
                   acknowledged (for tests that end the service or the helper in the middle)

   A unit is checked whole, unless qor.block.margin=N names a margin: then only the pattern ranges and N bytes on
   either side of each are read (units of several GiB would take minutes). */
#include "Tests/Guest/BlockDriver.h"

#define MAX_UNITS 8
#define MIN_UNIT_SIZE (1024 * 1024)
#define PIECE 32768u

typedef struct UNIT {
    char name[17];
    uint64_t size;
} UNIT;

static UNIT Units[MAX_UNITS];
static uint32_t UnitCount;
static unsigned char* Buffer;   /* PIECE bytes */
static unsigned char* Expected; /* PIECE bytes */

static void FindUnits(void) {
    while (!GuestBusReceiverInstalled()) GuestSleep(1);
    Buffer = GuestAllocate(PIECE);
    Expected = GuestAllocate(PIECE);
    UnitCount = BlockDriverCount();
    GuestPrint("Block units: %u", UnitCount);
    GUEST_CHECK(UnitCount <= MAX_UNITS);
    for (uint32_t unit = 0; unit < UnitCount; ++unit) {
        BlockDriverConfig((int32_t)unit, Units[unit].name, &Units[unit].size);
        GuestPrint("Block unit %u: %s, %llu bytes", unit, Units[unit].name, (unsigned long long)Units[unit].size);
    }
}

/* What a unit should hold at offset: the pattern inside the ranges (when written), zeros elsewhere. */
static void Expect(uint32_t unit, int written, uint64_t offset, unsigned char* bytes, uint32_t length) {
    GUEST_BLOCK_RANGE ranges[GUEST_BLOCK_PATTERN_RANGES];
    GuestBlockPatternRanges(Units[unit].size, ranges);
    for (uint32_t i = 0; i < length; ++i) {
        const uint64_t at = offset + i;
        unsigned char value = 0;
        for (int r = 0; written && r < GUEST_BLOCK_PATTERN_RANGES; ++r) {
            if (at >= ranges[r].offset && at < ranges[r].offset + ranges[r].length) {
                value = GuestBlockPatternByte((int32_t)unit, at);
            }
        }
        bytes[i] = value;
    }
}

static int AllZero(const unsigned char* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) return 0;
    }
    return 1;
}

static uint32_t OptionNumber(const char* name, uint32_t fallback) {
    char text[16];
    if (!GuestOption(name, text, sizeof(text))) return fallback;
    uint32_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (uint32_t)(*p - '0');
    return value;
}

/* Reads the bytes from start to end of the unit and compares every one. */
static void CheckRange(uint32_t unit, int written, uint64_t start, uint64_t end) {
    for (uint64_t offset = start; offset < end; offset += PIECE) {
        const uint32_t length = end - offset < PIECE ? (uint32_t)(end - offset) : PIECE;
        GUEST_CHECK(BlockDriverRead((int32_t)unit, offset, Buffer, length) == 0);
        Expect(unit, written, offset, Expected, length);
        if (memcmp(Buffer, Expected, length) != 0) {
            GuestPrint("Unit %u differs in the %u bytes at %llu", unit, length, (unsigned long long)offset);
            GUEST_CHECK(0);
        }
    }
}

/* The whole unit, or the pattern ranges with the margin around each. */
static void CheckUnit(uint32_t unit, int written) {
    const uint64_t size = Units[unit].size;
    const uint64_t margin = OptionNumber("qor.block.margin", 0);
    if (margin == 0) {
        CheckRange(unit, written, 0, size);
        return;
    }
    GUEST_BLOCK_RANGE ranges[GUEST_BLOCK_PATTERN_RANGES];
    GuestBlockPatternRanges(size, ranges);
    for (int r = 0; r < GUEST_BLOCK_PATTERN_RANGES; ++r) {
        const uint64_t start = ranges[r].offset > margin ? ranges[r].offset - margin : 0;
        const uint64_t end = ranges[r].offset + ranges[r].length;
        CheckRange(unit, written, start, size - end > margin ? end + margin : size);
    }
}

static void WriteUnit(uint32_t unit) {
    const uint64_t size = Units[unit].size;
    GUEST_CHECK(size >= MIN_UNIT_SIZE);
    CheckUnit(unit, 0);
    GUEST_BLOCK_RANGE ranges[GUEST_BLOCK_PATTERN_RANGES];
    GuestBlockPatternRanges(size, ranges);
    for (int r = 0; r < GUEST_BLOCK_PATTERN_RANGES; ++r) {
        /* Written in pieces that do not start at request boundaries of the range. */
        for (uint64_t done = 0; done < ranges[r].length;) {
            const uint64_t left = ranges[r].length - done;
            const uint32_t length = left < PIECE - 1000 ? (uint32_t)left : PIECE - 1000;
            const uint64_t offset = ranges[r].offset + done;
            for (uint32_t i = 0; i < length; ++i) Buffer[i] = GuestBlockPatternByte((int32_t)unit, offset + i);
            GUEST_CHECK(BlockDriverWrite((int32_t)unit, offset, Buffer, length) == 0);
            done += length;
        }
    }
    /* Ranges that pass the end are refused, whatever their offset, and a failed read brings zeros. */
    const GUEST_BLOCK_RANGE outside[] = {{size - 100, 512}, {UINT64_MAX - 9, 100}};
    for (uint32_t i = 0; i < sizeof(outside) / sizeof(outside[0]); ++i) {
        memset(Buffer, 0xAA, PIECE);
        GUEST_CHECK(BlockDriverRead((int32_t)unit, outside[i].offset, Buffer, outside[i].length) ==
                    GUEST_BLOCK_STATUS_IO_ERROR);
        GUEST_CHECK(AllZero(Buffer, (uint32_t)outside[i].length));
    }
    GUEST_CHECK(BlockDriverWrite((int32_t)unit, UINT64_MAX - 9, Buffer, 100) == GUEST_BLOCK_STATUS_IO_ERROR);
    CheckUnit(unit, 1);
    GuestPrint("Block unit %u written and checked", unit);
}

static void WriteBody(void* argument) {
    (void)argument;
    FindUnits();
    for (uint32_t unit = 0; unit < UnitCount; ++unit) WriteUnit(unit);
    GuestPrint("Block checks passed");
}

static void VerifyBody(void* argument) {
    (void)argument;
    FindUnits();
    for (uint32_t unit = 0; unit < UnitCount; ++unit) {
        CheckUnit(unit, 1);
        GuestPrint("Block unit %u holds the data written before", unit);
    }
    GuestPrint("Block data verified");
}

static uint32_t MalformedTag = 1000;

/* A read or write request's fields, for the length field to say what it likes. */
static uint32_t IoBody(unsigned char* body, uint32_t type, uint64_t offset, uint64_t length) {
    const GUEST_BLOCK_REQUEST request = {{0}, type, ++MalformedTag, offset, length};
    const uint32_t fields = sizeof(request) - sizeof(request.header);
    memcpy(body, (const unsigned char*)&request + sizeof(request.header), fields);
    return fields;
}

/* Exchanges a read or write body and returns the reply; the tag is the latest IoBody's. */
static GUEST_BLOCK_IO_REPLY Io(int32_t unit, const void* body, uint32_t size, uint32_t type, uint32_t dataSize) {
    GUEST_BLOCK_IO_REPLY reply;
    const uint32_t got = BlockDriverExchange(unit, body, size, type + 1, MalformedTag, &reply, sizeof(reply), Buffer,
                                             dataSize);
    GUEST_CHECK(got == (type == GUEST_BLOCK_READ ? reply.length : 0));
    return reply;
}

static void MalformedBody(void* argument) {
    (void)argument;
    FindUnits();
    GUEST_CHECK(UnitCount >= 1 && Units[0].size >= MIN_UNIT_SIZE);
    static unsigned char body[sizeof(GUEST_BLOCK_REQUEST) + 65600];
    GUEST_BLOCK_IO_REPLY reply;

    /* Without a type word: dropped. Each exchange below fails if anything answered a message sent before it. */
    BlockDriverSendOnly(0, body, 0);
    memset(body, GUEST_BLOCK_READ, 2);
    BlockDriverSendOnly(0, body, 2);

    /* A read request cut after its tag: the fields it lacks read as zeros. */
    IoBody(body, GUEST_BLOCK_READ, 4096, 512);
    reply = Io(0, body, 8, GUEST_BLOCK_READ, PIECE);
    GUEST_CHECK(reply.status == 0 && reply.offset == 0 && reply.length == 0);

    /* Writes that promise more data than they carry write nothing. */
    const uint64_t promised[] = {1000, ((uint64_t)1 << 32) + 10};
    for (uint32_t i = 0; i < sizeof(promised) / sizeof(promised[0]); ++i) {
        const uint32_t fields = IoBody(body, GUEST_BLOCK_WRITE, 0, promised[i]);
        memset(body + fields, 'x', 10);
        reply = Io(0, body, fields + 10, GUEST_BLOCK_WRITE, 0);
        GUEST_CHECK(reply.status == GUEST_BLOCK_STATUS_IO_ERROR && reply.length == promised[i]);
    }
    GUEST_CHECK(BlockDriverRead(0, 0, Buffer, 1000) == 0 && AllZero(Buffer, 1000));

    /* Lengths past one datagram are cut to what fits, also the largest one; offsets past the end fail with zeros. */
    reply = Io(0, body, IoBody(body, GUEST_BLOCK_READ, 0, UINT64_MAX), GUEST_BLOCK_READ, GUEST_BLOCK_READ_MAX);
    GUEST_CHECK(reply.status == 0 && reply.length == GUEST_BLOCK_READ_MAX);
    reply = Io(0, body, IoBody(body, GUEST_BLOCK_READ, UINT64_MAX - 9, 100), GUEST_BLOCK_READ, PIECE);
    GUEST_CHECK(reply.status == GUEST_BLOCK_STATUS_IO_ERROR && reply.length == 100 && AllZero(Buffer, 100));

    /* Units that do not exist, the id -1 among them. */
    const int32_t missing[] = {(int32_t)UnitCount, -1};
    for (uint32_t i = 0; i < sizeof(missing) / sizeof(missing[0]); ++i) {
        reply = Io(missing[i], body, IoBody(body, GUEST_BLOCK_READ, 0, 512), GUEST_BLOCK_READ, PIECE);
        GUEST_CHECK(reply.status == GUEST_BLOCK_STATUS_NO_UNIT && reply.length == 0);
        const uint32_t fields = IoBody(body, GUEST_BLOCK_WRITE, 0, 3);
        reply = Io(missing[i], body, fields + 3, GUEST_BLOCK_WRITE, 0);
        GUEST_CHECK(reply.status == GUEST_BLOCK_STATUS_NO_UNIT);
    }
    char name[17];
    uint64_t size = 1;
    BlockDriverConfig((int32_t)UnitCount, name, &size);
    GUEST_CHECK(name[0] == '\0' && size == 0);

    /* A configuration request with bytes after its type is answered as one. */
    const uint32_t config[4] = {GUEST_BLOCK_CONFIG, 1, 2, 3};
    GUEST_BLOCK_CONFIG_REPLY configReply;
    BlockDriverExchange(0, config, sizeof(config), GUEST_BLOCK_CONFIG + 1, 0, &configReply, sizeof(configReply), NULL,
                        0);
    GUEST_CHECK(configReply.size == Units[0].size);

    /* A write larger than the helper's receive buffer arrives cut: dropped, nothing written. */
    const uint32_t fields = IoBody(body, GUEST_BLOCK_WRITE, 0, 65600);
    memset(body + fields, 'y', 65600);
    BlockDriverSendOnly(0, body, fields + 65600);

    /* The helper still serves. */
    GUEST_CHECK(BlockDriverRead(0, 0, Buffer, 1000) == 0 && AllZero(Buffer, 1000));
    memset(Expected, 'z', 1000);
    GUEST_CHECK(BlockDriverWrite(0, 0, Expected, 1000) == 0);
    GUEST_CHECK(BlockDriverRead(0, 0, Buffer, 1000) == 0 && memcmp(Buffer, Expected, 1000) == 0);
    GUEST_CHECK(BlockDriverCount() == UnitCount);
    GuestPrint("Malformed block requests answered or dropped");
}

static void UnknownBody(void* argument) {
    (void)argument;
    FindUnits();
    const uint32_t reply[2] = {GUEST_BLOCK_COUNT + 1, 1};
    GuestPrint("Sending a block message of type %u", reply[0]);
    BlockDriverSendOnly(0, reply, sizeof(reply));
    Host->ShutdownSleep();
}

static void CopyBody(void* argument) {
    (void)argument;
    FindUnits();
    const unsigned char* disk = (const unsigned char*)(uintptr_t)Host->GuestGetRamDiskBase();
    const uint32_t size = Host->GuestGetRamDiskSize();
    for (uint32_t unit = 0; unit < UnitCount; ++unit) {
        GUEST_CHECK(Units[unit].size >= size);
        /* As a copier that knows the unit reads as zeros: pieces of zeros are not written. */
        for (uint32_t offset = 0; offset < size; offset += PIECE) {
            const uint32_t length = size - offset < PIECE ? size - offset : PIECE;
            if (AllZero(disk + offset, length)) continue;
            GUEST_CHECK(BlockDriverWrite((int32_t)unit, offset, disk + offset, length) == 0);
        }
        for (uint32_t offset = 0; offset < size; offset += PIECE) {
            const uint32_t length = size - offset < PIECE ? size - offset : PIECE;
            GUEST_CHECK(BlockDriverRead((int32_t)unit, offset, Buffer, length) == 0);
            GUEST_CHECK(memcmp(Buffer, disk + offset, length) == 0);
        }
        GuestPrint("Copied the RAM disk of %u bytes to unit %u", size, unit);
    }
}

typedef struct WORKLOAD {
    const char* name;
    int write;
    int random;
    uint32_t transfer;
} WORKLOAD;

/* Transfers handed to the driver at once: as a guest's block layer queues them (a full driver window of random
   ones), sequential ones merged into one range. */
#define BENCH_BATCH BLOCK_DRIVER_DEPTH
#define BENCH_SEQUENTIAL_BATCH 64

static void Bench(uint32_t unit, const WORKLOAD* workload, uint32_t randomCount) {
    static unsigned char* data;
    static BLOCK_DRIVER_TRANSFER batch[BENCH_BATCH];
    const uint32_t span = BENCH_SEQUENTIAL_BATCH * 65536u;
    if (data == NULL) {
        data = GuestAllocate(span);
        for (uint32_t i = 0; i < span; ++i) data[i] = (unsigned char)(i * 13 + 1);
    }
    const uint64_t size = Units[unit].size;
    const uint32_t transfers = workload->random ? randomCount : (uint32_t)(size / workload->transfer);
    const uint32_t largest = workload->write ? GUEST_BLOCK_WRITE_MAX : GUEST_BLOCK_READ_MAX;
    uint64_t state = 7;
    uint64_t requests = 0;
    const uint64_t start = Host->ClockRead();
    const uint32_t perBatch = workload->random ? BENCH_BATCH : BENCH_SEQUENTIAL_BATCH;
    for (uint32_t first = 0; first < transfers; first += perBatch) {
        const uint32_t count = transfers - first < perBatch ? transfers - first : perBatch;
        uint32_t used = 0;
        if (workload->random) {
            for (uint32_t i = 0; i < count; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const uint64_t offset = state % (size / workload->transfer) * workload->transfer;
                batch[used++] = (BLOCK_DRIVER_TRANSFER){(int32_t)unit, workload->write, offset,
                                                        data + (uint64_t)i * workload->transfer, workload->transfer};
            }
        } else {
            const uint64_t length = (uint64_t)count * workload->transfer;
            batch[used++] = (BLOCK_DRIVER_TRANSFER){(int32_t)unit, workload->write,
                                                    (uint64_t)first * workload->transfer, data, length};
        }
        for (uint32_t i = 0; i < used; ++i) requests += (batch[i].length + largest - 1) / largest;
        GUEST_CHECK(BlockDriverTransfer(batch, used) == 0);
    }
    const uint64_t elapsed = Host->ClockRead() - start;
    GuestPrint("Block bench unit=%u workload=%s transfers=%u requests=%llu bytes=%llu ns=%llu", unit, workload->name,
               transfers, (unsigned long long)requests, (unsigned long long)transfers * workload->transfer,
               (unsigned long long)elapsed);
}

/* The pattern over every unit in ranges of several requests in flight; each range is logged once acknowledged. */
static void StreamBody(void* argument) {
    (void)argument;
    FindUnits();
    const uint32_t span = 1024 * 1024;
    unsigned char* data = GuestAllocate(span);
    for (uint32_t unit = 0; unit < UnitCount; ++unit) {
        for (uint64_t offset = 0; offset < Units[unit].size; offset += span) {
            const uint32_t length = Units[unit].size - offset < span ? (uint32_t)(Units[unit].size - offset) : span;
            for (uint32_t i = 0; i < length; ++i) data[i] = GuestBlockPatternByte((int32_t)unit, offset + i);
            GUEST_CHECK(BlockDriverWrite((int32_t)unit, offset, data, length) == 0);
            GuestPrint("Block stream unit=%u acknowledged=%llu", unit, (unsigned long long)(offset + length));
        }
    }
    GuestPrint("Block stream done");
    Host->ShutdownSleep();
}

static void BenchBody(void* argument) {
    (void)argument;
    static const WORKLOAD workloads[] = {
        {"sequential-write", 1, 0, 65536},
        {"sequential-rewrite", 1, 0, 65536},
        {"sequential-read", 0, 0, 65536},
        {"random-write", 1, 1, 4096},
        {"random-read", 0, 1, 4096},
    };
    FindUnits();
    const uint32_t randomCount = OptionNumber("qor.bench.random", 1000);
    for (uint32_t unit = 0; unit < UnitCount; ++unit) {
        for (uint32_t w = 0; w < sizeof(workloads) / sizeof(workloads[0]); ++w) Bench(unit, &workloads[w], randomCount);
    }
    GuestPrint("Block bench done");
}

/* The bus and its receiver, then the body on a kernel thread of its own. */
static int RunBlockScenario(KERNEL_THREAD_ENTRY body) {
    GuestBusStart();
    GUEST_THREAD thread;
    GuestThreadStart(&thread, body, NULL, 1);
    GuestThreadJoin(&thread);
    return 0;
}

static int WriteScenario(void) { return RunBlockScenario(WriteBody); }
static int VerifyScenario(void) { return RunBlockScenario(VerifyBody); }
static int MalformedScenario(void) { return RunBlockScenario(MalformedBody); }
static int UnknownScenario(void) { return RunBlockScenario(UnknownBody); }
static int CopyScenario(void) { return RunBlockScenario(CopyBody); }
static int BenchScenario(void) { return RunBlockScenario(BenchBody); }
static int StreamScenario(void) { return RunBlockScenario(StreamBody); }

const GUEST_SCENARIO BlockScenarios[] = {
    {"block-write", WriteScenario},     {"block-verify", VerifyScenario}, {"block-malformed", MalformedScenario},
    {"block-unknown", UnknownScenario}, {"block-copy", CopyScenario},     {"block-bench", BenchScenario},
    {"block-stream", StreamScenario},   {NULL, NULL},
};
