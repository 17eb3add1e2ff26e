/* The test guest kernel's block driver: it speaks the block protocol (GuestBlock.h) with the host's block-device
   helper over the bus. As a real guest's block layer does, it keeps several requests in flight (up to
   BLOCK_DRIVER_DEPTH, and no more than BLOCK_DRIVER_WINDOW bytes of data) and cuts ranges into the protocol's largest
   pieces. One kernel thread at a time may use the
   driver; it waits on its state word until the bus receiver has handed it the reply it needs. Replies come in the
   order of the requests: one that does not answer the oldest request in flight (another type, unit or tag, or one
   that nobody waits for) stops the service with a BUG line. */
#ifndef QOR_TEST_GUEST_BLOCK_DRIVER_H
#define QOR_TEST_GUEST_BLOCK_DRIVER_H

#include "Tests/Guest/GuestBlock.h"
#include "Tests/Guest/Runtime.h"

#define BLOCK_DRIVER_DEPTH 128
/* Data in flight stays within what the service's bus socket takes at once with the usual 4 MiB socket buffers, so
   that a request seldom waits in the service's send queue (and is copied there). */
#define BLOCK_DRIVER_WINDOW (2u << 20)

/* Called by the bus receiver with every message for 'blok', which it takes over: a read reply's data stays in the
   message until the sender collects it, and the driver releases the message then. */
void BlockDriverReceive(QOR_MESG* message);

uint32_t BlockDriverCount(void);
/* The unit's name (NUL-terminated, at most 15 characters) and size; an empty name and 0 for a missing unit. */
void BlockDriverConfig(int32_t unit, char name[17], uint64_t* size);

/* One range to read into or write from buffer. */
typedef struct BLOCK_DRIVER_TRANSFER {
    int32_t unit;
    int write;
    uint64_t offset;
    void* buffer;
    uint64_t length;
} BLOCK_DRIVER_TRANSFER;

/* Carries out the transfers in their order, in requests of at most GUEST_BLOCK_READ_MAX (reads) or
   GUEST_BLOCK_WRITE_MAX (writes) bytes with several in flight. Returns the status of the first request that
   failed, else 0; after a failure no new request is sent, and those in flight are waited for. */
int32_t BlockDriverTransfer(const BLOCK_DRIVER_TRANSFER* transfers, uint32_t count);
int32_t BlockDriverRead(int32_t unit, uint64_t offset, void* buffer, uint64_t length);
int32_t BlockDriverWrite(int32_t unit, uint64_t offset, const void* buffer, uint64_t length);

/* The raw exchange under the calls above, alone in flight: sends the body to ('blok', unit) and waits for the reply
   of expectedType. The reply's fixed part is copied into reply (replySize bytes at most), a read reply's data into
   data (at most dataSize bytes, more is a failure); returns the number of data bytes. The body may be malformed on
   purpose: expectedType, unit and tag (for read and write replies) say what must come back. */
uint32_t BlockDriverExchange(int32_t unit, const void* body, uint32_t size, uint32_t expectedType, uint32_t tag,
                             void* reply, uint32_t replySize, void* data, uint32_t dataSize);
/* Sends a body that must get no reply: a reply to it would arrive while a later exchange waits, and fail it. */
void BlockDriverSendOnly(int32_t unit, const void* body, uint32_t size);

#endif
