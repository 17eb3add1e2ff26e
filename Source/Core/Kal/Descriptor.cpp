/*
 * Keeps byte ranges that can be read, written, copied and lengthened, each held either in a file
 * under the temp directory or in a memory file mapped chunk by chunk into the service.
 * DescriptorCreate picks the kind from the name, and the later calls branch on the stored type.
 * Calls on the file kind open the path afresh and close it again, while reads, writes and growth
 * of the memory kind run under the descriptor's own lock. Only the file kind can be mapped or
 * handed out as a native descriptor. Failed system calls mostly end the service, so callers get no
 * status to check.
 */
#include "Core/Kal/Descriptor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Core/Kal/Service.h"
#include "Core/Shared/Logger.h"

namespace {

// Has to stay a power of two for the mask in RoundUpToPage.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kCopyBufferSize = 4096;
// A memory-backed descriptor is addressed with 32-bit lengths.
constexpr uint64_t kMemoryLimit = uint64_t {1} << 32;

// Consulted only at creation: a descriptor keeps its type, so DescriptorInit has to run before the
// first DescriptorCreate to affect them all.
bool DescriptorForceFiles = false;
// Numbers the files, so that two descriptors of the same name get different paths; the first file
// gets 00000001.
std::atomic<uint32_t> DescriptorCookie {0};

// 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and 0 stays 0.
uint64_t RoundUpToPage(uint64_t value) { return (value + kPageSize - 1) & ~(kPageSize - 1); }
// Reads, writes, mappings and memory growth use the low 32 bits of a length.
uint64_t Low32(uint64_t value) { return value & 0xFFFFFFFFu; }

// Compares prefixes, so longer names that begin with these words count too. A name left out here
// yields a descriptor that DescriptorMap and DescriptorOpenNative refuse.
bool IsFileBacked(const char* name) {
    return DescriptorForceFiles || strncmp(name, "vmalloc", 7) == 0 || strncmp(name, "binder", 6) == 0;
}

// The flags choose the access mode; the caller closes the result. O_NOFOLLOW makes the open fail,
// and so end the service, if a symbolic link has taken the file's place.
int DescriptorOpenFile(const DESCRIPTOR* descriptor, int flags) {
    const int fd = open(descriptor->path, flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) LoggerDieErrno(errno, "Cannot open descriptor file %s", descriptor->path);
    return fd;
}

// ftruncate sets the exact size, so a smaller length cuts the file and a larger one adds zero
// bytes. Length 0 passes the check.
void DescriptorFileExtend(int fd, uint64_t length) {
    if (length % kPageSize != 0) {
        LoggerDie("%s invalid size 0x%llx", "DescriptorFileExtend", static_cast<unsigned long long>(length));
    }
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) LoggerDieErrno(errno, "Cannot set descriptor size");
}

// One positioned transfer of the whole range; anything less is fatal.
void DescriptorFileTransfer(int fd, uint64_t offset, void* buffer, uint64_t length, bool write) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        // A call may move fewer bytes than asked, so each pass resumes at done. The positioned
        // calls leave the file offset alone.
        const ssize_t moved = write ? pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done))
                                    : pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (moved == -1 && errno == EINTR) continue;
        if (moved == -1) LoggerDieErrno(errno, write ? "Cannot write to descriptor" : "Cannot read from descriptor");
        // A read returns 0 at the end of the file, and without this check the loop would never
        // finish. Reading 200 bytes at 4000 from a 4096-byte file moves 96, then gets 0 and stops
        // the service.
        if (moved == 0) LoggerDie(write ? "Short write to descriptor" : "Short read from descriptor");
        done += static_cast<uint64_t>(moved);
    }
}

// The caller supplies the failure text, so that a copy can say which of its two sides could not be
// locked.
void DescriptorMemoryLock(DESCRIPTOR* descriptor, const char* fatalText) {
    const int error = pthread_mutex_lock(&descriptor->lock);
    if (error != 0) LoggerDieErrno(error, "%s", fatalText);
}

void DescriptorMemoryUnlock(DESCRIPTOR* descriptor) {
    const int error = pthread_mutex_unlock(&descriptor->lock);
    if (error != 0) LoggerDieErrno(error, "Cannot release descriptor memory lock");
}

// Appends one chunk covering [length, requested rounded up to a page); the caller holds the lock.
void DescriptorMemoryGrow(DESCRIPTOR* descriptor, uint64_t requested) {
    // The current length becomes the file offset of the next mapping, and mmap takes only
    // page-aligned offsets.
    if (descriptor->length % kPageSize != 0) {
        LoggerDie("Memory backed Qor descriptor at %p has invalid length %08llx", static_cast<void*>(descriptor),
                  static_cast<unsigned long long>(descriptor->length));
    }
    const uint64_t target = RoundUpToPage(requested);
    // Memory never shrinks: a request that is already covered, or zero, changes nothing. With
    // length 4096, a request for 5000 gives target 8192 and a new chunk of 4096 bytes at offset
    // 4096.
    if (target <= descriptor->length) return;
    const uint64_t size = target - descriptor->length;
    if (target > kMemoryLimit) LoggerDie("Cannot allocate memory, size = %08llx", static_cast<unsigned long long>(size));
    // The file has to be lengthened before the new part is used, because touching a mapped page
    // beyond the end of the file raises SIGBUS.
    if (ftruncate(descriptor->memory->fd(), static_cast<off_t>(target)) != 0) {
        LoggerDieErrno(errno, "Cannot allocate memory, size = %08llx", static_cast<unsigned long long>(size));
    }
    // Maps only the added range; earlier chunks stay where they are.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor->memory->fd(),
                        static_cast<off_t>(descriptor->length));
    if (memory == MAP_FAILED) {
        LoggerDieErrno(errno, "Cannot allocate memory, size = %08llx", static_cast<unsigned long long>(size));
    }
    auto* chunk = static_cast<DESCRIPTOR_MEMORY_CHUNK*>(calloc(1, sizeof(DESCRIPTOR_MEMORY_CHUNK)));
    if (chunk == nullptr) LoggerDie("Cannot allocate memory");
    chunk->address = static_cast<unsigned char*>(memory);
    chunk->offset = descriptor->length;
    chunk->size = size;
    *descriptor->lastChunkLink = chunk;
    // lastChunkLink is the address of the null pointer that ends the list, so appending needs no
    // walk. Chunks therefore lie in offset order without gaps, and their sizes add up to length.
    descriptor->lastChunkLink = &chunk->next;
    descriptor->length = target;
}

// Walks the chunks over [offset, offset + length); the caller holds the lock.
void DescriptorMemoryTransfer(DESCRIPTOR* descriptor, uint64_t offset, void* buffer, uint64_t length, bool write) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        const DESCRIPTOR_MEMORY_CHUNK* chunk = descriptor->firstChunk;
        // Subtracts only once position is known to reach the chunk's offset, so the unsigned
        // difference cannot wrap.
        while (chunk != nullptr && !(position >= chunk->offset && position - chunk->offset < chunk->size)) {
            chunk = chunk->next;
        }
        // No chunk means the range runs past the length; position below offset means the sum
        // wrapped around 64 bits.
        if (chunk == nullptr || position < offset) {
            LoggerDie("Cannot find descriptor memory chunk at offset %lld", static_cast<long long>(position));
        }
        const uint64_t inChunk = position - chunk->offset;
        // A range may span chunks that are not adjacent in memory. With two chunks of 4096 bytes,
        // 200 bytes at 4000 take 96 from the first and 104 from the second.
        const uint64_t count = std::min(chunk->size - inChunk, length - done);
        if (write) {
            memcpy(chunk->address + inChunk, bytes + done, count);
        } else {
            memcpy(bytes + done, chunk->address + inChunk, count);
        }
        done += count;
    }
}

// One side of a copy: a file-backed descriptor stays open, a memory-backed one locked, for the whole copy.
struct CopySide {
    DESCRIPTOR* descriptor;
    // -1 for a memory-backed side, which is how the copy loop tells the kinds apart.
    int fd;
    // True only on the side that took the lock and so has to release it.
    bool locked;
};

// other is the side opened before this one, or null for the first. The mutex has default
// attributes, so locking it again from the same thread would block for good; the second side then
// relies on the first one's lock.
CopySide DescriptorCopyOpen(DESCRIPTOR* descriptor, const CopySide* other, const char* lockText) {
    CopySide side {descriptor, -1, false};
    switch (descriptor->type) {
        case kDescriptorFileBacked:
            side.fd = open(descriptor->path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (side.fd == -1) LoggerDieErrno(errno, "Cannot open descriptor file");
            break;
        case kDescriptorMemoryBacked:
            // A copy within one descriptor takes its lock once.
            if (other == nullptr || other->descriptor != descriptor) {
                DescriptorMemoryLock(descriptor, lockText);
                side.locked = true;
            }
            break;
        default:
            LoggerDie("Cannot read from descriptor with type %d", static_cast<int>(descriptor->type));
    }
    return side;
}

void DescriptorCopyClose(const CopySide& side) {
    if (side.fd != -1) close(side.fd);
    if (side.locked) DescriptorMemoryUnlock(side.descriptor);
}

}  // namespace

void DescriptorInit() { DescriptorForceFiles = getenv("QOR_CORE_DESCRIPTOR_FORCE_FILES") != nullptr; }

// DescriptorDestroy zeroes both marks before it frees the object; checking both ends can also show
// an overwrite that reached only one of them.
void DescriptorCheckMagic(const DESCRIPTOR* descriptor) {
    if (descriptor->leadingMagic != kDescriptorMagic) LoggerDie("Descriptor %p has bogus leading magic", descriptor);
    if (descriptor->trailingMagic != kDescriptorMagic) LoggerDie("Descriptor %p has bogus trailing magic", descriptor);
}

DESCRIPTOR* DescriptorCreate(uint64_t length, const char* name) {
    auto* descriptor = new (std::nothrow) DESCRIPTOR {};
    if (descriptor == nullptr) LoggerDie("Cannot allocate descriptor");
    descriptor->leadingMagic = kDescriptorMagic;
    descriptor->trailingMagic = kDescriptorMagic;
    // A null name becomes an empty one, and a long name is cut to the field.
    snprintf(descriptor->name, sizeof(descriptor->name), "%s", name != nullptr ? name : "");
    // The name becomes part of a file path, where a slash would point into another directory.
    std::replace(descriptor->name, descriptor->name + strlen(descriptor->name), '/', '-');

    if (IsFileBacked(descriptor->name)) {
        descriptor->type = kDescriptorFileBacked;
        snprintf(descriptor->path, sizeof(descriptor->path), "%s/%s-%08x", TempDirGet(), descriptor->name,
                 DescriptorCookie.fetch_add(1) + 1);
        // O_EXCL makes an existing file of that name a fatal error instead of reusing its
        // contents.
        const int fd = open(descriptor->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (fd == -1) LoggerDieErrno(errno, "Cannot create descriptor file");
        // The length must already be a multiple of the page size here, while the memory kind
        // rounds it up.
        DescriptorFileExtend(fd, length);
        close(fd);
        return descriptor;
    }

    descriptor->type = kDescriptorMemoryBacked;
    const int error = pthread_mutex_init(&descriptor->lock, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create pthread mutex");
    int memoryError = 0;
    descriptor->memory = MemoryFile::Create(descriptor->name, &memoryError);
    if (descriptor->memory == nullptr) LoggerDieErrno(memoryError, "Cannot allocate memory");
    // In an empty list the link to fill next is firstChunk itself; DescriptorMemoryGrow writes
    // through this pointer, so it has to be set before the first growth.
    descriptor->lastChunkLink = &descriptor->firstChunk;
    // No lock is needed yet, as no other thread can know the descriptor. Length 0 leaves it
    // without chunks.
    DescriptorMemoryGrow(descriptor, Low32(length));
    return descriptor;
}

void DescriptorDestroy(DESCRIPTOR* descriptor) {
    DescriptorCheckMagic(descriptor);
    if (descriptor->type == kDescriptorFileBacked) {
        // Removes only the name: mappings and open descriptors of the file keep its contents until
        // they go.
        unlink(descriptor->path);
    } else if (descriptor->type == kDescriptorMemoryBacked) {
        pthread_mutex_destroy(&descriptor->lock);
        DESCRIPTOR_MEMORY_CHUNK* chunk = descriptor->firstChunk;
        while (chunk != nullptr) {
            // Read before the chunk is freed.
            DESCRIPTOR_MEMORY_CHUNK* next = chunk->next;
            if (munmap(chunk->address, chunk->size) != 0) LoggerDieErrno(errno, "Cannot free descriptor memory chunk");
            free(chunk);
            chunk = next;
        }
        // Guest processes that map the file keep it open for as long as they do.
        descriptor->memory.reset();
    }
    // A handle used after this point fails its magic check instead of reading stale fields.
    descriptor->leadingMagic = 0;
    descriptor->trailingMagic = 0;
    delete descriptor;
}

// The kinds differ: 5000 ends the service for a file, which takes exact multiples of a page and
// may also shrink, but gives at least 8192 bytes for memory, which only grows.
void DescriptorSetLength(DESCRIPTOR* descriptor, uint64_t length) {
    DescriptorCheckMagic(descriptor);
    switch (descriptor->type) {
        case kDescriptorFileBacked: {
            const int fd = DescriptorOpenFile(descriptor, O_RDWR);
            DescriptorFileExtend(fd, length);
            close(fd);
            break;
        }
        case kDescriptorMemoryBacked:
            DescriptorMemoryLock(descriptor, "Cannot acquire descriptor memory lock");
            DescriptorMemoryGrow(descriptor, Low32(length));
            DescriptorMemoryUnlock(descriptor);
            break;
        default:
            LoggerDie("Cannot set the length of descriptor with type %d", static_cast<int>(descriptor->type));
    }
}

void DescriptorRead(DESCRIPTOR* descriptor, uint64_t offset, void* buffer, uint64_t length) {
    DescriptorCheckMagic(descriptor);
    // A length of 0x100001000 reads 0x1000 bytes; the offset keeps all its bits.
    length = Low32(length);
    switch (descriptor->type) {
        case kDescriptorFileBacked: {
            const int fd = DescriptorOpenFile(descriptor, O_RDONLY);
            DescriptorFileTransfer(fd, offset, buffer, length, false);
            close(fd);
            break;
        }
        case kDescriptorMemoryBacked:
            DescriptorMemoryLock(descriptor, "Cannot acquire descriptor memory lock");
            DescriptorMemoryTransfer(descriptor, offset, buffer, length, false);
            DescriptorMemoryUnlock(descriptor);
            break;
        default:
            LoggerDie("Cannot read from descriptor with type %d", static_cast<int>(descriptor->type));
    }
}

void DescriptorWrite(DESCRIPTOR* descriptor, uint64_t offset, const void* buffer, uint64_t length) {
    DescriptorCheckMagic(descriptor);
    length = Low32(length);
    // The transfer functions serve both directions through one pointer type; with write set they
    // only read from the buffer.
    void* source = const_cast<void*>(buffer);
    switch (descriptor->type) {
        case kDescriptorFileBacked: {
            const int fd = DescriptorOpenFile(descriptor, O_WRONLY);
            DescriptorFileTransfer(fd, offset, source, length, true);
            close(fd);
            break;
        }
        case kDescriptorMemoryBacked:
            DescriptorMemoryLock(descriptor, "Cannot acquire descriptor memory lock");
            // A write past the end lengthens the descriptor first, under the same lock as the
            // transfer. With length 4096, writing 100 bytes at 8190 needs 8290 and grows it to
            // 12288.
            DescriptorMemoryGrow(descriptor, offset + length);
            DescriptorMemoryTransfer(descriptor, offset, source, length, true);
            DescriptorMemoryUnlock(descriptor);
            break;
        default:
            LoggerDie("Cannot write to descriptor with type %d", static_cast<int>(descriptor->type));
    }
}

void DescriptorCopy(DESCRIPTOR* target, uint64_t targetOffset, DESCRIPTOR* source, uint64_t sourceOffset,
                    uint64_t length) {
    DescriptorCheckMagic(target);
    DescriptorCheckMagic(source);
    // Passing the data through a buffer lets either kind be copied to either kind.
    auto* buffer = static_cast<unsigned char*>(malloc(kCopyBufferSize));
    if (buffer == nullptr) LoggerDie("Cannot allocate chunk buffer");
    // The source is opened first because the target has to know whether its lock is already held.
    const CopySide from = DescriptorCopyOpen(source, nullptr, "Cannot lock source descriptor");
    const CopySide to = DescriptorCopyOpen(target, &from, "Cannot lock target descriptor");

    // Within one descriptor, a target above an overlapping source is copied from the end, as memmove would.
    const bool backwards = source == target && targetOffset > sourceOffset && targetOffset - sourceOffset < length;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t count = std::min(kCopyBufferSize, length - done);
        // Backwards, a copy of 10000 bytes moves 4096 at 5904, 4096 at 1808 and finally 1808 at 0;
        // forwards, the positions are 0, 4096 and 8192.
        const uint64_t position = backwards ? length - done - count : done;
        if (from.fd != -1) {
            DescriptorFileTransfer(from.fd, sourceOffset + position, buffer, count, false);
        } else {
            DescriptorMemoryTransfer(source, sourceOffset + position, buffer, count, false);
        }
        if (to.fd != -1) {
            DescriptorFileTransfer(to.fd, targetOffset + position, buffer, count, true);
        } else {
            // Growth happens block by block, so a forward copy may add a chunk per block, while a
            // backward one reaches its full length with the first. The lock is held by one of the
            // two sides.
            DescriptorMemoryGrow(target, targetOffset + position + count);
            DescriptorMemoryTransfer(target, targetOffset + position, buffer, count, true);
        }
        done += count;
    }

    DescriptorCopyClose(to);
    DescriptorCopyClose(from);
    free(buffer);
}

void* DescriptorMap(DESCRIPTOR* descriptor, uint64_t offset, uint64_t length) {
    DescriptorCheckMagic(descriptor);
    switch (descriptor->type) {
        case kDescriptorFileBacked: {
            const int fd = DescriptorOpenFile(descriptor, O_RDWR);
            // The mapping outlives the closed descriptor. mmap rejects an offset that is not
            // page-aligned and a length whose low 32 bits are zero, and either ends the service.
            void* address = mmap(nullptr, Low32(length), PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED, fd,
                                 static_cast<off_t>(offset));
            // Saved because close may overwrite errno.
            const int error = errno;
            close(fd);
            if (address == MAP_FAILED) LoggerDieErrno(error, "Cannot map descriptor");
            return address;
        }
        case kDescriptorMemoryBacked:
            LoggerDie("%s() TODO: %s", "DescriptorMemoryMap", descriptor->name);
        default:
            LoggerDie("Cannot map descriptor of type %d", static_cast<int>(descriptor->type));
    }
}

void DescriptorUnmap(void* address, uint64_t length) {
    // Cuts the length as DescriptorMap does, so passing the same value to both covers the same
    // range.
    if (munmap(address, Low32(length)) != 0) LoggerDieErrno(errno, "Cannot unmap descriptor");
}

// The caller owns the returned descriptor and closes it; O_CLOEXEC keeps it from surviving an
// exec.
int DescriptorOpenNative(DESCRIPTOR* descriptor) {
    DescriptorCheckMagic(descriptor);
    if (descriptor->type != kDescriptorFileBacked) {
        LoggerDie("Cannot open descriptor of type %d", static_cast<int>(descriptor->type));
    }
    return DescriptorOpenFile(descriptor, O_RDWR);
}
