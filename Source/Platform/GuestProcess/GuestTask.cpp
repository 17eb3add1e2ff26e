/*
 * Drives one guest process from the service: changes to its memory and new threads go as requests
 * over a socket to its stub, while CopyIn and CopyOut reach its memory directly. Calls that change
 * map_ check the range, take memoryMutex_, ask the stub and only then update map_. Locks nest in
 * the order memoryMutex_, controlMutex_, pagesMutex_. Once the process has ended, Call gives
 * ESRCH, which the memory-changing calls turn into success, and waiters on the registered
 * exception pages are woken.
 */
#include "Platform/GuestProcess/GuestTask.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <linux/futex.h>

#include "Platform/GuestProcess/GuestThread.h"
#include "Platform/GuestProcess/LauncherProtocol.h"
#include "Platform/GuestProcess/ProcessMonitor.h"

using StubInterface::Operation;

namespace {

uint32_t Protection(bool writable) {
    return StubInterface::kProtRead | StubInterface::kProtExec | (writable ? StubInterface::kProtWrite : 0);
}

// One test covers both values: 0x5000 with length 0x1800 combine to 0x5800, whose low 12 bits are
// 0x800, so the answer is false.
bool PageAligned(uint64_t address, uint64_t length) {
    return ((address | length) & (GuestLayout::kPageSize - 1)) == 0;
}

// A stub that stopped answering has exited, or is about to: its socket closes before its pidfd reports the end.
bool AwaitEnd(int pidfd) {
    pollfd entry {pidfd, POLLIN, 0};
    int ready;
    do {
        // Waits at most ten seconds per try; a timeout gives 0 and so false, meaning that no end
        // was seen.
        ready = poll(&entry, 1, 10000);
    } while (ready == -1 && errno == EINTR);
    return ready == 1;
}

}  // namespace

GuestTask::GuestTask(pid_t pid, int pidfd, int controlSocket) : pid_(pid), pidfd_(pidfd), control_(controlSocket) {
    char name[32];
    snprintf(name, sizeof(name), "qor-guest-%d", static_cast<int>(pid));
    // A constructor cannot return an error, so a failure leaves pool_ null and poolError_ set, for
    // the methods that need the pool to return.
    pool_ = MemoryFile::CreatePool(name, &poolError_);
}

GuestTask::~GuestTask() {
    ProcessMonitor::Unwatch(this);
    close(control_);
    close(pidfd_);
}

int GuestTask::Kill() {
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return errno;
    return 0;
}

int GuestTask::Call(const StubInterface::Request& request, int fd, StubInterface::Reply* reply) {
    if (ended()) return ESRCH;
    // Held over both send and receive, so a reply cannot be taken for the answer to another
    // thread's request.
    std::lock_guard lock(controlMutex_);
    int error = LauncherProtocol::SendPacket(control_, &request, sizeof(request), fd);
    if (error == 0) {
        int received = -1;
        const ssize_t length = LauncherProtocol::ReceivePacket(control_, reply, sizeof(*reply), &received);
        if (received >= 0) close(received);
        // A reply must have the exact size and bring no descriptor; one that came is already
        // closed, and the packet then counts as EPROTO.
        if (length == sizeof(*reply) && received == -1) {
            // A stub result is an errno value or 0; anything else did not come from our stub.
            return reply->result >= 0 && reply->result < 4096 ? reply->result : EPROTO;
        }
        error = length < 0 ? static_cast<int>(-length) : EPROTO;
    }
    // A failed exchange may be the first sign that the process is ending, so the wait decides:
    // ESRCH if it ended, the original error if it did not within the time.
    if (AwaitEnd(pidfd_)) {
        MarkEnded();
        return ESRCH;
    }
    return error;
}

int GuestTask::MapPiece(uint64_t address, uint64_t length, const std::shared_ptr<MemoryFile>& file, uint64_t offset,
                        uint32_t protection) {
    StubInterface::Request request {Operation::kMap, protection, address, length, offset, 0};
    StubInterface::Reply reply {};
    const int error = Call(request, file->fd(), &reply);
    // An ended process has no memory left to map, so this is success, without an entry in map_ or
    // a reference on file. The caller holds memoryMutex_.
    if (error == ESRCH) return 0;
    if (error != 0) return error;
    map_.Insert(address, address + length, file, offset);
    return 0;
}

int GuestTask::Allocate(uint64_t address, uint64_t length, bool writable) {
    if (!GuestLayout::InGuestRange(address, length) || !PageAligned(address, length)) return EINVAL;
    std::lock_guard lock(memoryMutex_);
    if (pool_ == nullptr) return poolError_;
    if (map_.Overlaps(address, address + length)) return EEXIST;
    uint64_t offset;
    if (const int error = pool_->Take(length, &offset); error != 0) return error;
    const int error = MapPiece(address, length, pool_, offset, Protection(writable));
    // Take gave count 1 and Insert made it 2, so this brings it back to 1. If nothing was mapped,
    // it falls to 0 and the pages are punched out.
    pool_->Release(offset, length);  // the map holds its own reference now
    return error;
}

int GuestTask::Deallocate(uint64_t address, uint64_t length) {
    if (!GuestLayout::InGuestRange(address, length) || !PageAligned(address, length)) return EINVAL;
    std::lock_guard lock(memoryMutex_);
    StubInterface::Request request {Operation::kUnmap, 0, address, length, 0, 0};
    StubInterface::Reply reply {};
    // The stub unmaps before map_ lets go: Remove may punch out the pages, which must not happen
    // while the process can still reach them.
    const int error = Call(request, -1, &reply);
    if (error != 0 && error != ESRCH) return error;
    map_.Remove(address, address + length);
    return 0;
}

// map_ records no protection, so this uses neither it nor memoryMutex_.
int GuestTask::Protect(uint64_t address, uint64_t length, bool writable) {
    if (!GuestLayout::InGuestRange(address, length) || !PageAligned(address, length)) return EACCES;
    StubInterface::Request request {Operation::kProtect, Protection(writable), address, length, 0, 0};
    StubInterface::Reply reply {};
    const int error = Call(request, -1, &reply);
    if (error == ESRCH) return 0;
    return error == 0 ? 0 : EACCES;
}

int GuestTask::CopyIntoPool(uint64_t address, uint64_t length, const std::vector<AddressMap::Piece>& pieces,
                            uint32_t protection) {
    if (pool_ == nullptr) return poolError_;
    uint64_t offset;
    if (const int error = pool_->Take(length, &offset); error != 0) return error;
    int error = 0;
    for (const AddressMap::Piece& piece : pieces) {
        // Pieces from different files end up in one contiguous range: with pieces starting at
        // 0x10000 and 0x12000, the second is copied to offset + 0x2000.
        error = pool_->CopyFrom(*piece.file, piece.offset, offset + (piece.start - pieces.front().start),
                                piece.end - piece.start);
        if (error != 0) break;
    }
    if (error == 0) error = MapPiece(address, length, pool_, offset, protection);
    pool_->Release(offset, length);
    return error;
}

int GuestTask::Map(uint64_t address, uint64_t length, const std::shared_ptr<MemoryFile>& file, uint64_t offset,
                   bool copy, bool writable) {
    if (!GuestLayout::InGuestRange(address, length) || !PageAligned(address, length) ||
        (offset & (GuestLayout::kPageSize - 1)) != 0) {
        return EINVAL;
    }
    std::lock_guard lock(memoryMutex_);
    if (map_.Overlaps(address, address + length)) return EEXIST;
    if (copy) return CopyIntoPool(address, length, {AddressMap::Piece {0, length, file, offset}}, Protection(writable));
    return MapPiece(address, length, file, offset, Protection(writable));
}

int GuestTask::Remap(uint64_t address, uint64_t length, GuestTask& source, uint64_t sourceAddress, bool copy,
                     bool writable) {
    if (!GuestLayout::InGuestRange(address, length) || !GuestLayout::InGuestRange(sourceAddress, length) ||
        !PageAligned(address, length) || !PageAligned(sourceAddress, 0)) {
        return EINVAL;
    }
    std::unique_lock<std::mutex> targetLock(memoryMutex_, std::defer_lock);
    std::unique_lock<std::mutex> sourceLock(source.memoryMutex_, std::defer_lock);
    if (&source == this) {
        targetLock.lock();
    } else {
        // Two tasks remapping from each other at once could deadlock if each locked its own mutex
        // first; std::lock avoids that. Within one task both locks name the same mutex, which must
        // not be locked twice.
        std::lock(targetLock, sourceLock);
    }
    std::vector<AddressMap::Piece> pieces;
    if (!source.map_.Pieces(sourceAddress, sourceAddress + length, &pieces)) return ENOMEM;
    if (map_.Overlaps(address, address + length)) return EEXIST;
    const uint32_t protection = Protection(writable);
    if (copy) return CopyIntoPool(address, length, pieces, protection);
    for (const AddressMap::Piece& piece : pieces) {
        // With sourceAddress 0x10000 and address 0x40000, a piece at 0x12000 goes to 0x42000. The
        // pieces before it fill [address, at) without gaps, so that is the range to undo on
        // failure.
        const uint64_t at = address + (piece.start - sourceAddress);
        if (const int error = MapPiece(at, piece.end - piece.start, piece.file, piece.offset, protection); error != 0) {
            // Leave nothing half done behind.
            StubInterface::Request request {Operation::kUnmap, 0, address, at - address, 0, 0};
            StubInterface::Reply reply {};
            if (at > address) Call(request, -1, &reply);
            map_.Remove(address, at);
            return error;
        }
    }
    return 0;
}

int GuestTask::CopyIn(uint64_t address, void* buffer, uint64_t length) {
    if (length == 0) return 0;
    if (!GuestLayout::InGuestRange(address, length)) return EFAULT;
    iovec local {buffer, length};
    iovec remote {reinterpret_cast<void*>(address), length};
    // A transfer that stops short is EFAULT too, though buffer may then hold its first part.
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length) ? 0 : EFAULT;
}

int GuestTask::CopyOut(uint64_t address, const void* buffer, uint64_t length) {
    if (length == 0) return 0;
    if (!GuestLayout::InGuestRange(address, length)) return EFAULT;
    iovec local {const_cast<void*>(buffer), length};
    iovec remote {reinterpret_cast<void*>(address), length};
    return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length) ? 0 : EFAULT;
}

int GuestTask::CreateThread(const USER_REGISTERS& registers, uint64_t fsBase,
                            std::unique_ptr<GuestThread>* thread) {
    std::shared_ptr<MemoryFile> pool;
    uint64_t pageOffset;
    {
        std::lock_guard lock(memoryMutex_);
        if (pool_ == nullptr) return poolError_;
        pool = pool_;
        if (const int error = pool->Take(GuestLayout::kPageSize, &pageOffset); error != 0) return error;
    }
    void* view = mmap(nullptr, GuestLayout::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pool->fd(),
                      static_cast<off_t>(pageOffset));
    if (view == MAP_FAILED) {
        const int error = errno;
        pool->Release(pageOffset, GuestLayout::kPageSize);
        return error;
    }
    auto* page = static_cast<StubInterface::ExceptionPage*>(view);
    std::unique_ptr<GuestThread> created(new GuestThread(shared_from_this(), pool, pageOffset, page));
    page->registers = registers;
    // Registered before the request, so that an end of the process noticed during Call reaches
    // this page too.
    AddExceptionPage(page);

    StubInterface::Request request {Operation::kCreateThread, 0, 0, 0, pageOffset, fsBase};
    StubInterface::Reply reply {};
    const int error = Call(request, pool->fd(), &reply);
    // When the process has ended, the caller still gets a thread and 0, but no threadId_ or block_
    // is assigned here.
    if (error != 0 && error != ESRCH) return error;
    if (error == 0) {
        // The block is only ever handed back to the stub, but it must look like one of its blocks.
        if (reply.threadId <= 0 || reply.block % StubInterface::kThreadBlockSize != 0) return EPROTO;
        created->threadId_ = reply.threadId;
        created->block_ = reply.block;
    }
    *thread = std::move(created);
    return 0;
}

void GuestTask::MarkEnded() {
    ended_.store(true, std::memory_order_release);
    std::lock_guard lock(pagesMutex_);
    for (StubInterface::ExceptionPage* page : pages_) {
        // The value changes before the wake, so a waiter either sees it before sleeping or is
        // woken. The futex is not the private kind, as the page is shared between processes.
        __atomic_store_n(&page->request, StubInterface::kBumped, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &page->request, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

void GuestTask::AddExceptionPage(StubInterface::ExceptionPage* page) {
    std::lock_guard lock(pagesMutex_);
    pages_.push_back(page);
}

void GuestTask::RemoveExceptionPage(StubInterface::ExceptionPage* page) {
    // MarkEnded holds this lock while it writes to the pages, so once this returns it no longer
    // touches page.
    std::lock_guard lock(pagesMutex_);
    std::erase(pages_, page);
}
