/*
 * Keeps guest memory in files and tracks which parts are still in use. MemoryFile hands out ranges
 * of a growing file and counts references per interval; AddressMap ties address ranges to file
 * ranges, taking a reference on insertion and dropping it on removal or destruction. When the last
 * reference to a pool range goes, its pages are punched out. MemoryFile guards its counts with its
 * own mutex, while AddressMap has no lock, so its user must serialise access.
 */
#include "Platform/GuestProcess/GuestMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Guest memory is executable; kernels that know about executable memfds want to be told.
constexpr unsigned kMemfdExec = 0x0010;

int CopyRange(int source, uint64_t sourceOffset, int target, uint64_t targetOffset, uint64_t length) {
    std::vector<char> buffer;
    while (length > 0) {
        auto in = static_cast<off64_t>(sourceOffset);
        auto out = static_cast<off64_t>(targetOffset);
        // The offsets go in as local copies, so neither file's own position is used or moved, and
        // only the amount really copied advances the loop. Where the kernel cannot copy between
        // these files, up to 1 MiB at a time goes through buffer instead.
        ssize_t copied = copy_file_range(source, &in, target, &out, length, 0);
        if (copied == -1 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            if (buffer.empty()) buffer.resize(1 << 20);
            const size_t chunk = std::min<uint64_t>(length, buffer.size());
            copied = pread(source, buffer.data(), chunk, static_cast<off_t>(sourceOffset));
            if (copied > 0 && pwrite(target, buffer.data(), static_cast<size_t>(copied),
                                     static_cast<off_t>(targetOffset)) != copied) {
                return errno != 0 ? errno : EIO;
            }
        }
        if (copied == -1) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (copied == 0) return 0;  // past the end of the source: the target keeps its zeros
        sourceOffset += static_cast<uint64_t>(copied);
        targetOffset += static_cast<uint64_t>(copied);
        length -= static_cast<uint64_t>(copied);
    }
    return 0;
}

}  // namespace

MemoryFile::~MemoryFile() { close(fd_); }

int MemoryFile::OpenMemfd(const char* name, int* error) {
    int fd = memfd_create(name, MFD_CLOEXEC | kMemfdExec);
    // A kernel that does not know the flag refuses it with EINVAL, so the second try goes without
    // it.
    if (fd == -1 && errno == EINVAL) fd = memfd_create(name, MFD_CLOEXEC);
    if (fd == -1) *error = errno;
    return fd;
}

std::shared_ptr<MemoryFile> MemoryFile::CreatePool(const char* name, int* error) {
    const int fd = OpenMemfd(name, error);
    return fd == -1 ? nullptr : std::shared_ptr<MemoryFile>(new MemoryFile(fd, true));
}

std::shared_ptr<MemoryFile> MemoryFile::Create(const char* name, int* error) {
    const int fd = OpenMemfd(name, error);
    return fd == -1 ? nullptr : std::shared_ptr<MemoryFile>(new MemoryFile(fd, false));
}

std::shared_ptr<MemoryFile> MemoryFile::Adopt(int fd) { return std::shared_ptr<MemoryFile>(new MemoryFile(fd, false)); }

int MemoryFile::Take(uint64_t length, uint64_t* offset) {
    std::lock_guard lock(mutex_);
    // Ranges are never handed out twice, so a new range is all zeros; punched pages take no memory.
    const uint64_t start = size_;
    // size_ moves only after the file has grown, so a failure leaves nothing to undo. With size_
    // 0x3000 and length 0x2000, the new range is [0x3000, 0x5000) with count 1.
    if (ftruncate(fd_, static_cast<off_t>(start + length)) != 0) return errno;
    size_ = start + length;
    *offset = start;
    SplitAt(start);
    counts_[start] = Counted {start + length, 1};
    return 0;
}

// Only the last interval starting at or before position can contain it. Splitting [0x1000, 0x4000)
// with count 2 at 0x2000 gives two intervals of count 2; a position on a boundary or in a gap
// changes nothing. The caller holds mutex_.
void MemoryFile::SplitAt(uint64_t position) {
    auto it = counts_.upper_bound(position);
    if (it == counts_.begin()) return;
    --it;
    if (it->first < position && position < it->second.end) {
        counts_[position] = Counted {it->second.end, it->second.count};
        it->second.end = position;
    }
}

void MemoryFile::Retain(uint64_t offset, uint64_t length) {
    if (!pooled_ || length == 0) return;
    std::lock_guard lock(mutex_);
    const uint64_t end = offset + length;
    SplitAt(offset);
    SplitAt(end);
    uint64_t position = offset;
    auto it = counts_.lower_bound(offset);
    while (position < end) {
        if (it != counts_.end() && it->first == position) {
            ++it->second.count;
            position = it->second.end;
            ++it;
        } else {
            const uint64_t gapEnd = it != counts_.end() ? std::min(end, it->first) : end;
            counts_[position] = Counted {gapEnd, 1};
            position = gapEnd;
        }
    }
}

void MemoryFile::Release(uint64_t offset, uint64_t length) {
    if (!pooled_ || length == 0) return;
    std::lock_guard lock(mutex_);
    const uint64_t end = offset + length;
    SplitAt(offset);
    SplitAt(end);
    for (auto it = counts_.lower_bound(offset); it != counts_.end() && it->first < end;) {
        if (--it->second.count > 0) {
            ++it;
            continue;
        }
        // KEEP_SIZE leaves the file as long as size_ says, so offsets already handed out stay
        // valid and Take goes on from the same end.
        fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(it->first),
                  static_cast<off_t>(it->second.end - it->first));
        it = counts_.erase(it);
    }
}

int MemoryFile::CopyFrom(const MemoryFile& source, uint64_t sourceOffset, uint64_t targetOffset, uint64_t length) {
    const uint64_t end = sourceOffset + length;
    uint64_t position = sourceOffset;
    while (position < end) {
        // In a copy starting at 0, data from 0x2000 to 0x3000 lands at targetOffset + 0x2000.
        // Holes are not written, so the target range must be zero beforehand, as one fresh from
        // Take is.
        const off_t data = lseek(source.fd_, static_cast<off_t>(position), SEEK_DATA);
        if (data == -1) return errno == ENXIO ? 0 : errno;  // nothing but holes up to the end of the file
        if (static_cast<uint64_t>(data) >= end) return 0;
        off_t hole = lseek(source.fd_, data, SEEK_HOLE);
        if (hole == -1) return errno;
        const uint64_t stop = std::min<uint64_t>(end, static_cast<uint64_t>(hole));
        const uint64_t from = static_cast<uint64_t>(data);
        if (const int error = CopyRange(source.fd_, from, fd_, targetOffset + (from - sourceOffset), stop - from);
            error != 0) {
            return error;
        }
        position = stop;
    }
    return 0;
}

AddressMap::~AddressMap() {
    for (auto& [start, entry] : entries_) entry.file->Release(entry.offset, entry.end - start);
}

bool AddressMap::Overlaps(uint64_t start, uint64_t end) const {
    // Entries do not overlap, so the last one starting before end also reaches furthest and alone
    // decides. An entry ending exactly at start does not count.
    auto it = entries_.lower_bound(end);
    if (it == entries_.begin()) return false;
    --it;
    return it->second.end > start;
}

void AddressMap::Insert(uint64_t start, uint64_t end, std::shared_ptr<MemoryFile> file, uint64_t offset) {
    // Comes first because the next line moves file away. No entry may begin at start already, as
    // it would be overwritten without its reference being dropped.
    file->Retain(offset, end - start);
    entries_[start] = Entry {end, std::move(file), offset};
}

void AddressMap::SplitAt(uint64_t position) {
    auto it = entries_.upper_bound(position);
    if (it == entries_.begin()) return;
    --it;
    if (it->first < position && position < it->second.end) {
        // No Retain here: the two halves together hold the reference the whole entry had.
        // Splitting an entry that starts at 0x10000 with offset 0x5000 at 0x12000 gives the second
        // half offset 0x7000.
        entries_[position] = Entry {it->second.end, it->second.file, it->second.offset + (position - it->first)};
        it->second.end = position;
    }
}

void AddressMap::Remove(uint64_t start, uint64_t end) {
    SplitAt(start);
    SplitAt(end);
    for (auto it = entries_.lower_bound(start); it != entries_.end() && it->first < end;) {
        it->second.file->Release(it->second.offset, it->second.end - it->first);
        it = entries_.erase(it);
    }
}

bool AddressMap::Pieces(uint64_t start, uint64_t end, std::vector<Piece>* pieces) const {
    pieces->clear();
    uint64_t position = start;
    auto it = entries_.upper_bound(start);
    if (it != entries_.begin()) --it;
    for (; position < end && it != entries_.end(); ++it) {
        if (it->second.end <= position) continue;
        // A gap. pieces keeps what was found up to here, so it is complete only when the result is
        // true.
        if (it->first > position) return false;
        const uint64_t pieceEnd = std::min(end, it->second.end);
        pieces->push_back(Piece {position, pieceEnd, it->second.file, it->second.offset + (position - it->first)});
        position = pieceEnd;
    }
    return position >= end;
}
