// Qor-BlockDeviceTool: creates, extends and converts flat and sparse disk images (BlockImageFormat.h). A stand-alone
// command-line program: progress goes to standard output, errors to standard error, and every failure ends it with
// status 1 at once (whatever it created stays behind; the caller removes a destination before converting).
// It never overwrites a file and never shortens an image. It holds an image's lock while it uses it and refuses an
// image that another process uses (the helper serving it): it never writes a map that another process has mapped.

#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/BlockDevice/BlockImageFormat.h"
#include "Platform/Constants.h"

namespace {

// Shown in the usage text.
constexpr char kProgramName[] = "Qor-BlockDeviceTool";
// Flat images are created and extended in whole blocks of this size.
constexpr uint32_t kFlatBlockSize = 512;

[[noreturn]] void Usage() {
    fprintf(stderr, "Usage: %s create <flat|sparse> <bytes> <dst>\n", kProgramName);
    fprintf(stderr, "       %s flat-to-sparse <src> <dst>\n", kProgramName);
    fprintf(stderr, "       %s sparse-to-flat <src> <dst>\n", kProgramName);
    fprintf(stderr, "       %s extend <bytes> <dst>\n", kProgramName);
    exit(1);
}

// Takes a printf format and adds the line break itself, so messages come without one. The
// attribute lets the compiler check the arguments against the format.
[[noreturn]] __attribute__((format(printf, 1, 2))) void LoggerDie(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs("\n", stderr);
    exit(1);
}

// Returns zeroed memory that the caller frees. A size of 0 becomes 1, because calloc may answer 0
// bytes with a null pointer, which would look like a failure here.
void* Allocate(size_t size) {
    void* buffer = calloc(size != 0 ? size : 1, 1);
    if (buffer == nullptr) {
        fputs("Cannot allocate memory\n", stderr);
        exit(1);
    }
    return buffer;
}

// A byte count: decimal digits only, at most the largest file size there can be. Anything else is a usage error.
uint64_t ParseSize(const char* text) {
    // This test has to come before strtoull, which would accept leading blanks and a sign: "-1"
    // would turn into the largest unsigned value. An empty text and "10k" are turned away here
    // too.
    if (text[0] == '\0' || strspn(text, "0123456789") != strlen(text)) Usage();
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    const unsigned long long value = strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > static_cast<unsigned long long>(INT64_MAX)) Usage();
    return value;
}

// Rounds up to whole chunks and ends the program when the number does not fit in 32 bits. Callers
// use it before they create or write anything, so a size that is too large leaves no trace.
uint32_t SparseChunksOrDie(uint64_t bytes, uint32_t chunkSize) {
    uint32_t total = 0;
    if (!SparseChunksForSize(bytes, chunkSize, &total)) {
        LoggerDie("Size %llu is too large for a sparse block device", static_cast<unsigned long long>(bytes));
    }
    return total;
}

// A path without a dot has no extension and matches nothing.
bool HasExtension(const char* path, const char* wanted) {
    const char* extension = ContextGetExtension(path);
    return extension != nullptr && strcmp(extension, wanted) == 0;
}

void VerifyFlatPath(const char* path) {
    if (HasExtension(path, kFlatImageExtension)) return;
    fputs("Flat block device must have extension 'fs'\n", stderr);
    exit(1);
}

void VerifySparsePath(const char* path) {
    if (HasExtension(path, kSparseImageExtension)) return;
    fputs("Sparse block device must have extension 'sparsefs'\n", stderr);
    exit(1);
}

// A sparse image is a directory; this gives the path of one of the files in it.
std::string SparseFile(const char* image, const char* name) { return std::string(image) + "/" + name; }

int HostFileOpen(const char* path, bool writable) {
    const int file = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (file == -1) err(1, "Cannot open '%s'", path);
    return file;
}

// Locks the image (its flat file or its map) for the rest of the run: exclusively for a change, shared for a read.
void HostFileLock(int file, const char* image, bool exclusive) {
    // ImageLock hands back the error code as its result, while err reads errno; hence the
    // assignment before err below. The lock lasts until the descriptor is closed, so callers keep
    // it open for as long as they work on the image.
    const int error = ImageLock(file, exclusive);
    if (error == EWOULDBLOCK) LoggerDie(kImageInUseText, image);
    if (error != 0) {
        errno = error;
        err(1, "Cannot lock '%s'", image);
    }
}

int HostFileCreate(const char* path) {
    // O_EXCL makes the call fail when the path already exists, which keeps existing images from
    // being overwritten.
    const int file = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file == -1) err(1, "Cannot create '%s'", path);
    return file;
}

void HostFileClose(int file) { close(file); }

// Makes a single read at the current file position and returns the number of bytes it got. With
// shortAllowed the rest of the buffer keeps its old content, so callers that allow it clear the
// buffer first.
size_t HostFileRead(int file, void* buffer, size_t size, bool shortAllowed) {
    const ssize_t done = read(file, buffer, size);
    if (done == -1) err(1, "Cannot read from file");
    if (!shortAllowed && static_cast<size_t>(done) != size) errx(1, "Short read from file");
    return static_cast<size_t>(done);
}

// Writes at the current file position and moves it on; the create and convert functions rely on
// this to lay out their files in sequence, without offsets.
void HostFileWrite(int file, const void* buffer, size_t size) {
    const ssize_t done = write(file, buffer, size);
    if (done == -1) err(1, "Cannot write to file");
    if (static_cast<size_t>(done) != size) errx(1, "Short write to file");
}

uint64_t HostFileGetSize(int file) {
    struct stat st {};
    if (fstat(file, &st) != 0) err(1, "Cannot stat file");
    return static_cast<uint64_t>(st.st_size);
}

void HostFileSetSize(int file, uint64_t size) {
    // Growing a file this way makes the added range read as zeros, so no data has to be written.
    if (ftruncate(file, static_cast<off_t>(size)) != 0) err(1, "Cannot truncate file");
}

void HostFileSetPointer(int file, uint64_t offset) {
    if (lseek(file, static_cast<off_t>(offset), SEEK_SET) == -1) {
        err(1, "Cannot set file pointer to %llu", static_cast<unsigned long long>(offset));
    }
}

void HostDirectoryCreate(const char* path) {
    if (mkdir(path, 0755) != 0) err(1, "Cannot create directory '%s'", path);
}

// Refuses a damaged map; the state an interrupted chunk allocation leaves is repaired in memory (the caller writes
// it back if it changes the image).
void SparseMapVerify(void* map, uint64_t length) {
    // Has to run before entries are used: it is what makes sure that the map is long enough for
    // its total and that each slot lies below that total.
    const SPARSE_MAP_CHECK check = SparseMapCheck(map, length);
    if (check.problem == kSparseMapSound) return;
    char text[256];
    SparseMapProblemText(check, text, sizeof(text));
    if (!check.repairable) LoggerDie("%s", text);
    printf("%s\nFixing allocated chunk count\n", text);
    // The repair changes the map but not the check result, so callers read the header again from
    // the map afterwards to get the corrected count.
    SparseMapRepair(map, check);
}

// The whole map of a sparse image, read into memory; length in *length.
unsigned char* SparseMapRead(int file, uint64_t* length) {
    *length = HostFileGetSize(file);
    // Reads from the current file position, so the file must be freshly opened, and leaves the
    // position at the end. The caller frees the buffer.
    auto* map = static_cast<unsigned char*>(Allocate(*length));
    HostFileRead(file, map, *length, false);
    return map;
}

// Writes at the current position: the start of a new map, or after moving the pointer back to 0.
// The fields are given in the order of their declaration and the last one is zeroed.
void WriteMapHeader(int map, uint32_t total, uint32_t allocated) {
    const SPARSE_MAP_HEADER header {kSparseMapMagic, kSparseChunkSize, total, allocated, {}};
    HostFileWrite(map, &header, sizeof(header));
}

// The entry's place in the file is its chunk number, so entries have to be written in chunk order,
// straight after the header or after the entries already there.
void WriteMapEntry(int map, uint32_t slot) { HostFileWrite(map, &slot, sizeof(slot)); }

// Decides whether a chunk needs room in the store at all; a single byte other than 0 is enough to
// keep it.
bool ConvertIsZeroFilled(const unsigned char* buffer, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] != 0) return false;
    }
    return true;
}

void FlatCreate(uint64_t size, const char* path) {
    printf("Creating flat block device of %llu bytes\n", static_cast<unsigned long long>(size));
    const int file = HostFileCreate(path);
    // Whole 512-byte blocks of zeros, written many at a time.
    static const unsigned char zeros[128 * kFlatBlockSize] = {};
    // Rounds up without adding to the size first. For 1000 bytes this is 1 + 1 = 2 blocks, so the
    // file gets 1024 bytes; for 0 bytes the file stays empty.
    uint64_t blocks = size / kFlatBlockSize + (size % kFlatBlockSize != 0 ? 1 : 0);
    while (blocks > 0) {
        // The buffer holds 128 blocks, so 300 blocks go out as 128, 128 and 44.
        const uint64_t batch = std::min<uint64_t>(blocks, sizeof(zeros) / kFlatBlockSize);
        HostFileWrite(file, zeros, batch * kFlatBlockSize);
        blocks -= batch;
    }
    HostFileClose(file);
}

void SparseCreate(uint64_t size, const char* path) {
    printf("Creating sparse block device of %llu bytes\n", static_cast<unsigned long long>(size));
    // Computed before the directory is created, so that a size out of range leaves nothing behind.
    const uint32_t total = SparseChunksOrDie(size, kSparseChunkSize);
    HostDirectoryCreate(path);
    printf("Chunk length = %u\n", kSparseChunkSize);
    printf("Chunk count = %u\n", total);
    printf("Creating map...\n");
    const int map = HostFileCreate(SparseFile(path, kSparseMapFileName).c_str());
    WriteMapHeader(map, total, 0);
    // A new image has no chunk in the store: each entry is marked unallocated, the header's count
    // is 0 and the store file stays empty.
    for (uint32_t chunk = 0; chunk < total; ++chunk) WriteMapEntry(map, kSparseUnallocated);
    printf("Creating store...\n");
    const int store = HostFileCreate(SparseFile(path, kSparseStoreFileName).c_str());
    printf("Cleaning up...\n");
    HostFileClose(map);
    HostFileClose(store);
}

void FlatExtend(uint64_t size, const char* path) {
    printf("Extending flat block device\n");
    const int file = HostFileOpen(path, true);
    HostFileLock(file, path, true);
    const uint64_t old = HostFileGetSize(file);
    printf("Old block device size is %llu\n", static_cast<unsigned long long>(old));
    // Rounds up to whole blocks, 1000 to 1024. ParseSize limits the size to the signed 64-bit
    // range, so the addition cannot wrap.
    const uint64_t rounded = (size + kFlatBlockSize - 1) / kFlatBlockSize * kFlatBlockSize;
    printf("New block device size is %llu\n", static_cast<unsigned long long>(rounded));
    // Compares the rounded size, so asking for 1000 bytes on an image of 1024 is no shortening and
    // leaves the length as it is.
    if (rounded < old) {
        printf("Refusing to shorten block device");
    } else {
        HostFileSetSize(file, rounded);
    }
    HostFileClose(file);
}

// Changes the map alone; the store needs no room for the added chunks until they are allocated.
void SparseExtend(uint64_t size, const char* path) {
    printf("Extending sparse block device\n");
    const int file = HostFileOpen(SparseFile(path, kSparseMapFileName).c_str(), true);
    HostFileLock(file, path, true);
    uint64_t length = 0;
    unsigned char* map = SparseMapRead(file, &length);
    SparseMapVerify(map, length);
    // Read after the verification, so that a repaired count is the one written back with the new
    // total.
    SPARSE_MAP_HEADER header = SparseMapReadHeader(map, length);
    const uint32_t oldTotal = header.totalChunks;
    printf("Old block device size is %llu\n", static_cast<unsigned long long>(header.chunkSize) * oldTotal);
    // Uses the chunk size recorded in the image, not the one for new images, since the existing
    // slots are laid out by it.
    uint32_t newTotal = SparseChunksOrDie(size, header.chunkSize);
    printf("New block device size is %llu\n", static_cast<unsigned long long>(header.chunkSize) * newTotal);
    if (newTotal < oldTotal) {
        printf("Refusing to shorten block device\n");
        // With equal totals the loop below writes no entry, and the header goes back with its old
        // total.
        newTotal = oldTotal;
    }
    // Only the new entries and the header are written, in that order: the index stays as it is, and a run cut
    // short leaves the old total in force. The new entries follow the old total's entries, whatever the map held
    // beyond them.
    HostFileSetPointer(file, SparseMapLength(oldTotal));
    // Going from 10 to 12 chunks writes entries 10 and 11, starting where a map of 10 entries
    // ends.
    for (uint32_t chunk = oldTotal; chunk < newTotal; ++chunk) WriteMapEntry(file, kSparseUnallocated);
    header.totalChunks = newTotal;
    HostFileSetPointer(file, 0);
    HostFileWrite(file, &header, sizeof(header));
    free(map);
    HostFileClose(file);
}

// The extension alone selects the format; the content of the image is not consulted for that.
void Extend(uint64_t size, const char* path) {
    const char* extension = ContextGetExtension(path);
    if (extension == nullptr) {
        fputs("Device path has no extension\n", stderr);
        exit(1);
    }
    if (strcmp(extension, kFlatImageExtension) == 0) {
        FlatExtend(size, path);
    } else if (strcmp(extension, kSparseImageExtension) == 0) {
        SparseExtend(size, path);
    } else {
        fputs("Device path has invalid extension\n", stderr);
        exit(1);
    }
}

// Copies chunk by chunk and leaves out chunks that are all zeros. The shared lock on the source is
// taken before its size is read, so that another process honouring the lock does not change it
// during the copy.
void ConvertFlatToSparse(const char* source, const char* destination) {
    const int flat = HostFileOpen(source, false);
    HostFileLock(flat, source, false);
    const uint64_t size = HostFileGetSize(flat);
    printf("Flat block device is %llu bytes\n", static_cast<unsigned long long>(size));
    const uint32_t total = SparseChunksOrDie(size, kSparseChunkSize);
    HostDirectoryCreate(destination);
    printf("Creating sparse block device of %llu bytes\n", static_cast<unsigned long long>(kSparseChunkSize) * total);
    printf("Chunk length = %u\n", kSparseChunkSize);
    printf("Chunk count = %u\n", total);
    printf("Creating map...\n");
    const int map = HostFileCreate(SparseFile(destination, kSparseMapFileName).c_str());
    // Holds the header's place so that the entries can follow it; the count is not known until the
    // data has been read.
    WriteMapHeader(map, total, 0);
    printf("Creating store...\n");
    const int store = HostFileCreate(SparseFile(destination, kSparseStoreFileName).c_str());
    printf("Populating store...\n");
    auto* chunk = static_cast<unsigned char*>(Allocate(kSparseChunkSize));
    uint32_t allocated = 0;
    for (uint32_t i = 0; i < total; ++i) {
        memset(chunk, 0, kSparseChunkSize);
        // The flat image may end inside its last chunk, so a short read is accepted there and the
        // cleared buffer supplies the missing zeros. Anywhere else it is fatal.
        HostFileRead(flat, chunk, kSparseChunkSize, i == total - 1);
        if (ConvertIsZeroFilled(chunk, kSparseChunkSize)) {
            WriteMapEntry(map, kSparseUnallocated);
        } else {
            // The slot number equals the number of chunks stored so far, which is right because
            // the store is written in sequence. Data, zeros, data gives slot 0, unallocated, slot
            // 1.
            WriteMapEntry(map, allocated++);
            HostFileWrite(store, chunk, kSparseChunkSize);
        }
    }
    HostFileSetPointer(map, 0);
    // Replaces the first header in place, now with the real count.
    WriteMapHeader(map, total, allocated);
    printf("Cleaning up...\n");
    free(chunk);
    HostFileClose(flat);
    HostFileClose(map);
    HostFileClose(store);
}

// Writes out the chunks in index order, whatever their order in the store. The result is a whole
// number of chunks, so a flat image converted to sparse and back can come out longer, with zeros
// at the end.
void ConvertSparseToFlat(const char* source, const char* destination) {
    const int mapFile = HostFileOpen(SparseFile(source, kSparseMapFileName).c_str(), false);
    HostFileLock(mapFile, source, false);
    uint64_t length = 0;
    unsigned char* map = SparseMapRead(mapFile, &length);
    printf("Verifying map...\n");
    // A repair stays in memory here: the source is open for reading only and its map file is not
    // changed.
    SparseMapVerify(map, length);
    const SPARSE_MAP_HEADER header = SparseMapReadHeader(map, length);
    printf("Creating flat block device of %llu bytes\n",
           static_cast<unsigned long long>(header.chunkSize) * header.totalChunks);
    printf("Creating flat block device...\n");
    const int store = HostFileOpen(SparseFile(source, kSparseStoreFileName).c_str(), false);
    const int flat = HostFileCreate(destination);
    printf("Populating flat block device...\n");
    auto* chunk = static_cast<unsigned char*>(Allocate(header.chunkSize));
    for (uint32_t i = 0; i < header.totalChunks; ++i) {
        const uint32_t slot = SparseMapGetEntry(map, i);
        // Needed in each round: the buffer still holds the previous chunk, which would otherwise
        // show up in unallocated chunks and after a short read.
        memset(chunk, 0, header.chunkSize);
        if (slot != kSparseUnallocated) {
            // A store cut short by an interrupted allocation ends before the chunks it never held: zeros.
            HostFileSetPointer(store, static_cast<uint64_t>(slot) * header.chunkSize);
            // The offset above is computed in 64 bits; with chunks of 1 MiB, slot 4096 begins at 4
            // GiB, which no longer fits in 32.
            HostFileRead(store, chunk, header.chunkSize, true);
        }
        // Unallocated chunks are written as real zeros, because the position of each later chunk
        // follows from the writes before it.
        HostFileWrite(flat, chunk, header.chunkSize);
    }
    printf("Cleaning up...\n");
    free(chunk);
    free(map);
    HostFileClose(mapFile);
    HostFileClose(store);
    HostFileClose(flat);
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc < 2) Usage();
    const std::string command = argv[1];
    // A known command with the wrong number of arguments matches no branch and ends in the usage
    // text. The extensions are checked before anything is opened or created, so swapped paths are
    // caught early.
    if (command == "create" && argc == 5) {
        const std::string kind = argv[2];
        if (kind != "flat" && kind != "sparse") Usage();
        const uint64_t size = ParseSize(argv[3]);
        if (kind == "flat") {
            VerifyFlatPath(argv[4]);
            FlatCreate(size, argv[4]);
        } else {
            VerifySparsePath(argv[4]);
            SparseCreate(size, argv[4]);
        }
    } else if (command == "flat-to-sparse" && argc == 4) {
        VerifyFlatPath(argv[2]);
        VerifySparsePath(argv[3]);
        ConvertFlatToSparse(argv[2], argv[3]);
    } else if (command == "sparse-to-flat" && argc == 4) {
        VerifySparsePath(argv[2]);
        VerifyFlatPath(argv[3]);
        ConvertSparseToFlat(argv[2], argv[3]);
    } else if (command == "extend" && argc == 4) {
        Extend(ParseSize(argv[2]), argv[3]);
    } else {
        Usage();
    }
    return 0;
}
