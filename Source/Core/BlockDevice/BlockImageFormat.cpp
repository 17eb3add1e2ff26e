/*
 * Reads, checks and repairs the map of a sparse image held in memory, and supplies the extension,
 * size and lock helpers for images. The map is a header followed by one entry per chunk, which
 * names the chunk's slot in the store or marks it unallocated. SparseMapCheck describes the first
 * problem it finds; its result then goes to SparseMapProblemText for a message and to
 * SparseMapRepair for the fix. The other functions expect a map that has passed the check, except
 * SparseMapReadHeader.
 */
#include "Core/BlockDevice/BlockImageFormat.h"

#include <sys/file.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

// Returns a pointer into the path, behind its last dot: "a.b.fs" gives "fs". The whole path is
// searched, so "dir.d/disk" gives "d/disk".
const char* ContextGetExtension(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot != nullptr ? dot + 1 : nullptr;
}

bool SparseChunksForSize(uint64_t bytes, uint32_t chunkSize, uint32_t* totalChunks) {
    // Division and remainder avoid the overflow that rounding up by addition could cause. With
    // chunks of 4096, 10000 bytes give 2 + 1 = 3. The chunk size must not be 0.
    const uint64_t chunks = bytes / chunkSize + (bytes % chunkSize != 0 ? 1 : 0);
    // The total is left untouched on failure.
    if (chunks > UINT32_MAX) return false;
    *totalChunks = static_cast<uint32_t>(chunks);
    return true;
}

SPARSE_MAP_HEADER SparseMapReadHeader(const void* map, uint64_t length) {
    SPARSE_MAP_HEADER header {};
    // A map shorter than the header leaves the remaining fields 0 instead of reading past its end.
    memcpy(&header, map, length < sizeof(header) ? static_cast<size_t>(length) : sizeof(header));
    return header;
}

uint32_t SparseMapGetEntry(const void* map, uint32_t chunk) {
    uint32_t slot;
    // SparseMapLength serves as an offset here: a map of n entries ends exactly where entry n
    // begins. memcpy spares the code any demand on alignment. The chunk must lie below the total.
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

// The length of the run of used slots from the count up; used has a flag for every slot.
uint32_t SparseMapUncountedRun(const SPARSE_MAP_HEADER& header, const std::vector<bool>& used) {
    // With a count of 3 and slots 3, 4 and 6 used, the run is 2: it stops at the gap in slot 4 + 1
    // = 5.
    uint32_t run = 0;
    while (header.allocatedChunks + run < header.totalChunks && used[header.allocatedChunks + run]) ++run;
    return run;
}

// Walks the index of a map whose header checks passed: every slot below the total used once at most, every slot
// below the count used. Entries at or beyond the count are allocations whose count was never written: those that
// run on from the count in consecutive slots are counted by the repair, any others dropped.
void SparseMapCheckIndex(const void* map, SPARSE_MAP_CHECK* check) {
    const SPARSE_MAP_HEADER& header = check->header;
    std::vector<bool> used(header.totalChunks);
    uint32_t uncounted = 0;  // used entries at or beyond the count
    uint32_t highestChunk = 0;
    uint32_t highestSlot = 0;
    for (uint32_t chunk = 0; chunk < header.totalChunks; ++chunk) {
        const uint32_t slot = SparseMapGetEntry(map, chunk);
        if (slot == kSparseUnallocated) continue;
        ++check->counted;
        check->chunk = chunk;
        check->slot = slot;
        // Must come before the lookup below, which would otherwise index past the end of the
        // flags.
        if (slot >= header.totalChunks) {
            check->problem = kSparseMapSlotBeyondCount;
            return;
        }
        // Two chunks in one slot would overwrite each other's data. Nothing in the map tells which
        // one owns it, so this is not repairable.
        if (used[slot]) {
            check->problem = kSparseMapSlotShared;
            return;
        }
        used[slot] = true;
        if (slot < header.allocatedChunks) continue;
        // The first such entry is taken unconditionally: with a count of 0, slot 0 would not
        // exceed the initial highest slot and the wrong chunk would be reported.
        if (uncounted++ == 0 || slot > highestSlot) {
            highestChunk = chunk;
            highestSlot = slot;
        }
    }
    // Slots are unique by now, so comparing numbers proves that no slot below the count is free.
    const bool belowCountUsed = check->counted - uncounted == header.allocatedChunks;
    // With 8 chunks in total, count 3 and slots 0, 1, 2, 3, 5, two entries are uncounted but the
    // run is 1, so slot 5 is reported, repairably. Slots 0, 1, 3 match the count in number, yet
    // slot 2 is free: reported, not repairable.
    if (uncounted > 0 && (!belowCountUsed || SparseMapUncountedRun(header, used) != uncounted)) {
        check->problem = kSparseMapSlotBeyondCount;
        check->chunk = highestChunk;
        check->slot = highestSlot;
        check->repairable = belowCountUsed;
    } else if (check->counted != header.allocatedChunks) {
        // Slots 0 to 4 with a count of 3 are repairable. Slots 0 and 1 with that count are not, as
        // a counted chunk has lost its entry.
        check->problem = kSparseMapCountWrong;
        check->repairable = uncounted > 0;
    }
}

}  // namespace

SPARSE_MAP_CHECK SparseMapCheck(const void* map, uint64_t length) {
    // The order of the tests matters: the length is compared once the header's fields are
    // plausible, and the index is walked once its length is certain.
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
    if (!check.repairable) return;
    const SPARSE_MAP_HEADER& header = check.header;
    std::vector<bool> used(header.totalChunks);
    for (uint32_t chunk = 0; chunk < header.totalChunks; ++chunk) {
        const uint32_t slot = SparseMapGetEntry(map, chunk);
        // Needs no range test: a result is marked repairable after the whole index was walked,
        // with each slot below the total. The map must not have changed since.
        if (slot != kSparseUnallocated) used[slot] = true;
    }
    // For slots 0, 1, 2, 3, 5 and count 3 this is 3 + 1 = 4: slot 3 is kept and counted, and the
    // chunk in slot 5 becomes unallocated.
    const uint32_t counted = header.allocatedChunks + SparseMapUncountedRun(header, used);
    for (uint32_t chunk = 0; chunk < header.totalChunks; ++chunk) {
        const uint32_t slot = SparseMapGetEntry(map, chunk);
        if (slot != kSparseUnallocated && slot >= counted) SparseMapSetEntry(map, chunk, kSparseUnallocated);
    }
    // Written after the entries are dropped, so a repair stopped in between leaves the old count
    // and a map that checks as sound or repairable.
    SparseMapSetAllocated(map, counted);
}

// Writes at most size bytes and cuts longer text; a sound map gives an empty text.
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
    // LOCK_NB returns EWOULDBLOCK at once when another holder conflicts, and a call broken off by
    // a signal is repeated. Several shared locks can coexist; an exclusive one tolerates no other.
    while (flock(file, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}
