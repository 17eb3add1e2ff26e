/* The test guest kernel's block driver (BlockDriver.h). The caller fills in what it waits for, sends, and sleeps
   on its state word; the bus receiver checks the reply against it, copies it out and wakes the caller. */
#include "Tests/Guest/BlockDriver.h"

/* Requests of the ranged calls: a power of two within both the read and the write limit. */
#define BLOCK_DRIVER_PIECE 32768u

/* Room for requests larger than one datagram, which the scenarios send on purpose. */
static unsigned char Outgoing[2 * GUEST_BUS_MESSAGE_MAX];

/* The request in flight. done goes 0 -> 1 once the reply is copied out, and -> 2 once the receiver no longer
   touches the caller's thread, which may end as soon as it returns. */
static struct {
    int32_t unit; /* the reply's target id */
    uint32_t type;
    uint32_t tag;
    void* reply;
    uint32_t replySize;
    void* data;
    uint32_t dataSize;
    uint32_t dataLength;
    KERNEL_THREAD* waiter;
    int done;
    int active;
} Pending;

static uint32_t NextTag = 1;

static void Fail(const char* what, uint32_t type, int32_t unit) {
    GuestPrint("Block reply %s: type %u for unit %d, waiting for type %u of unit %d", what, type, unit, Pending.type,
               Pending.unit);
    Host->DebugError(__FILE__, __LINE__);
}

/* Bytes of a reply of this type before any data. */
static uint32_t FixedReplySize(uint32_t type) {
    switch (type) {
        case GUEST_BLOCK_COUNT + 1: return sizeof(GUEST_BLOCK_COUNT_REPLY);
        case GUEST_BLOCK_CONFIG + 1: return sizeof(GUEST_BLOCK_CONFIG_REPLY);
        default: return sizeof(GUEST_BLOCK_IO_REPLY);
    }
}

void BlockDriverReceive(const QOR_MESG* message) {
    GUEST_BUS_HEADER header;
    memcpy(&header, message, sizeof(header));
    const unsigned char* bytes = (const unsigned char*)message;
    uint32_t type = 0;
    if (header.length >= sizeof(type)) memcpy(&type, bytes + sizeof(header), sizeof(type));
    if (!__atomic_load_n(&Pending.active, __ATOMIC_ACQUIRE)) Fail("that nobody waits for", type, header.targetId);
    if (type != Pending.type || header.targetId != Pending.unit || header.sourceType != GUEST_BLOCK_HOST) {
        Fail("that answers another request", type, header.targetId);
    }
    const uint32_t fixed = FixedReplySize(type);
    const uint32_t size = (uint32_t)sizeof(header) + header.length;
    if (size < fixed) Fail("too short", type, header.targetId);
    uint32_t dataLength = size - fixed;
    if (type == GUEST_BLOCK_READ + 1 || type == GUEST_BLOCK_WRITE + 1) {
        GUEST_BLOCK_IO_REPLY io;
        memcpy(&io, bytes, sizeof(io));
        if (io.tag != Pending.tag) Fail("with another tag", type, header.targetId);
        if (io.type == GUEST_BLOCK_READ + 1 && io.length != dataLength) Fail("whose length is not its data's", type,
                                                                               header.targetId);
    }
    if (dataLength > Pending.dataSize || (dataLength != 0 && type != GUEST_BLOCK_READ + 1)) {
        Fail("with more data than asked for", type, header.targetId);
    }
    memcpy(Pending.reply, bytes, fixed < Pending.replySize ? fixed : Pending.replySize);
    memcpy(Pending.data, bytes + fixed, dataLength);
    Pending.dataLength = dataLength;
    KERNEL_THREAD* waiter = Pending.waiter;
    __atomic_store_n(&Pending.active, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&Pending.done, 1, __ATOMIC_RELEASE);
    Host->ScheduleWakeup(waiter, 1);
    __atomic_store_n(&Pending.done, 2, __ATOMIC_RELEASE);
}

static void Send(int32_t unit, const void* body, uint32_t size) {
    GUEST_CHECK(size <= sizeof(Outgoing) - sizeof(GUEST_BUS_HEADER));
    const GUEST_BUS_HEADER header = {GUEST_BUS_GUEST, 0, GUEST_BLOCK_ENDPOINT, unit, size, 0};
    memcpy(Outgoing, &header, sizeof(header));
    memcpy(Outgoing + sizeof(header), body, size);
    Host->HostMessageSend((QOR_MESG*)Outgoing);
}

uint32_t BlockDriverExchange(int32_t unit, const void* body, uint32_t size, uint32_t expectedType, uint32_t tag,
                             void* reply, uint32_t replySize, void* data, uint32_t dataSize) {
    KERNEL_THREAD* self = Host->KernelThreadGetSelf();
    GUEST_CHECK(self != NULL);
    Pending.unit = expectedType == GUEST_BLOCK_COUNT + 1 ? -1 : unit;
    Pending.type = expectedType;
    Pending.tag = tag;
    Pending.reply = reply;
    Pending.replySize = replySize;
    Pending.data = data;
    Pending.dataSize = dataSize;
    Pending.waiter = self;
    Pending.done = 0;
    __atomic_store_n(&Pending.active, 1, __ATOMIC_RELEASE);
    Send(unit, body, size);
    /* The state goes to 1 before done is looked at, so a reply that comes after the look wakes the sleep. */
    for (;;) {
        Host->ScheduleSetState(1);
        if (__atomic_load_n(&Pending.done, __ATOMIC_ACQUIRE) != 0) break;
        Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    }
    Host->ScheduleSetState(0);
    while (__atomic_load_n(&Pending.done, __ATOMIC_ACQUIRE) != 2) GuestPause();
    return Pending.dataLength;
}

void BlockDriverSendOnly(int32_t unit, const void* body, uint32_t size) { Send(unit, body, size); }

uint32_t BlockDriverCount(void) {
    const uint32_t type = GUEST_BLOCK_COUNT;
    GUEST_BLOCK_COUNT_REPLY reply;
    BlockDriverExchange(0, &type, sizeof(type), GUEST_BLOCK_COUNT + 1, 0, &reply, sizeof(reply), NULL, 0);
    return reply.count;
}

void BlockDriverConfig(int32_t unit, char name[17], uint64_t* size) {
    const uint32_t type = GUEST_BLOCK_CONFIG;
    GUEST_BLOCK_CONFIG_REPLY reply;
    BlockDriverExchange(unit, &type, sizeof(type), GUEST_BLOCK_CONFIG + 1, 0, &reply, sizeof(reply), NULL, 0);
    memcpy(name, reply.name, sizeof(reply.name));
    name[sizeof(reply.name)] = '\0';
    *size = reply.size;
}

/* A read or write request's body: its fields after the header. */
#define REQUEST_FIELDS ((uint32_t)(sizeof(GUEST_BLOCK_REQUEST) - sizeof(GUEST_BUS_HEADER)))
static const void* RequestBody(const GUEST_BLOCK_REQUEST* request) {
    return (const unsigned char*)request + sizeof(GUEST_BUS_HEADER);
}

static uint32_t Piece(uint64_t remaining) {
    return remaining < BLOCK_DRIVER_PIECE ? (uint32_t)remaining : BLOCK_DRIVER_PIECE;
}

int32_t BlockDriverRead(int32_t unit, uint64_t offset, void* buffer, uint64_t length) {
    unsigned char* target = buffer;
    for (uint64_t done = 0; done < length;) {
        const uint32_t piece = Piece(length - done);
        const uint32_t tag = NextTag++;
        const GUEST_BLOCK_REQUEST request = {{0}, GUEST_BLOCK_READ, tag, offset + done, piece};
        GUEST_BLOCK_IO_REPLY reply;
        const uint32_t got = BlockDriverExchange(unit, RequestBody(&request), REQUEST_FIELDS, GUEST_BLOCK_READ + 1,
                                                 tag, &reply, sizeof(reply), target + done, piece);
        if (reply.status != 0) return reply.status;
        GUEST_CHECK(got == piece && reply.offset == offset + done);
        done += piece;
    }
    return 0;
}

int32_t BlockDriverWrite(int32_t unit, uint64_t offset, const void* buffer, uint64_t length) {
    static unsigned char body[sizeof(GUEST_BLOCK_REQUEST) + BLOCK_DRIVER_PIECE];
    const unsigned char* source = buffer;
    for (uint64_t done = 0; done < length;) {
        const uint32_t piece = Piece(length - done);
        const uint32_t tag = NextTag++;
        const GUEST_BLOCK_REQUEST request = {{0}, GUEST_BLOCK_WRITE, tag, offset + done, piece};
        memcpy(body, RequestBody(&request), REQUEST_FIELDS);
        memcpy(body + REQUEST_FIELDS, source + done, piece);
        GUEST_BLOCK_IO_REPLY reply;
        BlockDriverExchange(unit, body, REQUEST_FIELDS + piece, GUEST_BLOCK_WRITE + 1, tag, &reply, sizeof(reply), NULL,
                            0);
        if (reply.status != 0) return reply.status;
        GUEST_CHECK(reply.offset == offset + done && reply.length == piece);
        done += piece;
    }
    return 0;
}
