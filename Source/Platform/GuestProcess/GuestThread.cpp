#include "Platform/GuestProcess/GuestThread.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>

#include "Platform/GuestProcess/GuestTask.h"

using StubInterface::ExceptionPage;

namespace {

constexpr unsigned kFpuStatusOffset = 2;  // FSW in the FXSAVE image
constexpr unsigned kMxcsrOffset = 24;

void FutexWait(uint32_t* word, uint32_t value) { syscall(SYS_futex, word, FUTEX_WAIT, value, nullptr, nullptr, 0); }

void FutexWake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

bool IsTrapSignal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP ||
           signal == SIGSYS;
}

[[noreturn]] void WaitForever() {
    uint32_t never = 0;
    for (;;) FutexWait(&never, 0);
}

}  // namespace

GuestThread::GuestThread(std::shared_ptr<GuestTask> task, std::shared_ptr<MemoryFile> pool, uint64_t pageOffset,
                         ExceptionPage* page)
    : task_(std::move(task)),
      pool_(std::move(pool)),
      pageOffset_(pageOffset),
      page_(page),
      guestSpinPosted_(guestSpin_.Next(SpinPolicy::GuestTicks())) {
    page_->guestSpin = static_cast<uint32_t>(guestSpinPosted_);
    page_->serviceCore = -1;
    page_->guestCore = -2;
}

GuestThread::~GuestThread() {
    task_->RemoveExceptionPage(page_);
    munmap(page_, GuestLayout::kPageSize);
    pool_->Release(pageOffset_, GuestLayout::kPageSize);
}

void GuestThread::ReportEnd() {
    if (endReported_) WaitForever();
    endReported_ = true;
    current_ = GuestException {};
    current_.kind = GuestException::Kind::kProcessEnded;
}

const GuestException& GuestThread::Wait() {
    if (terminated_) WaitForever();
    // A spin pays only while the guest thread runs on another core: on this one it could not post before the spin
    // ends. Its core is where it posted last.
    const int32_t core = sched_getcpu();
    __atomic_store_n(&page_->serviceCore, core, __ATOMIC_RELAXED);
    serviceCore_ = core;
    uint64_t spin = serviceSpin_.Next(SpinPolicy::ServiceTicks());
    if (__atomic_load_n(&page_->guestCore, __ATOMIC_RELAXED) == core) spin = 0;
    serviceSpin_.Record(spin, spin != 0 && StubInterface::SpinForPost(&page_->request, spin));
    for (;;) {
        if (task_->ended() || threadId_ == 0) {
            ReportEnd();
            return current_;
        }
        uint32_t state = __atomic_load_n(&page_->request, __ATOMIC_ACQUIRE);
        if (state == StubInterface::kPosted) break;
        if (state != StubInterface::kSleeping &&
            !__atomic_compare_exchange_n(&page_->request, &state, StubInterface::kSleeping, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST)) {
            continue;
        }
        FutexWait(&page_->request, StubInterface::kSleeping);
    }
    __atomic_store_n(&page_->request, StubInterface::kIdle, __ATOMIC_SEQ_CST);
    stopped_ = true;
    fpuRead_ = false;
    replyFlags_ = 0;

    // Each field is read once, straight into what the caller gets: other guest threads can write the page at any
    // time, so what is checked must be what is used.
    current_.kind = GuestException::Kind::kTrap;
    GuestTrap& trap = current_.trap;
    trap.signal = page_->signal;
    trap.code = page_->code;
    trap.address = page_->address;
    trap.trapNumber = page_->trapNumber;
    trap.errorCode = page_->errorCode;
    memcpy(&trap.fpuStatus, page_->fpu + kFpuStatusOffset, sizeof(trap.fpuStatus));
    memcpy(&trap.mxcsr, page_->fpu + kMxcsrOffset, sizeof(trap.mxcsr));
    if (!IsTrapSignal(trap.signal)) {
        // No signal the trap handler catches: guest code wrote the page. It stands for a bad access at no address.
        trap.signal = SIGSEGV;
        trap.code = SEGV_MAPERR;
        trap.address = 0;
    }
    memcpy(&current_.registers, &page_->registers, sizeof(current_.registers));
    guestCore_ = __atomic_load_n(&page_->guestCore, __ATOMIC_RELAXED);
    return current_;
}

void GuestThread::Resume(const USER_REGISTERS& registers) {
    if (terminated_ || endReported_) return;
    stopped_ = false;
    page_->registers = registers;
    page_->action = StubInterface::Action::kResume;
    page_->fsBase = fsBase_;
    page_->replyFlags = replyFlags_;
    if ((replyFlags_ & StubInterface::kReplySetsFpu) != 0) memcpy(page_->fpu, fpu_, sizeof(fpu_));
    replyFlags_ = 0;
    // The guest side's spin for its next wait. This wait's spin was the one posted with the previous reply, unless
    // the guest thread found this thread on its own core.
    const uint64_t nextGuestSpin = guestSpin_.Next(SpinPolicy::GuestTicks());
    page_->guestSpin = static_cast<uint32_t>(nextGuestSpin);
    const uint64_t guestSpun = guestCore_ != serviceCore_ ? guestSpinPosted_ : 0;
    const uint32_t previous = __atomic_exchange_n(&page_->reply, StubInterface::kPosted, __ATOMIC_SEQ_CST);
    if (previous == StubInterface::kSleeping) FutexWake(&page_->reply);
    guestSpin_.Record(guestSpun, previous != StubInterface::kSleeping);
    guestSpinPosted_ = nextGuestSpin;
}

void GuestThread::SetFsBase(uint64_t fsBase) {
    fsBase_ = fsBase;
    replyFlags_ |= StubInterface::kReplySetsFsBase;
}

void GuestThread::SetFpuContext(const uint8_t (&context)[USER_FPU_CONTEXT_SIZE]) {
    memcpy(fpu_, context, sizeof(fpu_));
    fpuRead_ = true;
    replyFlags_ |= StubInterface::kReplySetsFpu;
}

void GuestThread::GetFpuContext(uint8_t (&context)[USER_FPU_CONTEXT_SIZE]) {
    if (!fpuRead_) {
        memcpy(fpu_, page_->fpu, sizeof(fpu_));
        fpuRead_ = true;
    }
    memcpy(context, fpu_, sizeof(fpu_));
}

int GuestThread::Terminate() {
    if (terminated_) return 0;
    terminated_ = true;
    if (task_->ended() || threadId_ == 0) return 0;
    page_->action = StubInterface::Action::kExit;
    if (__atomic_exchange_n(&page_->reply, StubInterface::kPosted, __ATOMIC_SEQ_CST) == StubInterface::kSleeping) {
        FutexWake(&page_->reply);
    }
    // A thread running guest code learns of the exit from a signal of its own.
    if (!stopped_ && syscall(SYS_tgkill, task_->pid(), threadId_, SIGTRAP) != 0 && errno != ESRCH) return errno;
    StubInterface::Request request {StubInterface::Operation::kReleaseThread, 0, block_, 0, 0, 0};
    StubInterface::Reply reply {};
    const int error = task_->Call(request, -1, &reply);
    return error == ESRCH ? 0 : error;
}
