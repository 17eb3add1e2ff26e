#include "Core/BlockDevice/BlockImageFormat.h"

#include <cstdio>
#include <cstring>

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

SPARSE_MAP_CHECK SparseMapCheck(const void* map, uint64_t length) {
    SPARSE_MAP_CHECK check {kSparseMapSound, SparseMapReadHeader(map, length), 0};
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
        for (uint32_t chunk = 0; chunk < header.totalChunks; ++chunk) {
            if (SparseMapGetEntry(map, chunk) != kSparseUnallocated) ++check.counted;
        }
        if (check.counted != header.allocatedChunks) check.problem = kSparseMapCountWrong;
    }
    return check;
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
        case kSparseMapCountWrong:
            snprintf(buffer, size, "Sparse block device allocated chunk count is wrong, %u != %u", check.counted,
                     header.allocatedChunks);
            break;
    }
}
