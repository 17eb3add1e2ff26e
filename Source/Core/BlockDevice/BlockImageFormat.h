#pragma once
// The two disk image formats, shared by the block-device helper and the image tool:
//
// - flat ("fs"): one regular file whose bytes are the disk's bytes;
// - sparse ("sparsefs"): a directory with a chunk map "Map" and a chunk store "Store". The map is a 32-byte header
//   followed by one 32-bit entry per disk chunk, the entry being the chunk's slot in the store or 0xFFFFFFFF while
//   the chunk was never written. Slots are handed out in the order chunks are first written, so the store holds
//   exactly `allocated` chunks back to back.
//
// All words are little-endian (the host's order). Nothing here logs: the helper and the tool each report the
// texts of SparseMapProblemText in their own way.

#include <cstddef>
#include <cstdint>

inline constexpr char kFlatImageExtension[] = "fs";
inline constexpr char kSparseImageExtension[] = "sparsefs";
inline constexpr char kSparseMapFileName[] = "Map";
inline constexpr char kSparseStoreFileName[] = "Store";

inline constexpr uint32_t kSparseMapMagic = 0x73706673;  // 'spfs'
inline constexpr uint32_t kSparseChunkSize = 65536;      // every image the tool makes
inline constexpr uint32_t kSparseUnallocated = 0xFFFFFFFF;

struct SPARSE_MAP_HEADER {
    uint32_t magic;
    uint32_t chunkSize;
    uint32_t totalChunks;
    uint32_t allocatedChunks;
    uint32_t reserved[4];
};
static_assert(sizeof(SPARSE_MAP_HEADER) == 32);

// The text after the last '.' of the whole path (a '.' in a folder name counts when the last component has none),
// or null when the path has no '.' at all.
const char* ContextGetExtension(const char* path);

// 32 + 4 x total: the least length of a map with that many chunks.
constexpr uint64_t SparseMapLength(uint32_t totalChunks) {
    return sizeof(SPARSE_MAP_HEADER) + 4 * static_cast<uint64_t>(totalChunks);
}

// Chunks needed for a disk of the given size (rounded up), computed without overflow. False when the count does
// not fit the map's 32-bit chunk count.
bool SparseChunksForSize(uint64_t bytes, uint32_t chunkSize, uint32_t* totalChunks);

// The header of a map of the given length; bytes beyond a map shorter than the header read as zeros.
SPARSE_MAP_HEADER SparseMapReadHeader(const void* map, uint64_t length);
uint32_t SparseMapGetEntry(const void* map, uint32_t chunk);
void SparseMapSetEntry(void* map, uint32_t chunk, uint32_t slot);
void SparseMapSetAllocated(void* map, uint32_t allocated);

enum SparseMapProblem {
    kSparseMapSound,
    kSparseMapBadMagic,
    kSparseMapBadChunkSize,
    kSparseMapAllocatedAboveTotal,
    kSparseMapTooShort,
    kSparseMapSlotBeyondCount,  // a chunk names a slot at or beyond the allocated count
    kSparseMapSlotShared,       // two chunks name the same slot
    kSparseMapCountWrong,       // the index's used entries differ from the allocated count
};

struct SPARSE_MAP_CHECK {
    SparseMapProblem problem;
    SPARSE_MAP_HEADER header;
    uint32_t counted;  // used index entries; set once the earlier checks passed
    uint32_t chunk;    // the chunk that shows a slot problem
    uint32_t slot;     // and its slot
    // The map is damaged only in the way chunk allocations cut short before their count was written leave it:
    // used entries at or beyond the count, every slot below the count used, no slot used twice, none beyond the
    // total. A process killed leaves them in consecutive slots from the count up; a power cut may leave any of
    // them, as the map's pages reach the disk in any order. SparseMapRepair counts the run from the count and
    // drops the others: their writes were never acknowledged.
    bool repairable;
};

// Checks a map in order: magic, chunk size, allocated against total, length against total, then the index: every
// used slot below the allocated count (or repairable) and used by one chunk only, and the used entries as many as
// the count says.
// Stops at the first problem. Only a map that is sound or repairable may be used: any other would make two chunks
// share data or name data that was never stored.
SPARSE_MAP_CHECK SparseMapCheck(const void* map, uint64_t length);

// Makes a repairable map (SPARSE_MAP_CHECK::repairable) sound: the count takes in the used slots that run on from
// it, and the entries of any other slot at or beyond it are freed.
void SparseMapRepair(void* map, const SPARSE_MAP_CHECK& check);

// The problem's message (no line end), e.g. "Invalid sparse block device magic 0x12345678"; empty when sound.
void SparseMapProblemText(const SPARSE_MAP_CHECK& check, char* buffer, size_t size);

// Who uses an image holds a lock on it (the image file of a flat image, the map of a sparse one) for as long as it
// does: the helper exclusively, the tool exclusively while it changes the image and shared while it reads it.
// 0, or EWOULDBLOCK when another process uses the image, or another errno value. Never waits.
int ImageLock(int file, bool exclusive);

// The line for an image another process uses.
inline constexpr char kImageInUseText[] = "Block device '%s' is in use by another process";
