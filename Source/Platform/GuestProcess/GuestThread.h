#pragma once
// The service's side of one guest thread: it waits on the thread's exception page for the next exception, hands
// its description out, and resumes the thread with the registers (and, when changed, FPU state and FS base) the
// caller leaves. Used by one service thread at a time, the one that serves the guest thread.

#include <cstdint>
#include <memory>

#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/SpinPolicy.h"
#include "Platform/GuestProcess/StubInterface.h"
#include "Platform/GuestProcess/UserRegisters.h"

class GuestTask;
class MemoryFile;

// What Linux delivered to the trap handler of a guest thread, as it delivered it: what the event means to the guest
// is the service's to decide. int 0x7e and int 0x7c arrive as general-protection faults (SIGSEGV, SI_KERNEL, trap
// 13, error codes 0x3F2 and 0x3E2), a page fault as trap 14 with the address and the error code's protection bit,
// a system call that the filter stopped as SIGSYS.
struct GuestTrap {
    int signal;           // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP or SIGSYS
    int code;             // si_code
    uint64_t address;     // si_addr
    uint64_t trapNumber;
    uint64_t errorCode;
    uint16_t fpuStatus;   // x87 status word of the saved FPU state
    uint32_t mxcsr;       // SSE control and status of the saved FPU state
};

struct GuestException {
    enum class Kind { kTrap, kProcessEnded };
    Kind kind;
    GuestTrap trap;             // kTrap
    USER_REGISTERS registers;   // at the exception; rip at the int instruction for calls
};

class GuestThread {
public:
    ~GuestThread();
    GuestThread(const GuestThread&) = delete;
    GuestThread& operator=(const GuestThread&) = delete;

    int threadId() const { return threadId_; }

    // The thread's next exception (valid until the next Wait). Once its process has ended, that is reported once
    // (kProcessEnded); a later call never returns, as no exception will come any more.
    const GuestException& Wait();
    // Resumes the thread stopped in the exception Wait returned.
    void Resume(const USER_REGISTERS& registers);
    // Changes that the next Resume applies as well.
    void SetFsBase(uint64_t fsBase);
    void SetFpuContext(const uint8_t (&context)[USER_FPU_CONTEXT_SIZE]);
    // The FPU state at the current exception (as changed by SetFpuContext); asked only while the thread is stopped in
    // it, as the page holds it only until Resume.
    void GetFpuContext(uint8_t (&context)[USER_FPU_CONTEXT_SIZE]);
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
    // The FPU state of the current exception, read from the page only when asked for: most calls never need it.
    bool fpuRead_ = false;
    uint8_t fpu_[USER_FPU_CONTEXT_SIZE] = {};
    GuestException current_ {};
    SpinBudget serviceSpin_;  // this side's wait for the next exception
    SpinBudget guestSpin_;    // the guest thread's wait for the reply
    uint64_t guestSpinPosted_;  // the guest side's spin in the page, for its next wait
    int32_t serviceCore_ = -1;  // where this side waited for the current exception
    int32_t guestCore_ = -1;    // where the guest thread posted it
};
