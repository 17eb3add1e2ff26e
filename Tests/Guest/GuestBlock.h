/* The block protocol as the test guest kernel's block driver speaks it on the bus endpoint 'blok' (the endpoint id
   is the unit number), shared by the guest (C) and the tests that check it against the helper's own definition.
   Layouts are packed, in host byte order; every request gets exactly one reply, in the order of the requests. */
#ifndef QOR_TEST_GUEST_BLOCK_H
#define QOR_TEST_GUEST_BLOCK_H

#include <stdint.h>

#include "Tests/Guest/GuestBus.h"

#define GUEST_BLOCK_ENDPOINT GUEST_BUS_CODE('b', 'l', 'o', 'k')
#define GUEST_BLOCK_HOST GUEST_BUS_CODE('h', 'o', 's', 't') /* the source of every reply */

enum GUEST_BLOCK_TYPE {
    GUEST_BLOCK_COUNT = 1, /* replies: the request's type + 1 */
    GUEST_BLOCK_CONFIG = 3,
    GUEST_BLOCK_READ = 5,
    GUEST_BLOCK_WRITE = 7,
};

#define GUEST_BLOCK_STATUS_IO_ERROR 5
#define GUEST_BLOCK_STATUS_NO_UNIT (-1)

/* One reply datagram holds at most 65536 bytes: a read returns at most this much data, a write carries at most
   this much. */
#define GUEST_BLOCK_READ_MAX 65484u
#define GUEST_BLOCK_WRITE_MAX 65488u

#pragma pack(push, 1)

/* Count and configuration requests are the header and the type word; reads are this; writes this and the data. */
typedef struct GUEST_BLOCK_REQUEST {
    GUEST_BUS_HEADER header;
    uint32_t type;
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
} GUEST_BLOCK_REQUEST;

typedef struct GUEST_BLOCK_COUNT_REPLY {
    GUEST_BUS_HEADER header; /* target ('blok', -1) */
    uint32_t type;
    uint32_t count;
} GUEST_BLOCK_COUNT_REPLY;

typedef struct GUEST_BLOCK_CONFIG_REPLY {
    GUEST_BUS_HEADER header;
    uint32_t type;
    char name[16]; /* NUL-padded; empty for a unit that does not exist */
    uint64_t size;
} GUEST_BLOCK_CONFIG_REPLY;

/* Read replies (followed by length data bytes) and write replies (length echoed). */
typedef struct GUEST_BLOCK_IO_REPLY {
    GUEST_BUS_HEADER header;
    uint32_t type;
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
    int32_t status;
} GUEST_BLOCK_IO_REPLY;

#pragma pack(pop)

/* What the block-write scenario leaves on a unit of size bytes (at least 1 MiB): the pattern in these ranges, zeros
   elsewhere. The ranges are the first sector, one across the first 64 KiB boundary, one of several requests around
   the middle, and the last page up to the very end. */
typedef struct GUEST_BLOCK_RANGE {
    uint64_t offset;
    uint64_t length;
} GUEST_BLOCK_RANGE;

#define GUEST_BLOCK_PATTERN_RANGES 4

static inline void GuestBlockPatternRanges(uint64_t size, GUEST_BLOCK_RANGE ranges[GUEST_BLOCK_PATTERN_RANGES]) {
    const GUEST_BLOCK_RANGE all[GUEST_BLOCK_PATTERN_RANGES] = {
        {0, 512}, {65536 - 1000, 3000}, {size / 2 - 70000, 140000}, {size - 4096, 4096}};
    for (int i = 0; i < GUEST_BLOCK_PATTERN_RANGES; ++i) ranges[i] = all[i];
}

/* The pattern's byte at offset of a unit: a reader (a later boot, or a test looking at the image file) can tell
   every byte from its neighbours and from another unit's. */
static inline unsigned char GuestBlockPatternByte(int32_t unit, uint64_t offset) {
    const uint64_t mixed = (offset >> 9) * 0x9E3779B1u + offset * 7u + (uint64_t)(uint32_t)unit * 101u;
    return (unsigned char)(mixed ^ (mixed >> 11));
}

#endif
