/* The test guest kernel's Qn IPC peer on the bus endpoint 'ipcd', shared by the guest (C) and the tests, which check
   it against the host library's own definition. A Qn IPC message is a 44-byte header and its data, in host byte
   order; the guest sends its messages to ('ipcd', 0), the host's to 'ipcd' reach the guest's receiver.

   The peer answers the host by itself on the ports it listens on: every DATA comes back as one DATA of the same
   bytes, a CLOSE is answered with a CLOSE. Everything else is done on 'ctrl' commands (GuestBus.h), whose fields
   carry the arguments below; each is acknowledged like every other command. The peer's connections to the host live
   in 16 slots; slot s uses the guest port GUEST_QNIPC_SLOT_PORT(s). What the peer sees is written to the log with
   the prefix "guest: Qn IPC". */
#ifndef QOR_TEST_GUEST_QNIPC_H
#define QOR_TEST_GUEST_QNIPC_H

#include <stdint.h>

#include "Tests/Guest/GuestBus.h"

#define GUEST_QNIPC_ENDPOINT GUEST_BUS_CODE('i', 'p', 'c', 'd')

enum GUEST_QNIPC_OPERATION { GUEST_QNIPC_CONNECT = 0, GUEST_QNIPC_DATA = 2, GUEST_QNIPC_CLOSE = 4,
                             GUEST_QNIPC_SHUTDOWN = 6 };

typedef struct GUEST_QNIPC_MESSAGE {
    uint32_t next;
    uint32_t prev;
    uint32_t newSocket;
    uint32_t operation;
    uint32_t clientIdLow;
    uint32_t clientIdHigh;
    uint32_t senderPort;
    uint32_t receiverPort;
    uint32_t length; /* data bytes that follow */
    uint32_t remaining;
    uint32_t sequence;
} GUEST_QNIPC_MESSAGE;

#define GUEST_QNIPC_FIRST_PORT 9000u
#define GUEST_QNIPC_PORTS 128u
#define GUEST_QNIPC_MAX_DATA 32768u
#define GUEST_QNIPC_SLOTS 16u
#define GUEST_QNIPC_SLOT_PORT(slot) (GUEST_QNIPC_FIRST_PORT + 100u + (slot))

enum GUEST_QNIPC_COMMAND {
    /* id: a guest port to listen on; count 1: log the size of every DATA that arrives there. */
    GUEST_QNIPC_LISTEN = 16,
    /* id: slot; count: the host port; type: the client id. Sends CONNECT and forgets what the slot saw before. */
    GUEST_QNIPC_CONNECT_SLOT = 17,
    /* id: slot; count: bytes of the slot's pattern to send next; size: the largest piece (0: 32768). */
    GUEST_QNIPC_SEND = 18,
    /* id: slot. Sends CLOSE. */
    GUEST_QNIPC_CLOSE_SLOT = 19,
    /* type: the client id whose connections end. */
    GUEST_QNIPC_SHUTDOWN_CLIENT = 20,
    /* count: the sequence number of the next message the guest sends. */
    GUEST_QNIPC_SEQUENCE = 21,
    /* id: slot; count: a GUEST_QNIPC_MALFORMED kind, sent on the slot's connection. */
    GUEST_QNIPC_MALFORMED = 22,
    /* id: slot. Logs "guest: Qn IPC slot S: sent N, back M bytes, pattern P" (P "matches" or "differs"). */
    GUEST_QNIPC_REPORT = 23,
};

enum GUEST_QNIPC_MALFORMED_KIND {
    GUEST_QNIPC_SHORT = 1,          /* a body of 20 bytes */
    GUEST_QNIPC_OVERSIZED = 2,      /* a DATA of 32769 bytes */
    GUEST_QNIPC_LENGTHS_DIFFER = 3, /* a DATA whose length says 100 and that carries 50 bytes */
    GUEST_QNIPC_UNKNOWN = 4,        /* operation 5 */
    GUEST_QNIPC_PORT_RANGE = 5,     /* a DATA from port 8999 */
    GUEST_QNIPC_EMPTY = 6,          /* a DATA of no bytes */
    GUEST_QNIPC_BEYOND_BUS = 7,     /* a bus message of 65636 bytes, more than a bus client receives at once */
};

/* Byte `offset` of slot's pattern: what the slot sends, and what the host sends back when it echoes. */
static inline uint8_t GuestQnIpcPatternByte(uint32_t slot, uint64_t offset) {
    return (uint8_t)(((uint32_t)offset * 2654435761u >> 13) + (uint32_t)(offset >> 20) + slot * 77u);
}

#endif
