#pragma once
// The block protocol on the bus endpoint 'blok': the guest's block driver asks how many units there are, each
// unit's name and size, and reads and writes byte ranges; the endpoint id is the unit number. Every request gets
// exactly one reply. Layouts are packed and in host byte order; offsets count from the start of the message.

#include <cstddef>
#include <cstdint>

#include "Core/Shared/MessageProtocol.h"

enum : uint32_t {
    kBlockCountRequest = 1,
    kBlockCountReply = 2,
    kBlockConfigRequest = 3,
    kBlockConfigReply = 4,
    kBlockReadRequest = 5,
    kBlockReadReply = 6,
    kBlockWriteRequest = 7,
    kBlockWriteReply = 8,
};

// Status of a read or write reply besides 0 and the I/O failure 5: the unit does not exist.
inline constexpr int32_t kBlockStatusNoUnit = -1;

// The largest datagram either side handles; a read reply carries at most this much data.
inline constexpr uint32_t kBlockMessageMax = 65536;

#pragma pack(push, 1)

// Count and configuration requests carry only the type word. Read requests carry these fields; write requests
// carry them and then the data.
struct BLOCK_IO_REQUEST {
    QOR_MESG_HEADER header;
    uint32_t type;
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
};

struct BLOCK_COUNT_REPLY {
    QOR_MESG_HEADER header;  // target {'blok', -1}
    uint32_t type;
    uint32_t count;
};

struct BLOCK_CONFIG_REPLY {
    QOR_MESG_HEADER header;
    uint32_t type;
    char name[16];  // NUL-padded
    uint64_t size;
};

// Read reply (n data bytes follow, n in length) and write reply (length echoed).
struct BLOCK_IO_REPLY {
    QOR_MESG_HEADER header;
    uint32_t type;
    uint32_t tag;
    uint64_t offset;
    uint64_t length;
    int32_t status;
};

#pragma pack(pop)

static_assert(offsetof(BLOCK_IO_REQUEST, tag) == 28 && offsetof(BLOCK_IO_REQUEST, offset) == 32);
static_assert(offsetof(BLOCK_IO_REQUEST, length) == 40 && sizeof(BLOCK_IO_REQUEST) == 48);
static_assert(sizeof(BLOCK_COUNT_REPLY) == 32);
static_assert(offsetof(BLOCK_CONFIG_REPLY, name) == 28 && offsetof(BLOCK_CONFIG_REPLY, size) == 44);
static_assert(sizeof(BLOCK_CONFIG_REPLY) == 52);
static_assert(offsetof(BLOCK_IO_REPLY, status) == 48 && sizeof(BLOCK_IO_REPLY) == 52);

// Data bytes a read reply carries at most (a longer read is answered with this many): the whole reply fills one
// 65536-byte datagram.
inline constexpr uint32_t kBlockReadMax = kBlockMessageMax - sizeof(BLOCK_IO_REPLY);  // 65484
// Data bytes a write request can carry.
inline constexpr uint32_t kBlockWriteMax = kBlockMessageMax - sizeof(BLOCK_IO_REQUEST);  // 65488
