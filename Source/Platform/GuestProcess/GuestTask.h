#pragma once
// The service's handle on one guest process: its pid, a pidfd and the control socket of its stub. Through it the
// service places memory in the process (always from files it holds, mapped shared), copies bytes in and out, and
// creates the process's threads.
//
// Results are 0 or an errno value. Once the process has ended (killed, or its stub gone), memory operations only
// keep the service's books and succeed, copies fail with EFAULT, and threads report the end once.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/GuestMemory.h"
#include "Platform/GuestProcess/StubInterface.h"

class GuestThread;

class GuestTask : public std::enable_shared_from_this<GuestTask> {
public:
    // Takes over pidfd and the control socket. Always held by a shared_ptr (its threads share it).
    GuestTask(pid_t pid, int pidfd, int controlSocket);
    ~GuestTask();
    GuestTask(const GuestTask&) = delete;
    GuestTask& operator=(const GuestTask&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    // SIGKILL; 0 as well when the process has ended already.
    int Kill();

    // Fresh zero-filled memory exactly at address (EEXIST when something is mapped there).
    int Allocate(uint64_t address, uint64_t length, bool writable);
    int Deallocate(uint64_t address, uint64_t length);
    // EACCES when the change is refused (outside guest memory, or nothing mapped there).
    int Protect(uint64_t address, uint64_t length, bool writable);
    // A range of file at offset, shared with it or (copy) as a snapshot of it.
    int Map(uint64_t address, uint64_t length, const std::shared_ptr<MemoryFile>& file, uint64_t offset, bool copy,
            bool writable);
    // A range of another (or the same) guest process, shared with it or (copy) as a snapshot of it.
    int Remap(uint64_t address, uint64_t length, GuestTask& source, uint64_t sourceAddress, bool copy,
              bool writable);
    // EFAULT unless every byte could be copied.
    int CopyIn(uint64_t address, void* buffer, uint64_t length);
    int CopyOut(uint64_t address, const void* buffer, uint64_t length);

    // The process has ended (its pidfd said so): wakes every service thread waiting for one of its threads.
    void MarkEnded();

    // A new thread that starts with exactly these registers and FS base.
    int CreateThread(const USER_REGISTERS& registers, uint64_t fsBase, std::unique_ptr<GuestThread>* thread);

private:
    friend class GuestThread;
    friend class ProcessMonitor;  // watches the pidfd

    // One request to the stub; ESRCH once the process has ended.
    int Call(const StubInterface::Request& request, int fd, StubInterface::Reply* reply);
    int MapPiece(uint64_t address, uint64_t length, const std::shared_ptr<MemoryFile>& file, uint64_t offset,
                 uint32_t protection);
    int CopyIntoPool(uint64_t address, uint64_t length, const std::vector<AddressMap::Piece>& pieces,
                     uint32_t protection);
    void AddExceptionPage(StubInterface::ExceptionPage* page);
    void RemoveExceptionPage(StubInterface::ExceptionPage* page);

    int pidfd() const { return pidfd_; }

    const pid_t pid_;
    const int pidfd_;
    const int control_;
    std::atomic<bool> ended_ {false};
    std::mutex controlMutex_;
    // Guards the address map and the pool (remaps between two tasks take both, in address order).
    std::mutex memoryMutex_;
    AddressMap map_;
    std::shared_ptr<MemoryFile> pool_;
    int poolError_ = 0;
    std::mutex pagesMutex_;
    std::vector<StubInterface::ExceptionPage*> pages_;
};
