#pragma once
// The guest's open files: each node holds at most one host descriptor, however often the guest opened it (there is
// no open count), and file data moves through it in pieces of at most 4096 bytes.

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "Core/SharedFolder/FolderProtocol.h"

int FileOpen(const VRX_FOLDER_FID& fid);
int FileRelease(const VRX_FOLDER_FID& fid);
int FileFSync(const VRX_FOLDER_FID& fid);
int FileWrite(const VRX_FOLDER_FID& fid, const void* data, uint32_t size, uint64_t offset);

// The reads of one round, carried out together: the guest asks for a file in 4096-byte pieces, many in flight, and
// the pieces that continue each other in one open file go to the host in one call instead of one call each. A read
// is checked when it is added (a failed check gives its status at once); its data and status land where add was
// told, in a reply that waits in the round's queue. complete() must run before anything else reaches the host and
// before the replies leave, so every read sees the file as it was when its request came.
class FileReadQueue {
public:
    // status points at the reply's 32-bit status field (it may be unaligned); data gets size bytes, and what lies
    // beyond the file's end keeps what it held (zeros in a fresh reply).
    void add(const VRX_FOLDER_FID& fid, void* data, uint32_t size, uint64_t offset, void* status);
    void complete();

private:
    static constexpr size_t kLongestRun = 64;
    struct Piece {
        iovec data;
        void* status;
    };
    void completeRun();

    int descriptor_ = -1;
    uint64_t start_ = 0;  // the run's first offset
    uint64_t end_ = 0;    // where its next piece must start
    std::vector<Piece> run_;
};
