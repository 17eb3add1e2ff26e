/* The test guest kernel's Qn IPC peer (GuestQnIpc.h). Its receiver part runs on the bus thread: it echoes DATA and
   answers CLOSE on the listening ports and follows the slots' connections. Its command part runs on the command
   thread: it opens, feeds and closes the slots' connections and sends what the tests ask for. The slots are set by
   the command thread and read by the receiver: a slot's fields are written before its state is published. */
#include "Tests/Guest/QnIpcPeer.h"

#include "Tests/Guest/GuestQnIpc.h"

/* Plays the guest end of a Qn IPC conversation over the bus, with two kinds of port. A listening
   port keeps no connection state: what arrives is turned around in its own buffer and sent back. A
   slot is a connection opened from here, whose bytes in both directions follow a pattern computed
   from the slot and the stream offset, so the receiver can check them without keeping copies. Both
   paths end in Send and draw on one sequence counter. A slot has to be connected before the host's
   messages can match it. */
enum { SLOT_FREE = 0, SLOT_OPEN = 1, SLOT_CLOSED = 2 };

typedef struct SLOT {
    int state;
    uint32_t clientLow;
    uint32_t clientHigh;
    uint32_t hostPort;
    /* Bytes sent so far on this connection, which is also the pattern offset of the next byte to
       send. */
    uint64_t sent;    /* command thread */
    /* Bytes received so far, which is also the pattern offset expected of the next byte. */
    uint64_t back;    /* receiver */
    /* Stays set after the first wrong byte until ConnectSlot clears it. */
    int differs;      /* receiver */
} SLOT;

static SLOT Slots[GUEST_QNIPC_SLOTS];
static uint8_t Listening[GUEST_QNIPC_PORTS]; /* 0, 1 listening, 2 listening and logging every DATA's size */
/* Shared by both threads and by every connection, hence the atomic increment in Send. It wraps
   from 0xFFFFFFFF to 0. */
static uint32_t NextSequence;

/* The command thread's messages: the largest of them passes the bus client's limit on purpose. */
#define OUTGOING_DATA (GUEST_BUS_MESSAGE_MAX - sizeof(GUEST_BUS_HEADER) - sizeof(GUEST_QNIPC_MESSAGE) + 100)
/* One buffer for the command thread, refilled for each message. In full it is
   GUEST_BUS_MESSAGE_MAX + 100 bytes. OUTGOING_DATA must also hold GUEST_QNIPC_MAX_DATA + 1 bytes,
   which SendMalformed fills for its oversized kind. */
static unsigned char Outgoing[sizeof(GUEST_BUS_HEADER) + sizeof(GUEST_QNIPC_MESSAGE) + OUTGOING_DATA];
static GUEST_QNIPC_MESSAGE* const OutgoingMessage = (GUEST_QNIPC_MESSAGE*)(Outgoing + sizeof(GUEST_BUS_HEADER));
static unsigned char* const OutgoingData = Outgoing + sizeof(GUEST_BUS_HEADER) + sizeof(GUEST_QNIPC_MESSAGE);

/* Returns the index into Listening, or -1. The subtraction is unsigned, so one comparison covers
   both ends: GUEST_QNIPC_FIRST_PORT - 1 wraps to 0xFFFFFFFF and fails it. */
static int PortIndex(uint32_t port) {
    return port - GUEST_QNIPC_FIRST_PORT < GUEST_QNIPC_PORTS ? (int)(port - GUEST_QNIPC_FIRST_PORT) : -1;
}

/* Sends a message whose bus body (the Qn IPC header and what follows) is bodySize bytes, stamped with the next
   sequence number; message is preceded by room for the bus header. */
static void Send(GUEST_QNIPC_MESSAGE* message, uint32_t bodySize) {
    /* A body too short for the whole Qn IPC header goes out unstamped and uses up no sequence
       number. */
    if (bodySize >= sizeof(GUEST_QNIPC_MESSAGE)) {
        message->sequence = __atomic_fetch_add(&NextSequence, 1, __ATOMIC_RELAXED);
    }
    const GUEST_BUS_HEADER header = {GUEST_BUS_GUEST, 0, GUEST_QNIPC_ENDPOINT, 0, bodySize, 0};
    unsigned char* bytes = (unsigned char*)message - sizeof(header);
    memcpy(bytes, &header, sizeof(header));
    Host->HostMessageSend((QOR_MESG*)bytes);
}

/* Rebuilds only the header in Outgoing and leaves OutgoingData alone, so a caller may fill the
   data before or after this call. Clearing first keeps fields of the previous message from leaking
   into this one. */
static void SlotHeader(uint32_t slot, uint32_t operation, uint32_t length) {
    memset(OutgoingMessage, 0, sizeof(*OutgoingMessage));
    OutgoingMessage->operation = operation;
    OutgoingMessage->clientIdLow = Slots[slot].clientLow;
    OutgoingMessage->clientIdHigh = Slots[slot].clientHigh;
    OutgoingMessage->senderPort = GUEST_QNIPC_SLOT_PORT(slot);
    OutgoingMessage->receiverPort = Slots[slot].hostPort;
    OutgoingMessage->length = length;
}

static void Report(uint32_t slot, const char* event) {
    GuestPrint("Qn IPC slot %u%s: sent %llu, back %llu bytes, pattern %s", slot, event,
               (unsigned long long)Slots[slot].sent,
               (unsigned long long)__atomic_load_n(&Slots[slot].back, __ATOMIC_ACQUIRE),
               __atomic_load_n(&Slots[slot].differs, __ATOMIC_RELAXED) ? "differs" : "matches");
}

/* The slot whose connection the host's message belongs to, or -1. */
static int FindSlot(const GUEST_QNIPC_MESSAGE* message) {
    const int slot = (int)message->receiverPort - (int)GUEST_QNIPC_SLOT_PORT(0);
    if (slot < 0 || slot >= (int)GUEST_QNIPC_SLOTS) return -1;
    const SLOT* s = &Slots[slot];
    /* The state is loaded first, with acquire, because the other fields may be read only once
       SLOT_OPEN is seen. Both ports and both halves of the client id must match, so a message left
       over from an earlier connection with another id is not counted. */
    if (__atomic_load_n(&s->state, __ATOMIC_ACQUIRE) != SLOT_OPEN || message->senderPort != s->hostPort ||
        message->clientIdLow != s->clientLow || message->clientIdHigh != s->clientHigh) {
        return -1;
    }
    return slot;
}

/* Checks by stream offset, so the host may split the data freely: 10 bytes and then 5 are compared
   with pattern offsets 0 to 9 and 10 to 14. */
static void SlotData(uint32_t slot, const unsigned char* data, uint32_t length) {
    SLOT* s = &Slots[slot];
    const uint64_t back = s->back;
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] != GuestQnIpcPatternByte(slot, back + i)) __atomic_store_n(&s->differs, 1, __ATOMIC_RELAXED);
    }
    /* Published after differs, so a reader that acquires this count and then loads differs sees
       the verdict on all the bytes counted. */
    __atomic_store_n(&s->back, back + length, __ATOMIC_RELEASE);
}

/* Answers the host on a listening port: the message goes back with the ports swapped. */
static void Answer(GUEST_QNIPC_MESSAGE* message) {
    const uint32_t port = message->receiverPort;
    message->receiverPort = message->senderPort;
    message->senderPort = port;
    message->next = message->prev = message->newSocket = message->remaining = 0;
    Send(message, sizeof(*message) + message->length);
}

void QnIpcPeerReceive(QOR_MESG* bus) {
    GUEST_BUS_HEADER* header = (GUEST_BUS_HEADER*)bus;
    /* Must come before any message field is read, and keeps the dataLength subtraction below from
       wrapping. */
    if (header->length < sizeof(GUEST_QNIPC_MESSAGE)) {
        GuestPrint("Qn IPC: dropped a body of %u bytes", header->length);
        return;
    }
    GUEST_QNIPC_MESSAGE* message = (GUEST_QNIPC_MESSAGE*)(header + 1);
    unsigned char* data = (unsigned char*)(message + 1);
    const uint32_t dataLength = header->length - (uint32_t)sizeof(*message);
    if (message->length != dataLength) {
        GuestPrint("Qn IPC: dropped operation %u whose length %u is not its %u data bytes", message->operation,
                   message->length, dataLength);
        return;
    }
    /* An open slot takes precedence over a listening port. For a closed slot FindSlot gives -1,
       and the message is then judged by its port alone. */
    const int slot = FindSlot(message);
    const int port = PortIndex(message->receiverPort);
    const uint8_t listening = port >= 0 ? __atomic_load_n(&Listening[port], __ATOMIC_ACQUIRE) : 0;
    switch (message->operation) {
        case GUEST_QNIPC_CONNECT:
            /* A connection is only logged, not recorded or answered; DATA on a listening port is
               echoed whether or not a CONNECT came first. */
            if (listening) {
                GuestPrint("Qn IPC: connection from host port %u to port %u", message->senderPort,
                           message->receiverPort);
            } else {
                GuestPrint("Qn IPC: CONNECT to port %u, which does not listen", message->receiverPort);
            }
            break;
        case GUEST_QNIPC_DATA:
            if (slot >= 0) {
                SlotData((uint32_t)slot, data, dataLength);
            } else if (listening) {
                if (listening == 2) GuestPrint("Qn IPC: DATA of %u bytes on port %u", dataLength, message->receiverPort);
                Answer(message);
            } else {
                GuestPrint("Qn IPC: DATA for port %u without a connection", message->receiverPort);
            }
            break;
        case GUEST_QNIPC_CLOSE:
            if (slot >= 0) {
                /* No CLOSE is sent back from here. Later messages for this connection no longer
                   match the slot. */
                __atomic_store_n(&Slots[slot].state, SLOT_CLOSED, __ATOMIC_RELEASE);
                Report((uint32_t)slot, " closed by the host");
            } else if (listening) {
                GuestPrint("Qn IPC: CLOSE from host port %u answered", message->senderPort);
                Answer(message);
            } else {
                GuestPrint("Qn IPC: CLOSE for port %u without a connection", message->receiverPort);
            }
            break;
        default:
            GuestPrint("Qn IPC: dropped operation %u", message->operation);
            break;
    }
}

static int CheckSlot(uint32_t slot) {
    if (slot < GUEST_QNIPC_SLOTS) return 1;
    GuestPrint("Qn IPC: no slot %u", slot);
    return 0;
}

/* Starts the slot afresh whatever its state was; a connection still open is forgotten without a
   CLOSE. */
static void ConnectSlot(uint32_t slot, uint32_t hostPort, uint32_t clientId) {
    SLOT* s = &Slots[slot];
    /* Taken out of use first, so that FindSlot does not start matching against half-written
       fields. */
    __atomic_store_n(&s->state, SLOT_FREE, __ATOMIC_RELEASE);
    s->clientLow = clientId;
    s->clientHigh = 0;
    s->hostPort = hostPort;
    s->sent = 0;
    __atomic_store_n(&s->back, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->differs, 0, __ATOMIC_RELAXED);
    /* Opened before the CONNECT goes out, so the host's first reply already finds the slot. */
    __atomic_store_n(&s->state, SLOT_OPEN, __ATOMIC_RELEASE);
    SlotHeader(slot, GUEST_QNIPC_CONNECT, 0);
    Send(OutgoingMessage, sizeof(GUEST_QNIPC_MESSAGE));
}

/* Sends count bytes in DATA messages of at most piece bytes: count 10 with piece 4 gives 4, 4 and
   2, and count 0 sends nothing. The slot's state is not consulted. As sent carries over between
   calls, the pattern continues where the last call stopped. */
static void SendPattern(uint32_t slot, uint32_t count, uint32_t piece) {
    if (piece == 0 || piece > GUEST_QNIPC_MAX_DATA) piece = GUEST_QNIPC_MAX_DATA;
    SLOT* s = &Slots[slot];
    for (uint32_t done = 0; done < count;) {
        const uint32_t length = count - done < piece ? count - done : piece;
        for (uint32_t i = 0; i < length; ++i) OutgoingData[i] = GuestQnIpcPatternByte(slot, s->sent + i);
        SlotHeader(slot, GUEST_QNIPC_DATA, length);
        Send(OutgoingMessage, sizeof(GUEST_QNIPC_MESSAGE) + length);
        s->sent += length;
        done += length;
    }
}

/* Starts from a valid empty DATA header and spoils it according to kind. The slot's sent count is
   left unchanged, so the next SendPattern continues as if this message had not existed. */
static void SendMalformed(uint32_t slot, uint32_t kind) {
    uint32_t data = 0;
    SlotHeader(slot, GUEST_QNIPC_DATA, 0);
    switch (kind) {
        case GUEST_QNIPC_SHORT:
            /* Cuts the body at 20 bytes and returns early, so the closing print does not appear
               for this kind. */
            Send(OutgoingMessage, 20);
            return;
        case GUEST_QNIPC_OVERSIZED:
            data = GUEST_QNIPC_MAX_DATA + 1;
            OutgoingMessage->length = data;
            break;
        case GUEST_QNIPC_LENGTHS_DIFFER:
            data = 50;
            /* The header claims 100 bytes while the body carries 50. */
            OutgoingMessage->length = 100;
            break;
        case GUEST_QNIPC_UNKNOWN:
            OutgoingMessage->operation = 5;
            break;
        case GUEST_QNIPC_PORT_RANGE:
            data = 10;
            OutgoingMessage->length = data;
            /* Length and data agree here, which leaves the sender port, one below the range, as
               the odd value. */
            OutgoingMessage->senderPort = GUEST_QNIPC_FIRST_PORT - 1;
            break;
        case GUEST_QNIPC_EMPTY:
            break;
        case GUEST_QNIPC_BEYOND_BUS:
            /* Fills Outgoing to its end, 100 bytes over GUEST_BUS_MESSAGE_MAX with the bus header
               included. */
            data = OUTGOING_DATA;
            OutgoingMessage->length = data;
            break;
        default:
            GuestPrint("Qn IPC: no malformed kind %u", kind);
            return;
    }
    /* Bytes a stream that took them in would show as a broken pattern. */
    memset(OutgoingData, 0xEE, data);
    Send(OutgoingMessage, sizeof(GUEST_QNIPC_MESSAGE) + data);
    GuestPrint("Qn IPC slot %u: sent malformed kind %u", slot, kind);
}

/* Returns 1 when the operation belongs to this peer, even if its slot, port or kind was rejected
   with a print, and 0 otherwise. The command's fields change meaning with the operation: count is
   a host port, a byte count, a sequence number or a malformed kind. */
int QnIpcPeerCommand(const GUEST_BUS_COMMAND* command) {
    /* A negative id becomes a huge unsigned value, -1 giving 4294967295, which CheckSlot refuses. */
    const uint32_t slot = (uint32_t)command->id;
    switch (command->operation) {
        case GUEST_QNIPC_LISTEN: {
            const int port = PortIndex((uint32_t)command->id);
            if (port < 0) {
                GuestPrint("Qn IPC: cannot listen on port %d", command->id);
                break;
            }
            /* Listening again on a port only switches its DATA logging; no command stops a port
               from listening. */
            __atomic_store_n(&Listening[port], command->count == 1 ? 2 : 1, __ATOMIC_RELEASE);
            GuestPrint("Qn IPC: listening on port %d", command->id);
            break;
        }
        case GUEST_QNIPC_CONNECT_SLOT:
            if (CheckSlot(slot)) ConnectSlot(slot, command->count, command->type);
            break;
        case GUEST_QNIPC_SEND:
            if (CheckSlot(slot)) SendPattern(slot, command->count, command->size);
            break;
        case GUEST_QNIPC_CLOSE_SLOT:
            if (!CheckSlot(slot)) break;
            SlotHeader(slot, GUEST_QNIPC_CLOSE, 0);
            /* Closed before the message is sent, so a CLOSE coming back does not match the slot
               and is not reported as closed by the host. */
            __atomic_store_n(&Slots[slot].state, SLOT_CLOSED, __ATOMIC_RELEASE);
            Send(OutgoingMessage, sizeof(GUEST_QNIPC_MESSAGE));
            break;
        case GUEST_QNIPC_SHUTDOWN_CLIENT:
            /* Concerns a whole client rather than one slot, so both ports stay 0 and no slot's
               state changes. */
            memset(OutgoingMessage, 0, sizeof(*OutgoingMessage));
            OutgoingMessage->operation = GUEST_QNIPC_SHUTDOWN;
            OutgoingMessage->clientIdLow = command->type;
            Send(OutgoingMessage, sizeof(GUEST_QNIPC_MESSAGE));
            break;
        case GUEST_QNIPC_SEQUENCE:
            /* The next stamped message from either thread carries exactly this number, which lets
               a test start just below the wrap. */
            __atomic_store_n(&NextSequence, command->count, __ATOMIC_RELAXED);
            break;
        case GUEST_QNIPC_MALFORMED:
            if (CheckSlot(slot)) SendMalformed(slot, command->count);
            break;
        case GUEST_QNIPC_REPORT:
            if (CheckSlot(slot)) Report(slot, "");
            break;
        default:
            return 0;
    }
    return 1;
}
