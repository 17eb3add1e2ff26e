#pragma once
// Guest memory lives in files the service holds (memfds, or the backing files of descriptors), always mapped
// shared, so that every byte a guest process sees can be read, shared and copied by the service.
//
// MemoryFile is one such file. A pool file hands out ranges that nobody has used before and punches out the pages
// of a range once no mapping in any process refers to it any more; a created file (the memory of a descriptor)
// belongs to its creator, who sizes and maps it; an adopted file belongs to someone else and is only mapped.
// AddressMap is a process's map from guest ranges to (file, offset).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class MemoryFile {
public:
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // A new pool file; nullptr with *error set when no memfd can be made.
    static std::shared_ptr<MemoryFile> CreatePool(const char* name, int* error);
    // A new empty file for its creator's own use; its pages are never punched out. nullptr with *error set when no
    // memfd can be made.
    static std::shared_ptr<MemoryFile> Create(const char* name, int* error);
    // Takes over fd (a file or memfd whose contents someone else owns); its pages are never punched out.
    static std::shared_ptr<MemoryFile> Adopt(int fd);

    int fd() const { return fd_; }

    // A fresh zero-filled range of a pool file, referenced once.
    int Take(uint64_t length, uint64_t* offset);
    // References to ranges of the file; a pool file frees the pages of a range whose last reference goes.
    void Retain(uint64_t offset, uint64_t length);
    void Release(uint64_t offset, uint64_t length);

    // Copies length bytes of source at sourceOffset to targetOffset of this file, skipping holes. 0 or errno.
    int CopyFrom(const MemoryFile& source, uint64_t sourceOffset, uint64_t targetOffset, uint64_t length);

private:
    MemoryFile(int fd, bool pooled) : fd_(fd), pooled_(pooled) {}
    // A memfd that guest processes may map executable; -1 with *error set.
    static int OpenMemfd(const char* name, int* error);
    // Splits the counted interval that contains position inside, so that position starts one.
    void SplitAt(uint64_t position);

    const int fd_;
    const bool pooled_;
    std::mutex mutex_;
    uint64_t size_ = 0;
    // Reference counts as non-overlapping intervals: start -> {end, count}; absent means 0.
    struct Counted {
        uint64_t end;
        uint32_t count;
    };
    std::map<uint64_t, Counted> counts_;
};

class AddressMap {
public:
    struct Piece {
        uint64_t start;
        uint64_t end;
        std::shared_ptr<MemoryFile> file;
        uint64_t offset;  // of start in file
    };

    ~AddressMap();

    bool Overlaps(uint64_t start, uint64_t end) const;
    // Records [start, end) as backed by file at offset and takes a reference on that range of it.
    void Insert(uint64_t start, uint64_t end, std::shared_ptr<MemoryFile> file, uint64_t offset);
    // Forgets whatever lies in [start, end) and drops its references.
    void Remove(uint64_t start, uint64_t end);
    // The pieces covering [start, end), cut to it; false when part of it is not mapped.
    bool Pieces(uint64_t start, uint64_t end, std::vector<Piece>* pieces) const;

private:
    void SplitAt(uint64_t position);

    struct Entry {
        uint64_t end;
        std::shared_ptr<MemoryFile> file;
        uint64_t offset;
    };
    std::map<uint64_t, Entry> entries_;
};
