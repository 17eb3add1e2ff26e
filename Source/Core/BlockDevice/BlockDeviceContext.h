#pragma once
// The image layer of the block-device helper: one context per unit, opened at start, through which the block
// protocol reads and writes byte ranges of a flat or sparse image (BlockImageFormat.h). Opening failures are fatal;
// I/O failures are logged and answered with status 5 (EIO), which the guest receives unchanged.
//
// Contexts belong to the helper's event-loop thread alone and have no locks.

#include <cstdint>

inline constexpr int32_t kBlockDeviceTypeFlat = 1;
inline constexpr int32_t kBlockDeviceTypeSparse = 2;

inline constexpr int kBlockDeviceStatusSuccess = 0;
inline constexpr int kBlockDeviceStatusIoError = 5;  // EIO

struct BLOCK_DEVICE_CONTEXT {
    int32_t unit;
    int32_t type;
    char* path;
    char name[16];  // the configured name, cut to 15 characters
    uint64_t size;  // disk size in bytes, fixed at open
    uint64_t readCount, readBytes, readErrors;
    uint64_t writeCount, writeBytes, writeErrors;
    int file;            // flat: the image, read-write; sparse: the Map file, held open for its lock
    void* map;           // sparse: the whole Map file, mapped shared
    uint64_t mapLength;  // sparse: its length at open
    int store;           // sparse: the Store file, read-write
    bool batched;        // sparse: allocations leave the map's flush to ContextSyncMap
    uint32_t uncountedChunks;  // sparse, batched: chunks with an index entry whose count is not written yet
};

// Opens the image by the extension of its path ("fs" flat, "sparsefs" sparse); every failure is fatal.
BLOCK_DEVICE_CONTEXT* ContextCreate(int32_t unit, const char* path, const char* name);
void ContextDestroy(BLOCK_DEVICE_CONTEXT* context);

// size is at least 0. Status 0 or 5; the statistics count the requested size also when the call failed.
int ContextRead(BLOCK_DEVICE_CONTEXT* context, void* buffer, int32_t size, uint64_t offset);
int ContextWrite(BLOCK_DEVICE_CONTEXT* context, const void* buffer, int32_t size, uint64_t offset);

// From now on the sparse image's chunk allocations are made durable in batches: each allocation writes its index
// entry, grows the store and takes its data, and ContextSyncMap flushes the entries, writes the allocated count
// and flushes again, so that two synchronous flushes per batch replace two per chunk. A process killed, or a
// power cut, anywhere in a batch leaves a map that opens (repairing the count). The caller acknowledges a batch's
// writes only after that call. Nothing changes for flat images.
void ContextBatchAllocations(BLOCK_DEVICE_CONTEXT* context);
// Counts the chunks allocated since the last call, between two synchronous flushes of the map; a failed flush is
// fatal.
void ContextSyncMap(BLOCK_DEVICE_CONTEXT* context);

// Writes the unit's description and statistics to the log.
void ContextDumpInfo(const BLOCK_DEVICE_CONTEXT* context);
