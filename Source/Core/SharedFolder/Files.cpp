#include "Core/SharedFolder/Files.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Core/SharedFolder/HostFs.h"
#include "Core/SharedFolder/Mounts.h"
#include "Core/SharedFolder/Unode.h"

namespace {

// The node of a FID on a live mount, or the status that ends the request.
int FindNode(const VRX_FOLDER_FID& fid, UNODE** node) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    *node = UnodeLookup(fid);
    return *node == nullptr ? ENOENT : 0;
}

}  // namespace

int FileOpen(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    const bool writable = MountCheckWritable(fid.mountId) == 0;
    HostFsPath place;
    if (const int error = HostPlaceFromFid(&place, fid)) return error;
    return HostFsFileOpen(&node->descriptor, MountLookup(fid.mountId)->root, place, writable);
}

int FileRelease(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    return HostFsFileRelease(&node->descriptor);
}

int FileFSync(const VRX_FOLDER_FID& fid) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    if (MountCheckWritable(fid.mountId) != 0) return 0;
    return HostFsFileFSync(node->descriptor);
}

int FileWrite(const VRX_FOLDER_FID& fid, const void* data, uint32_t size, uint64_t offset) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return error;
    if (const int error = MountCheckWritable(fid.mountId)) return error;
    return HostFsFileWrite(node->descriptor, data, size, offset);
}

namespace {

void StoreStatus(void* field, int32_t status) { memcpy(field, &status, sizeof(status)); }

}  // namespace

void FileReadQueue::add(const VRX_FOLDER_FID& fid, void* data, uint32_t size, uint64_t offset, void* status) {
    UNODE* node = nullptr;
    if (const int error = FindNode(fid, &node)) return StoreStatus(status, error);
    // What the host refuses whatever the neighbours (no open file, a range past what a file can hold) is answered
    // at once.
    if (node->descriptor == kHostFsNoDescriptor || offset > static_cast<uint64_t>(INT64_MAX) - size) {
        return StoreStatus(status, HostFsFileRead(node->descriptor, data, size, offset));
    }
    if (!run_.empty() && (node->descriptor != descriptor_ || offset != end_ || run_.size() == kLongestRun)) {
        completeRun();
    }
    if (run_.empty()) {
        descriptor_ = node->descriptor;
        start_ = offset;
    }
    run_.push_back({{data, size}, status});
    end_ = offset + size;
}

void FileReadQueue::complete() {
    if (!run_.empty()) completeRun();
}

// One call for the run; a piece it did not fill whole (the file's end, or a failure part of the way) is read again
// on its own, so that every piece gets what a read of its own would have given it.
void FileReadQueue::completeRun() {
    iovec parts[kLongestRun];
    for (size_t i = 0; i < run_.size(); ++i) parts[i] = run_[i].data;
    ssize_t done;
    do {
        done = preadv(descriptor_, parts, static_cast<int>(run_.size()), static_cast<off_t>(start_));
    } while (done == -1 && errno == EINTR);
    uint64_t filled = done > 0 ? static_cast<uint64_t>(done) : 0;
    uint64_t offset = start_;
    for (const Piece& piece : run_) {
        if (filled >= piece.data.iov_len) {
            filled -= piece.data.iov_len;
            StoreStatus(piece.status, 0);
        } else {
            filled = 0;
            StoreStatus(piece.status, HostFsFileRead(descriptor_, piece.data.iov_base,
                                                     static_cast<uint32_t>(piece.data.iov_len), offset));
        }
        offset += piece.data.iov_len;
    }
    run_.clear();
}
