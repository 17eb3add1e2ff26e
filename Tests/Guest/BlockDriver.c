/* The test guest kernel's block driver (BlockDriver.h). Requests in flight sit in a ring of slots, oldest first:
   the sender fills a slot, sends, and moves on while the window has room; the bus receiver checks each reply against
   the oldest slot, hands it to the slot and wakes the sender only when the sender waits for that very slot. A read
   reply's data is copied out by the sender when it collects the slot, not by the receiver: the bus thread that runs
   the receiver also takes every datagram off the socket, and a copy there would make it the slowest stage of a
   sequential read. */
#include "Tests/Guest/BlockDriver.h"

/* Room for requests larger than one datagram, which the scenarios send on purpose. */
static unsigned char Outgoing[2 * GUEST_BUS_MESSAGE_MAX];

/* One request in flight. done goes 0 -> 1 once the reply is copied out, and -> 2 once the receiver no longer
   touches the slot or the sender's thread. A late wake-up of a sender that already goes on is harmless (its sleeps
   look at their own condition again), and a slot filled again meanwhile keeps its 0 (the receiver moves only a 1 on
   to 2), so only a sender about to leave the driver waits for 2: its thread may end then. */
typedef struct SLOT {
    int32_t unit; /* the reply's target id */
    uint32_t type;
    uint32_t tag;
    void* reply;
    uint32_t replySize;
    void* data;
    uint32_t dataSize;
    uint32_t dataLength;
    /* The reply whose data is still to be copied out (owned by the slot until then), or NULL. */
    QOR_MESG* message;
    uint32_t dataOffset;
    GUEST_BLOCK_IO_REPLY io; /* the fixed part of a ranged request's reply */
    uint64_t offset;         /* what a ranged request's reply must echo */
    uint32_t piece;
    KERNEL_THREAD* waiter; /* set while the sender sleeps for this slot */
    int done;
} SLOT;

static SLOT Slots[BLOCK_DRIVER_DEPTH];
/* Requests sent, replies received (the receiver's count) and replies collected by the sender. */
static uint32_t Sent;
static uint32_t Answered;
static uint32_t Collected;
/* Data bytes of the requests sent and not yet collected (the sender's count). */
static uint32_t InFlight;

static uint32_t NextTag = 1;

/* Spin-wait hints before a sender that leaves the driver gives up its processor (a few microseconds). */
#define QUIESCE_SPINS 200
/* Spin-wait hints before a sender sleeps for a reply: a reply that is due within some microseconds is taken without
   a sleep and a wake-up, which cost more than that when the processor that runs the sender idles meanwhile. */
#define WAIT_SPINS 1000

static void Fail(const char* what, uint32_t type, int32_t unit, const SLOT* slot) {
    GuestPrint("Block reply %s: type %u for unit %d, waiting for type %u of unit %d", what, type, unit,
               slot != NULL ? slot->type : 0, slot != NULL ? slot->unit : 0);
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

void BlockDriverReceive(QOR_MESG* message) {
    GUEST_BUS_HEADER header;
    memcpy(&header, message, sizeof(header));
    const unsigned char* bytes = (const unsigned char*)message;
    uint32_t type = 0;
    if (header.length >= sizeof(type)) memcpy(&type, bytes + sizeof(header), sizeof(type));
    const uint32_t answered = Answered;
    if (__atomic_load_n(&Sent, __ATOMIC_ACQUIRE) == answered) Fail("that nobody waits for", type, header.targetId, 0);
    SLOT* slot = &Slots[answered % BLOCK_DRIVER_DEPTH];
    if (type != slot->type || header.targetId != slot->unit || header.sourceType != GUEST_BLOCK_HOST) {
        Fail("that answers another request", type, header.targetId, slot);
    }
    const uint32_t fixed = FixedReplySize(type);
    const uint32_t size = (uint32_t)sizeof(header) + header.length;
    if (size < fixed) Fail("too short", type, header.targetId, slot);
    uint32_t dataLength = size - fixed;
    if (type == GUEST_BLOCK_READ + 1 || type == GUEST_BLOCK_WRITE + 1) {
        GUEST_BLOCK_IO_REPLY io;
        memcpy(&io, bytes, sizeof(io));
        if (io.tag != slot->tag) Fail("with another tag", type, header.targetId, slot);
        if (io.type == GUEST_BLOCK_READ + 1 && io.length != dataLength) {
            Fail("whose length is not its data's", type, header.targetId, slot);
        }
    }
    if (dataLength > slot->dataSize || (dataLength != 0 && type != GUEST_BLOCK_READ + 1)) {
        Fail("with more data than asked for", type, header.targetId, slot);
    }
    memcpy(slot->reply, bytes, fixed < slot->replySize ? fixed : slot->replySize);
    slot->dataLength = dataLength;
    slot->dataOffset = fixed;
    slot->message = NULL;
    if (dataLength != 0) {
        slot->message = message;
    } else {
        Host->HostMessageRelease(message);
    }
    Answered = answered + 1;
    /* done before waiter is looked at, as the sender sets waiter before it looks at done: one of the two sees the
       other. */
    __atomic_store_n(&slot->done, 1, __ATOMIC_SEQ_CST);
    KERNEL_THREAD* waiter = __atomic_load_n(&slot->waiter, __ATOMIC_SEQ_CST);
    if (waiter != NULL) Host->ScheduleWakeup(waiter, 1);
    int finishing = 1;
    __atomic_compare_exchange_n(&slot->done, &finishing, 2, 0, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

/* Sends the body to the unit; a body already in place in the outgoing message (a write's data) is not copied. */
static void Send(int32_t unit, const void* body, uint32_t size) {
    GUEST_CHECK(size <= sizeof(Outgoing) - sizeof(GUEST_BUS_HEADER));
    const GUEST_BUS_HEADER header = {GUEST_BUS_GUEST, 0, GUEST_BLOCK_ENDPOINT, unit, size, 0};
    memcpy(Outgoing, &header, sizeof(header));
    if (body != Outgoing + sizeof(header)) memcpy(Outgoing + sizeof(header), body, size);
    Host->HostMessageSend((QOR_MESG*)Outgoing);
}

/* Fills the next slot and sends the body; the window must have room. */
static SLOT* Submit(int32_t unit, const void* body, uint32_t size, uint32_t expectedType, uint32_t tag, void* reply,
                    uint32_t replySize, void* data, uint32_t dataSize) {
    GUEST_CHECK(Sent - Collected < BLOCK_DRIVER_DEPTH);
    SLOT* slot = &Slots[Sent % BLOCK_DRIVER_DEPTH];
    slot->unit = expectedType == GUEST_BLOCK_COUNT + 1 ? -1 : unit;
    slot->type = expectedType;
    slot->tag = tag;
    slot->reply = reply;
    slot->replySize = replySize;
    slot->data = data;
    slot->dataSize = dataSize;
    __atomic_store_n(&slot->waiter, NULL, __ATOMIC_RELAXED);
    __atomic_store_n(&slot->done, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&Sent, Sent + 1, __ATOMIC_RELEASE);
    Send(unit, body, size);
    return slot;
}

/* Waits until the reply of request number index has been handled by the receiver. */
static void WaitFor(uint32_t index) {
    SLOT* slot = &Slots[index % BLOCK_DRIVER_DEPTH];
    for (uint32_t spins = 0; spins <= WAIT_SPINS; ++spins) {
        if (__atomic_load_n(&slot->done, __ATOMIC_ACQUIRE) != 0) return;
        GuestPause();
    }
    __atomic_store_n(&slot->waiter, Host->KernelThreadGetSelf(), __ATOMIC_SEQ_CST);
    /* The state goes to 1 before done is looked at, so a reply that comes after the look wakes the sleep. */
    for (;;) {
        Host->ScheduleSetState(1);
        if (__atomic_load_n(&slot->done, __ATOMIC_SEQ_CST) != 0) break;
        Host->ScheduleTimeout(SCHEDULE_TIMEOUT_NONE);
    }
    Host->ScheduleSetState(0);
}

/* Before the sender leaves the driver: no receiver still wakes its thread. The receiver is inside a wake-up of
   this very thread then, which seldom lasts longer than a short spin; when it does, the receiver has most likely
   lost its processor to the thread it woke, so this one sleeps (a wake-up still on its way ends the sleep early)
   rather than spin away its time slice. */
static void Quiesce(void) {
    for (uint32_t i = 0; i < BLOCK_DRIVER_DEPTH; ++i) {
        for (uint32_t spins = 0; __atomic_load_n(&Slots[i].done, __ATOMIC_ACQUIRE) == 1; ++spins) {
            if (spins < QUIESCE_SPINS) {
                GuestPause();
                continue;
            }
            Host->ScheduleSetState(1);
            if (__atomic_load_n(&Slots[i].done, __ATOMIC_ACQUIRE) == 1) Host->ScheduleTimeout(1);
            Host->ScheduleSetState(0);
        }
    }
}

/* Waits for the oldest request in flight and takes its slot back, with its data copied out. */
static SLOT* Collect(void) {
    GUEST_CHECK(Collected != Sent);
    WaitFor(Collected);
    SLOT* slot = &Slots[Collected++ % BLOCK_DRIVER_DEPTH];
    if (slot->message != NULL) {
        memcpy(slot->data, (const unsigned char*)slot->message + slot->dataOffset, slot->dataLength);
        Host->HostMessageRelease(slot->message);
        slot->message = NULL;
    }
    return slot;
}

uint32_t BlockDriverExchange(int32_t unit, const void* body, uint32_t size, uint32_t expectedType, uint32_t tag,
                             void* reply, uint32_t replySize, void* data, uint32_t dataSize) {
    GUEST_CHECK(Host->KernelThreadGetSelf() != NULL && Sent == Collected);
    Submit(unit, body, size, expectedType, tag, reply, replySize, data, dataSize);
    const uint32_t length = Collect()->dataLength;
    Quiesce();
    return length;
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

/* A read or write request's fields after the header. */
#define REQUEST_FIELDS ((uint32_t)(sizeof(GUEST_BLOCK_REQUEST) - sizeof(GUEST_BUS_HEADER)))

/* Sends one piece of a transfer: a write's data goes straight into the outgoing message. */
static void SubmitPiece(const BLOCK_DRIVER_TRANSFER* transfer, uint64_t done, uint32_t piece) {
    const uint32_t type = transfer->write ? GUEST_BLOCK_WRITE : GUEST_BLOCK_READ;
    const uint32_t tag = NextTag++;
    const GUEST_BLOCK_REQUEST request = {{0}, type, tag, transfer->offset + done, piece};
    unsigned char* body = Outgoing + sizeof(GUEST_BUS_HEADER);
    memcpy(body, (const unsigned char*)&request + sizeof(GUEST_BUS_HEADER), REQUEST_FIELDS);
    uint32_t size = REQUEST_FIELDS;
    unsigned char* target = (unsigned char*)transfer->buffer + done;
    if (transfer->write) {
        memcpy(body + REQUEST_FIELDS, target, piece);
        size += piece;
    }
    SLOT* slot = &Slots[Sent % BLOCK_DRIVER_DEPTH];
    slot->offset = request.offset;
    slot->piece = piece;
    InFlight += piece;
    Submit(transfer->unit, body, size, type + 1, tag, &slot->io, sizeof(slot->io), transfer->write ? NULL : target,
           transfer->write ? 0 : piece);
}

/* Collects the oldest request and folds its status into the first failure seen. */
static void CollectPiece(int32_t* status) {
    const SLOT* slot = Collect();
    InFlight -= slot->piece;
    if (slot->io.status != 0) {
        if (*status == 0) *status = slot->io.status;
        return;
    }
    GUEST_CHECK(slot->io.offset == slot->offset);
    if (slot->type == GUEST_BLOCK_READ + 1) {
        GUEST_CHECK(slot->dataLength == slot->piece);
    } else {
        GUEST_CHECK(slot->io.length == slot->piece);
    }
}

int32_t BlockDriverTransfer(const BLOCK_DRIVER_TRANSFER* transfers, uint32_t count) {
    GUEST_CHECK(Host->KernelThreadGetSelf() != NULL && Sent == Collected);
    int32_t status = 0;
    for (uint32_t i = 0; i < count && status == 0; ++i) {
        const BLOCK_DRIVER_TRANSFER* transfer = &transfers[i];
        const uint32_t largest = transfer->write ? GUEST_BLOCK_WRITE_MAX : GUEST_BLOCK_READ_MAX;
        for (uint64_t done = 0; done < transfer->length && status == 0;) {
            const uint64_t left = transfer->length - done;
            const uint32_t piece = left < largest ? (uint32_t)left : largest;
            /* A full window (in requests or in bytes) is drained by half before more goes out: one wake-up per
               half window, not per reply (replies come in order, so the earlier ones are there too). */
            if (Sent - Collected == BLOCK_DRIVER_DEPTH || InFlight + piece > BLOCK_DRIVER_WINDOW) {
                const uint32_t half = (Sent - Collected + 1) / 2;
                WaitFor(Collected + half - 1);
                for (uint32_t n = 0; n < half; ++n) CollectPiece(&status);
            }
            if (status != 0) break;
            SubmitPiece(transfer, done, piece);
            done += piece;
        }
    }
    while (Collected != Sent) CollectPiece(&status);
    Quiesce();
    return status;
}

int32_t BlockDriverRead(int32_t unit, uint64_t offset, void* buffer, uint64_t length) {
    const BLOCK_DRIVER_TRANSFER transfer = {unit, 0, offset, buffer, length};
    return BlockDriverTransfer(&transfer, 1);
}

int32_t BlockDriverWrite(int32_t unit, uint64_t offset, const void* buffer, uint64_t length) {
    const BLOCK_DRIVER_TRANSFER transfer = {unit, 1, offset, (void*)buffer, length};
    return BlockDriverTransfer(&transfer, 1);
}
