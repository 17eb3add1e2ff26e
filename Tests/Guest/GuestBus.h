/* The test guest kernel's endpoints on the host message bus, shared by the guest (C) and the tests that talk to it.
   Host processes send to these endpoints; the guest's answers go to whoever subscribed to their target.

   'echo' (any id): the guest sends the body back to ('echo', same id).
   'sink' (any id): the guest counts messages and body bytes.
   'ctrl' (any id): a GUEST_BUS_COMMAND, possibly followed by a payload of at most GUEST_BUS_PAYLOAD_MAX bytes,
                    carried out by a guest kernel thread, which then sends a GUEST_BUS_ACK to ('ctrl', 0) (all but
                    QUIT).
   'blok' (any id): replies of the block-device helper, for the block driver (BlockDriver.h).
   'netw' (any id): frames of the network helper, for the network driver (GuestNet.h).
   'kbrd', 'mous', 'tuch' (any id): input, as the front-end sends it. Each message is logged decoded ("Input kbrd e0",
                    "Input mous x=4000 y=0000 buttons=5", "Input tuch 8000,0000 - ..." with every slot as x,y in hex
                    or "-" when free) and its body echoed to ('inpt', 0) after a u32 of its type; qor.input=quiet on
                    the kernel command line only counts them (GUEST_BUS_INPUT_REPORT). A 'mous' message with a
                    button down and every touching 'tuch' slot draw a 5x5 marker (GUEST_FRAME_MARKER) centred on
                    their point into the frame buffer and mark it dirty.
   'adio', 'camr', 'sens' (any id): the front-end's guest devices, for the device drivers (GuestDevices.h; their
                    'ctrl' operations are numbered from 64).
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
#define GUEST_BUS_KEYBOARD GUEST_BUS_CODE('k', 'b', 'r', 'd')
#define GUEST_BUS_MOUSE GUEST_BUS_CODE('m', 'o', 'u', 's')
#define GUEST_BUS_TOUCH GUEST_BUS_CODE('t', 'u', 'c', 'h')
#define GUEST_BUS_INPUT_ECHO GUEST_BUS_CODE('i', 'n', 'p', 't')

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
#define GUEST_BUS_PAYLOAD_MAX 2048  /* bytes after a GUEST_BUS_COMMAND */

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
    /* The agent calls the host (GuestAgent.c): payload "<path>" NUL "<body>", sent as a POST with that body to
       10.0.2.2:<id>, or with id 0 to the front-end address last announced with /setwindowsfrontendaddr. The guest
       logs "Agent call <path> answered <status>: <body>" (or "Agent call <path> failed") before the
       acknowledgement. */
    GUEST_BUS_AGENT_CALL = 5,
    /* The agent's answer to a path from now on: payload "<path>" NUL "<body>", count the status (0: the connection
       is closed unanswered). */
    GUEST_BUS_AGENT_ANSWER = 6,
    /* The acknowledgement carries the input counters ('kbrd', 'mous' and 'tuch' messages and body bytes) in place
       of the sink's. */
    GUEST_BUS_INPUT_REPORT = 7,
    /* Draws into the frame buffer, count naming what (GUEST_FRAME_DRAWING). */
    GUEST_BUS_FRAME_DRAW = 8,
};

enum GUEST_FRAME_DRAWING {
    /* An image that looks different under every turn and mirror: red grows to the right, green downwards, blue
       is bright in the top-left quarter only. Dirty. */
    GUEST_FRAME_PATTERN = 0,
    /* Eight bands of rows: every red, green and blue level of RGB565 and grey ramps. Dirty. */
    GUEST_FRAME_RAMPS = 1,
    /* A white square of a quarter of the height in the middle, without marking the frame buffer dirty. */
    GUEST_FRAME_UNMARKED = 2,
    /* A header whose pixels would run far past the frame buffer's end (width 8191). Dirty. */
    GUEST_FRAME_BAD_HEADER = 3,
    /* The good header again, the image unchanged. Dirty. */
    GUEST_FRAME_GOOD_HEADER = 4,
};

/* The input markers' colour, RGB565. */
#define GUEST_FRAME_MARKER 0xFC00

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
