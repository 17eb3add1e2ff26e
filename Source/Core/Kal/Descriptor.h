#pragma once
// Descriptors: named, growable blocks of memory that the guest kernel creates and that can be shared with other
// processes. A file-backed descriptor is a file in the private directory ("<dir>/<name>-<counter>"), opened anew by
// every operation; a memory-backed one is a list of chunks, each a shared mapping of the descriptor's own memory
// file (a memfd of the process layer's) at its offset, so that every byte stays in a file the service can hand on
// and map into guest processes.

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "Core/Kal/HostCallTable.h"
#include "Platform/GuestProcess/GuestMemory.h"

inline constexpr uint32_t kDescriptorMagic = 0x64657363;  // 'desc'
inline constexpr uint32_t kDescriptorFileBacked = 1;
inline constexpr uint32_t kDescriptorMemoryBacked = 2;

struct DESCRIPTOR_MEMORY_CHUNK {
    DESCRIPTOR_MEMORY_CHUNK* next;
    unsigned char* address;
    uint64_t offset;
    uint64_t size;
};

struct DESCRIPTOR {
    uint32_t leadingMagic;
    uint32_t type;
    char name[256];   // the creator's name with every '/' replaced by '-'
    char path[1024];  // file-backed: the backing file
    pthread_mutex_t lock;  // memory-backed: guards the chunks and the length
    DESCRIPTOR_MEMORY_CHUNK* firstChunk;
    DESCRIPTOR_MEMORY_CHUNK** lastChunkLink;
    uint64_t length;  // memory-backed: bytes allocated, a multiple of 4096
    std::shared_ptr<MemoryFile> memory;  // memory-backed: the file behind every chunk
    uint32_t trailingMagic;
};

// Reads QOR_CORE_DESCRIPTOR_FORCE_FILES (start-up): when present, every descriptor is file-backed.
void DescriptorInit();
void DescriptorCheckMagic(const DESCRIPTOR* descriptor);

DESCRIPTOR* DescriptorCreate(uint64_t length, const char* name);
void DescriptorDestroy(DESCRIPTOR* descriptor);
void DescriptorSetLength(DESCRIPTOR* descriptor, uint64_t length);
void DescriptorRead(DESCRIPTOR* descriptor, uint64_t offset, void* buffer, uint64_t length);
void DescriptorWrite(DESCRIPTOR* descriptor, uint64_t offset, const void* buffer, uint64_t length);
void DescriptorCopy(DESCRIPTOR* target, uint64_t targetOffset, DESCRIPTOR* source, uint64_t sourceOffset,
                    uint64_t length);
// File-backed only: maps length bytes of the file from offset, shared, readable, writable and executable.
void* DescriptorMap(DESCRIPTOR* descriptor, uint64_t offset, uint64_t length);
void DescriptorUnmap(void* address, uint64_t length);
// File-backed only: the backing file opened read-write (the caller closes it).
int DescriptorOpenNative(DESCRIPTOR* descriptor);
