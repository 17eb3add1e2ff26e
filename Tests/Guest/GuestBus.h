/* The test guest kernel's endpoints on the host message bus, shared by the guest (C) and the tests that talk to it.
   Host processes send to these endpoints; the guest's answers go to whoever subscribed to their target.

   'echo' (any id): the guest sends the body back to ('echo', same id).
   'sink' (any id): the guest counts messages and body bytes.
   'ctrl' (any id): a GUEST_BUS_COMMAND, carried out by a guest kernel thread, which then sends a
                    GUEST_BUS_ACK to ('ctrl', 0) (all but QUIT).
   'blok' (any id): replies of the block-device helper, for the block driver (BlockDriver.h).
   'ipcd' (any id): Qn IPC messages of the host, for the Qn IPC peer, whose commands GuestQnIpc.h adds. */
#ifndef QOR_TEST_GUEST_BUS_H
#define QOR_TEST_GUEST_BUS_H

#include <stdint.h>

#define GUEST_BUS_CODE(a, b, c, d) \
    ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))
#define GUEST_BUS_GUEST GUEST_BUS_CODE('g', 'u', 's', 't')
#define GUEST_BUS_ECHO GUEST_BUS_CODE('e', 'c', 'h', 'o')
#define GUEST_BUS_SINK GUEST_BUS_CODE('s', 'i', 'n', 'k')
#define GUEST_BUS_CONTROL GUEST_BUS_CODE('c', 't', 'r', 'l')

/* The bus's message header as the guest sees it. */
typedef struct GUEST_BUS_HEADER {
    uint32_t sourceType;
    int32_t sourceId;
    uint32_t targetType;
    int32_t targetId;
    uint32_t length; /* body bytes after the header */
    uint32_t reserved;
} GUEST_BUS_HEADER;

#define GUEST_BUS_MESSAGE_MAX 65536 /* header and body: the bus receives at most this much at once */

enum GUEST_BUS_OPERATION {
    /* Sends count messages of size body bytes to (type, id): body word 0 is the message's sequence number from 0,
       byte i >= 4 is i & 0xff. The guest logs "Sent <count> messages to <type>:<id>" once all are queued. */
    GUEST_BUS_SEND = 1,
    /* Only the acknowledgement, with the sink's counters. */
    GUEST_BUS_REPORT = 2,
    /* Draws the colour bars into a new frame buffer and hands it to the host. */
    GUEST_BUS_FRAME_BUFFER = 3,
    /* Ends the command thread, and with it the scenarios that wait for it. */
    GUEST_BUS_QUIT = 4,
};

typedef struct GUEST_BUS_COMMAND {
    uint32_t operation;
    uint32_t type;
    int32_t id;
    uint32_t count;
    uint32_t size;
} GUEST_BUS_COMMAND;

typedef struct GUEST_BUS_ACK {
    uint32_t operation;
    uint32_t sinkMessages;
    uint64_t sinkBytes;
} GUEST_BUS_ACK;

#endif
