// Sparse images: the disk is cut into chunks; the map says which store slot holds each chunk, and chunks never
// written read as zeros without touching the store.
//
// A chunk is allocated in three durable steps: its index entry is written and synchronised, then the allocated
// count, then the store grows. A process that ends between the first two leaves one used entry more than the
// count says; opening the image repairs exactly that state and refuses every other damage of the index. A process
// that ends later leaves a short store, which opening pads with zeros. Opening never shortens the store: bytes
// beyond the allocated chunks stay, and a slot handed out over them is cleared first.
//
// In batches (the helper's way) a batch's allocations write their index entries, grow the store and take their
// data, and the count is written once, at the batch's end, between two flushes of the map. The mapping is the
// file's page cache, which the kernel may write back in any order and at any time: a count in it that named
// entries not yet durable could reach the disk first, and a power cut would then leave a count naming slots that no
// entry uses. Flushing the entries before the count is written keeps what the disk holds, at every moment, one of
// the states a process killed in the batch leaves: the used entries run on from the count in consecutive slots,
// which opening repairs by counting them.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/BlockDevice/BlockImageFormat.h"
#include "Core/BlockDevice/ImageContextTypes.h"
#include "Core/Shared/Logger.h"

namespace {

SPARSE_MAP_HEADER SparseContextHeader(const BLOCK_DEVICE_CONTEXT* context) {
    return SparseMapReadHeader(context->map, context->mapLength);
}

void SparseContextMapSync(BLOCK_DEVICE_CONTEXT* context) {
    if (msync(context->map, context->mapLength, MS_SYNC) != 0) LoggerDieErrno(errno, "Cannot sync sparse map");
}

void SparseContextMapOpen(BLOCK_DEVICE_CONTEXT* context, const char* path) {
    const std::string mapPath = std::string(path) + "/" + kSparseMapFileName;
    const int file = open(mapPath.c_str(), O_RDWR | O_CLOEXEC);
    if (file == -1) LoggerDieErrno(errno, "Cannot open sparse block device map '%s'", mapPath.c_str());
    // Held for as long as the map is mapped: no tool may write it meanwhile.
    ImageFileLock(file, path);
    struct stat st {};
    if (fstat(file, &st) != 0) LoggerDieErrno(errno, "Cannot stat sparse block device map");
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (map == MAP_FAILED) LoggerDieErrno(errno, "Cannot map sparse block device map");
    context->file = file;
    context->map = map;
    context->mapLength = static_cast<uint64_t>(st.st_size);
}

void SparseContextMapVerify(BLOCK_DEVICE_CONTEXT* context) {
    const SPARSE_MAP_CHECK check = SparseMapCheck(context->map, context->mapLength);
    if (check.problem == kSparseMapSound) return;
    char text[256];
    SparseMapProblemText(check, text, sizeof(text));
    if (check.problem != kSparseMapCountWrong && !check.repairable) LoggerDie("%s", text);
    LoggerPrint("%s", text);
    if (!check.repairable) LoggerDie("Sparse block device is corrupt");
    LoggerPrint("Fixing allocated chunk count");
    SparseMapRepair(context->map, check);
    SparseContextMapSync(context);
}

void SparseContextMapClose(BLOCK_DEVICE_CONTEXT* context) {
    if (munmap(context->map, context->mapLength) != 0) LoggerDieErrno(errno, "Cannot close sparse map");
    context->map = nullptr;
    close(context->file);
    context->file = -1;
}

// Grows the store to at least size; a longer store stays as it is. 0, or -1 with errno set.
int SparseContextStoreGrow(BLOCK_DEVICE_CONTEXT* context, uint64_t size) {
    struct stat st {};
    if (fstat(context->store, &st) != 0) return -1;
    if (static_cast<uint64_t>(st.st_size) >= size) return 0;
    return ftruncate(context->store, static_cast<off_t>(size));
}

void SparseContextStoreOpen(BLOCK_DEVICE_CONTEXT* context, const char* path) {
    const std::string storePath = std::string(path) + "/" + kSparseStoreFileName;
    context->store = open(storePath.c_str(), O_RDWR | O_CLOEXEC);
    if (context->store == -1) LoggerDieErrno(errno, "Cannot open sparse block device store '%s'", storePath.c_str());
    const SPARSE_MAP_HEADER header = SparseContextHeader(context);
    // A short store is padded with zeros: slots past its end were never written.
    if (SparseContextStoreGrow(context, static_cast<uint64_t>(header.allocatedChunks) * header.chunkSize) != 0) {
        LoggerDieErrno(errno, "Cannot truncate sparse block device store");
    }
}

// Clears the slot's bytes where a store longer than its allocated chunks already has some: a new chunk reads as
// zeros wherever it is not written. 0, or -1 after logging why.
int SparseContextStoreClearSlot(BLOCK_DEVICE_CONTEXT* context, uint32_t slot, uint32_t chunkSize) {
    struct stat st {};
    if (fstat(context->store, &st) != 0) {
        LoggerPrintErrno(errno, "Cannot stat sparse block device store");
        return -1;
    }
    const uint64_t start = static_cast<uint64_t>(slot) * chunkSize;
    if (static_cast<uint64_t>(st.st_size) <= start) return 0;
    const uint64_t length = std::min<uint64_t>(chunkSize, static_cast<uint64_t>(st.st_size) - start);
    if (fallocate(context->store, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(length)) == 0) {
        return 0;
    }
    // Not every file system punches holes.
    static const unsigned char zeros[65536] = {};
    for (uint64_t done = 0; done < length;) {
        const auto piece = static_cast<int32_t>(std::min<uint64_t>(sizeof(zeros), length - done));
        if (ImageFileWrite(context->store, zeros, piece, start + done) != 0) return -1;
        done += static_cast<uint64_t>(piece);
    }
    return 0;
}

void SparseContextStoreClose(BLOCK_DEVICE_CONTEXT* context) {
    close(context->store);
    context->store = -1;
}

int SparseContextStoreRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset) {
    return ImageFileRead(context->store, buffer, size, offset);
}

int SparseContextStoreWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset) {
    return ImageFileWrite(context->store, buffer, size, offset);
}

uint32_t SparseContextChunkLookup(const BLOCK_DEVICE_CONTEXT* context, uint64_t chunk) {
    const SPARSE_MAP_HEADER header = SparseContextHeader(context);
    if (chunk >= header.totalChunks) {
        LoggerDie("Bogus chunk index %u, total %u", static_cast<unsigned>(chunk), header.totalChunks);
    }
    return SparseMapGetEntry(context->map, static_cast<uint32_t>(chunk));
}

int SparseContextChunkAllocate(BLOCK_DEVICE_CONTEXT* context, uint64_t chunk, uint32_t* slot) {
    const SPARSE_MAP_HEADER header = SparseContextHeader(context);
    if (chunk >= header.totalChunks) {
        LoggerDie("Bogus chunk index %u, total %u", static_cast<unsigned>(chunk), header.totalChunks);
    }
    const uint32_t allocated = header.allocatedChunks + context->uncountedChunks;
    if (allocated >= header.totalChunks) {
        LoggerDie("Bogus allocated chunk count %u, total %u", allocated, header.totalChunks);
    }
    *slot = allocated;
    if (SparseContextStoreClearSlot(context, *slot, header.chunkSize) != 0) return kBlockDeviceStatusIoError;
    SparseMapSetEntry(context->map, static_cast<uint32_t>(chunk), *slot);
    if (context->batched) {
        ++context->uncountedChunks;
    } else {
        SparseContextMapSync(context);
        SparseMapSetAllocated(context->map, allocated + 1);
        SparseContextMapSync(context);
    }
    if (SparseContextStoreGrow(context, static_cast<uint64_t>(allocated + 1) * header.chunkSize) != 0) {
        LoggerPrintErrno(errno, "Cannot set store size");
        return kBlockDeviceStatusIoError;
    }
    return kBlockDeviceStatusSuccess;
}

// offset + size within the disk, checked so that an offset near 2^64 cannot wrap into range.
bool SparseContextRangeInside(const BLOCK_DEVICE_CONTEXT* context, int32_t size, uint64_t offset) {
    return offset <= context->size && static_cast<uint64_t>(size) <= context->size - offset;
}

// Walks a checked range over chunks of chunkSize bytes: onPiece(chunk, offset within it, length) handles one piece;
// false ends the walk with an I/O error.
template <typename PieceHandler>
int SparseContextEachPiece(uint32_t chunkSize, int32_t size, uint64_t offset, PieceHandler onPiece) {
    uint64_t remaining = static_cast<uint64_t>(size);
    while (remaining > 0) {
        const uint64_t within = offset % chunkSize;
        const uint64_t piece = std::min<uint64_t>(chunkSize - within, remaining);
        if (!onPiece(offset / chunkSize, within, piece)) return kBlockDeviceStatusIoError;
        offset += piece;
        remaining -= piece;
    }
    return kBlockDeviceStatusSuccess;
}

}  // namespace

BLOCK_DEVICE_CONTEXT* SparseContextCreate(const char* path) {
    auto* context = static_cast<BLOCK_DEVICE_CONTEXT*>(calloc(1, sizeof(BLOCK_DEVICE_CONTEXT)));
    if (context == nullptr) LoggerDie("Cannot allocate memory");
    SparseContextMapOpen(context, path);
    SparseContextMapVerify(context);
    SparseContextStoreOpen(context, path);
    const SPARSE_MAP_HEADER header = SparseContextHeader(context);
    context->type = kBlockDeviceTypeSparse;
    context->size = static_cast<uint64_t>(header.chunkSize) * header.totalChunks;
    return context;
}

void SparseContextDestroy(BLOCK_DEVICE_CONTEXT* context) {
    SparseContextSyncMap(context);
    SparseContextMapClose(context);
    SparseContextStoreClose(context);
}

int SparseContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset) {
    if (!SparseContextRangeInside(context, size, offset)) return kBlockDeviceStatusIoError;
    const uint32_t chunkSize = SparseContextHeader(context).chunkSize;
    auto* bytes = static_cast<unsigned char*>(buffer);
    return SparseContextEachPiece(chunkSize, size, offset, [&](uint64_t chunk, uint64_t within, uint64_t piece) {
        const uint32_t slot = SparseContextChunkLookup(context, chunk);
        if (slot == kSparseUnallocated) {
            memset(bytes, 0, piece);
        } else {
            const uint64_t storeOffset = static_cast<uint64_t>(slot) * chunkSize + within;
            if (SparseContextStoreRead(context, bytes, static_cast<int32_t>(piece), storeOffset) != 0) {
                LoggerPrint("Cannot read from sparse block device %s store offset %08llx", context->name,
                            static_cast<unsigned long long>(storeOffset));
                return false;
            }
        }
        bytes += piece;
        return true;
    });
}

int SparseContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset) {
    if (!SparseContextRangeInside(context, size, offset)) return kBlockDeviceStatusIoError;
    const uint32_t chunkSize = SparseContextHeader(context).chunkSize;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return SparseContextEachPiece(chunkSize, size, offset, [&](uint64_t chunk, uint64_t within, uint64_t piece) {
        uint32_t slot = SparseContextChunkLookup(context, chunk);
        if (slot == kSparseUnallocated && SparseContextChunkAllocate(context, chunk, &slot) != 0) {
            LoggerPrint("Cannot extend sparse block device %s store", context->name);
            return false;
        }
        const uint64_t storeOffset = static_cast<uint64_t>(slot) * chunkSize + within;
        if (SparseContextStoreWrite(context, bytes, static_cast<int32_t>(piece), storeOffset) != 0) {
            LoggerPrint("Cannot write to sparse block device %s store offset %08llx", context->name,
                        static_cast<unsigned long long>(storeOffset));
            return false;
        }
        bytes += piece;
        return true;
    });
}

void SparseContextSyncMap(BLOCK_DEVICE_CONTEXT* context) {
    if (context->uncountedChunks == 0) return;
    SparseContextMapSync(context);
    SparseMapSetAllocated(context->map, SparseContextHeader(context).allocatedChunks + context->uncountedChunks);
    SparseContextMapSync(context);
    context->uncountedChunks = 0;
}

void SparseContextDumpInfo(const BLOCK_DEVICE_CONTEXT* context) {
    const SPARSE_MAP_HEADER header = SparseContextHeader(context);
    LoggerPrint("    Chunk Size:       %u", header.chunkSize);
    LoggerPrint("    Chunks Total:     %u", header.totalChunks);
    LoggerPrint("    Chunks Allocated: %u", header.allocatedChunks);
    LoggerPrint("%s", "");
}
