#include "Core/BlockDevice/BlockImageFormat.h"

#include <sys/file.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

const char* ContextGetExtension(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot != nullptr ? dot + 1 : nullptr;
}

bool SparseChunksForSize(uint64_t bytes, uint32_t chunkSize, uint32_t* totalChunks) {
    const uint64_t chunks = bytes / chunkSize + (bytes % chunkSize != 0 ? 1 : 0);
    if (chunks > UINT32_MAX) return false;
    *totalChunks = static_cast<uint32_t>(chunks);
    return true;
}

SPARSE_MAP_HEADER SparseMapReadHeader(const void* map, uint64_t length) {
    SPARSE_MAP_HEADER header {};
    memcpy(&header, map, length < sizeof(header) ? static_cast<size_t>(length) : sizeof(header));
    return header;
}

uint32_t SparseMapGetEntry(const void* map, uint32_t chunk) {
    uint32_t slot;
    memcpy(&slot, static_cast<const unsigned char*>(map) + SparseMapLength(chunk), sizeof(slot));
    return slot;
}

void SparseMapSetEntry(void* map, uint32_t chunk, uint32_t slot) {
    memcpy(static_cast<unsigned char*>(map) + SparseMapLength(chunk), &slot, sizeof(slot));
}

void SparseMapSetAllocated(void* map, uint32_t allocated) {
    memcpy(static_cast<unsigned char*>(map) + offsetof(SPARSE_MAP_HEADER, allocatedChunks), &allocated,
           sizeof(allocated));
}

namespace {

// Walks the index of a map whose header checks passed: every used slot below the count and used once, except one
// entry at the count itself (what an allocation cut short leaves).
void SparseMapCheckIndex(const void* map, SPARSE_MAP_CHECK* check) {
    const SPARSE_MAP_HEADER& header = check->header;
    std::vector<bool> used(header.allocatedChunks);
    bool pending = false;  // an entry at the count was seen
    uint32_t pendingChunk = 0;
    for (uint32_t chunk = 0; chunk < header.totalChunks; ++chunk) {
        const uint32_t slot = SparseMapGetEntry(map, chunk);
        if (slot == kSparseUnallocated) continue;
        ++check->counted;
        check->chunk = chunk;
        check->slot = slot;
        if (slot > header.allocatedChunks) {
            check->problem = kSparseMapSlotBeyondCount;
            return;
        }
        const bool shared = slot == header.allocatedChunks ? pending : static_cast<bool>(used[slot]);
        if (shared) {
            check->problem = kSparseMapSlotShared;
            return;
        }
        if (slot == header.allocatedChunks) {
            pending = true;
            pendingChunk = chunk;
        } else {
            used[slot] = true;
        }
    }
    if (pending && check->counted != header.allocatedChunks + 1) {
        // Not the last step of an allocation: a slot below the count is unused and this one has no data.
        check->problem = kSparseMapSlotBeyondCount;
        check->chunk = pendingChunk;
        check->slot = header.allocatedChunks;
    } else if (check->counted != header.allocatedChunks) {
        check->problem = kSparseMapCountWrong;
        check->repairable = pending;
    }
}

}  // namespace

SPARSE_MAP_CHECK SparseMapCheck(const void* map, uint64_t length) {
    SPARSE_MAP_CHECK check {kSparseMapSound, SparseMapReadHeader(map, length), 0, 0, 0, false};
    const SPARSE_MAP_HEADER& header = check.header;
    if (header.magic != kSparseMapMagic) {
        check.problem = kSparseMapBadMagic;
    } else if (header.chunkSize == 0) {
        // Every offset is divided by it.
        check.problem = kSparseMapBadChunkSize;
    } else if (header.allocatedChunks > header.totalChunks) {
        check.problem = kSparseMapAllocatedAboveTotal;
    } else if (length < SparseMapLength(header.totalChunks)) {
        check.problem = kSparseMapTooShort;
    } else {
        SparseMapCheckIndex(map, &check);
    }
    return check;
}

void SparseMapRepair(void* map, const SPARSE_MAP_CHECK& check) {
    if (check.repairable) SparseMapSetAllocated(map, check.counted);
}

void SparseMapProblemText(const SPARSE_MAP_CHECK& check, char* buffer, size_t size) {
    const SPARSE_MAP_HEADER& header = check.header;
    switch (check.problem) {
        case kSparseMapSound: snprintf(buffer, size, "%s", ""); break;
        case kSparseMapBadMagic: snprintf(buffer, size, "Invalid sparse block device magic 0x%08x", header.magic); break;
        case kSparseMapBadChunkSize:
            snprintf(buffer, size, "Invalid sparse block device chunk size %u", header.chunkSize);
            break;
        case kSparseMapAllocatedAboveTotal:
            snprintf(buffer, size, "Sparse block device allocated chunk count greater than total chunk count, %u > %u",
                     header.allocatedChunks, header.totalChunks);
            break;
        case kSparseMapTooShort:
            snprintf(buffer, size, "Sparse block device map too short for total chunk count %u", header.totalChunks);
            break;
        case kSparseMapSlotBeyondCount:
            snprintf(buffer, size, "Sparse block device chunk %u is in slot %u, beyond allocated chunk count %u",
                     check.chunk, check.slot, header.allocatedChunks);
            break;
        case kSparseMapSlotShared:
            snprintf(buffer, size, "Sparse block device chunk %u is in slot %u, which another chunk uses", check.chunk,
                     check.slot);
            break;
        case kSparseMapCountWrong:
            snprintf(buffer, size, "Sparse block device allocated chunk count is wrong, %u != %u", check.counted,
                     header.allocatedChunks);
            break;
    }
}

int ImageLock(int file, bool exclusive) {
    while (flock(file, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}
