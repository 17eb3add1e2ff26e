#pragma once
// The service's side of one guest thread: it waits on the thread's exception page for the next exception, hands
// its description out, and resumes the thread with the registers (and, when changed, FPU state and FS base) the
// caller leaves. Used by one service thread at a time, the one that serves the guest thread.

#include <cstdint>
#include <memory>

#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/StubInterface.h"
#include "Platform/GuestProcess/TrapClassification.h"

class GuestTask;
class MemoryFile;

struct GuestException {
    enum class Kind { kTrap, kProcessEnded };
    Kind kind;
    TrapClassification::Exception exception;  // kTrap: Mach type and codes, fault address
    int signal;                               // the host signal the trap handler caught
    uint64_t errorCode;
    uint64_t trapNumber;
    GuestLayout::Registers registers;         // at the exception; rip at the int instruction for calls
};

class GuestThread {
public:
    ~GuestThread();
    GuestThread(const GuestThread&) = delete;
    GuestThread& operator=(const GuestThread&) = delete;

    int threadId() const { return threadId_; }

    // The thread's next exception. Once its process has ended, that is reported once (kProcessEnded); a later call
    // never returns, as no exception will come any more.
    GuestException Wait();
    // Resumes the thread stopped in the exception Wait returned.
    void Resume(const GuestLayout::Registers& registers);
    // Changes that the next Resume applies as well.
    void SetFsBase(uint64_t fsBase);
    void SetFpuContext(const uint8_t (&context)[GuestLayout::kFpuContextSize]);
    // The FPU state at the current exception (as changed by SetFpuContext).
    void GetFpuContext(uint8_t (&context)[GuestLayout::kFpuContextSize]) const;
    // Ends the thread (stopped in an exception or running guest code) and frees its block in the process.
    int Terminate();

private:
    friend class GuestTask;
    GuestThread(std::shared_ptr<GuestTask> task, std::shared_ptr<MemoryFile> pool, uint64_t pageOffset,
                StubInterface::ExceptionPage* page);
    void ReportEnd();

    const std::shared_ptr<GuestTask> task_;
    const std::shared_ptr<MemoryFile> pool_;
    const uint64_t pageOffset_;
    StubInterface::ExceptionPage* const page_;  // the service's view
    int threadId_ = 0;
    uint64_t block_ = 0;
    bool endReported_ = false;
    bool terminated_ = false;
    bool stopped_ = false;  // in the exception Wait returned, not resumed yet
    uint32_t replyFlags_ = 0;
    uint64_t fsBase_ = 0;
    uint8_t fpu_[GuestLayout::kFpuContextSize] = {};
    GuestException current_ {};
};
