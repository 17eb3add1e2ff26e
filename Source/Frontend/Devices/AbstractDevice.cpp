/*
 * Carries a device's socket and message thread, and the timed sleeps that pacing threads use. A
 * device connects, subscribes and then starts its thread, which loops in ReceiveMessage and passes
 * well-framed messages to the virtual handler. Stopping combines a flag, which ends the loop, with
 * an eventfd, which ends a wait already begun. DeviceSleeper does the same for sleeping threads
 * with a single futex word that holds both the interrupt bit and a count of nudges.
 */
#include "Frontend/Devices/AbstractDevice.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <system_error>

#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Platform/Constants.h"

// Both names are kept as pointers, not copied, so the strings must outlive the device.
AbstractDevice::AbstractDevice(const char* name, const char* threadName) : name_(name), threadName_(threadName) {}

// The thread goes first because it polls and reads the socket that is closed next.
AbstractDevice::~AbstractDevice() {
    MessageThreadStop();
    KalClose();
}

bool AbstractDevice::KalConnect(const char* socketName) {
    LoggerPrint("Device %s connecting to KAL", name_);
    const int fd = MonitorConnect(Qor::FrontendRendezvousPath(socketName).c_str());
    socket_.store(fd);
    return fd != -1;
}

void AbstractDevice::KalClose() {
    // The exchange hands the descriptor to one caller only, so a second close finds -1 and does
    // nothing.
    const int fd = socket_.exchange(-1);
    if (fd != -1) MonitorClose(fd);
}

bool AbstractDevice::KalSubscribe(uint32_t type) {
    // The type is logged as four characters, highest byte first: 0x41424344 shows as 'ABCD'.
    LoggerPrint("Device %s subscribing to '%c%c%c%c' messages", name_, static_cast<char>(type >> 24),
                static_cast<char>(type >> 16), static_cast<char>(type >> 8), static_cast<char>(type));
    if (MonitorSubscribe(socket_.load(), type) != 0) {
        LoggerPrint("Cannot subscribe to %s messages", name_);
        return false;
    }
    return true;
}

bool AbstractDevice::MessageThreadStart() {
    stopWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopWake_ == -1) {
        LoggerPrintErrno(errno, "Cannot start %s message thread", name_);
        return false;
    }
    // Set before the thread exists; otherwise its loop could read false and end at once.
    running_.store(true);
    try {
        thread_ = std::thread(&AbstractDevice::MessageThread, this);
    } catch (const std::system_error& error) {
        running_.store(false);
        LoggerPrintErrno(error.code().value(), "Cannot start %s message thread", name_);
        close(stopWake_);
        stopWake_ = -1;
        return false;
    }
    return true;
}

// The flag is cleared before the wake-up, so the woken thread finds it false. Without a started
// thread, both blocks are skipped, so an extra call does no harm. The eventfd is closed only after
// the join, since the thread polls it.
void AbstractDevice::MessageThreadStop() {
    running_.store(false);
    if (thread_.joinable()) {
        // Ends the thread's wait for a message; the count stays set, so a wait that begins later ends at once too.
        const uint64_t one = 1;
        if (write(stopWake_, &one, sizeof(one)) == -1) LoggerPrintErrno(errno, "Cannot wake %s message thread", name_);
        try {
            thread_.join();
        } catch (const std::system_error& error) {
            LoggerPrintErrno(error.code().value(), "Cannot join %s message thread", name_);
        }
    }
    if (stopWake_ != -1) {
        close(stopWake_);
        stopWake_ = -1;
    }
}

bool AbstractDevice::MessageSendSync(const QOR_MESG_HEADER* message) {
    if (MonitorSend(socket_.load(), message) != 0) {
        LoggerPrint("Cannot send %s message to KAL", name_);
        return false;
    }
    return true;
}

// Steps after a failed one do not run, and those already done are not undone here.
bool AbstractDevice::RunStartSteps(std::initializer_list<StartStep> steps) {
    for (const StartStep& step : steps) {
        if (!step.run()) {
            LoggerPrint("%s", step.failure);
            return false;
        }
    }
    return true;
}

void AbstractDevice::MessageThread() {
    DeviceNameThread(threadName_);
    LoggerPrint("Starting %s thread", name_);
    MessageThreadBegin();
    // 8-byte aligned, so that handlers may read the body's words in place.
    buffer_.reset(new uint64_t[kMessageMax / sizeof(uint64_t)]);
    MessageThreadLoop();
    LoggerPrint("Stopping %s thread", name_);
    MessageThreadEnd();
}

void AbstractDevice::MessageThreadLoop() {
    while (MessageThreadRunning()) ReceiveMessage(std::nullopt);
}

// Without a deadline it polls for as long as needed; with one already past it skips the poll and
// tries a single non-blocking read.
bool AbstractDevice::ReceiveMessage(std::optional<DeviceSleeper::Clock::time_point> until) {
    const int fd = socket_.load();
    timespec left {};
    bool wait = !until;
    if (until) {
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - DeviceSleeper::Clock::now());
        wait = remaining.count() > 0;
        // Split into seconds and nanoseconds: 1.5 s left gives {1, 500000000}. A negative
        // remainder is never used, because wait is then false.
        left = {static_cast<time_t>(remaining.count() / 1000000000), static_cast<long>(remaining.count() % 1000000000)};
    }
    if (wait) {
        pollfd entries[2] {{fd, POLLIN, 0}, {stopWake_, POLLIN, 0}};
        const int ready = ppoll(entries, 2, until ? &left : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) {
            LoggerPrintErrno(errno, "Cannot read message from KAL");
            return false;
        }
        // A stop takes precedence over whatever still waits on the socket.
        if (ready <= 0 || entries[1].revents != 0 || entries[0].revents == 0) return false;
    }
    auto* buffer = reinterpret_cast<unsigned char*>(buffer_.get());
    // MSG_TRUNC: the datagram's whole length, also when it did not fit.
    const ssize_t received = recv(fd, buffer, kMessageMax, MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) {
        // These end the call without a log line or a pause: EAGAIN only means that no datagram was
        // there, and EINTR that a signal came.
        if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) return false;
        LoggerPrintErrno(errno, "Cannot read message from KAL");
        // An error the socket keeps reporting must not turn the loop into a spin.
        const timespec pause {0, 100000000L};
        nanosleep(&pause, nullptr);
        return false;
    }
    // Must come before the header's length is read, as a shorter datagram would leave old bytes in
    // that field.
    if (static_cast<size_t>(received) < sizeof(QOR_MESG_HEADER)) {
        LoggerPrint("Read message with truncated header, %d bytes", static_cast<int>(received));
        return true;
    }
    const auto* message = reinterpret_cast<const QOR_MESG*>(buffer);
    const uint64_t expected = uint64_t {message->header.length} + sizeof(QOR_MESG_HEADER);
    // Because of MSG_TRUNC, received can exceed the buffer: a datagram of 70000 bytes reports
    // 70000 with only 65536 stored. The first test keeps such a message from a handler even if its
    // length field agrees.
    if (static_cast<size_t>(received) > kMessageMax || expected != static_cast<uint64_t>(received)) {
        LoggerPrint("Read message with invalid length %lld != %llu", static_cast<long long>(received),
                    static_cast<unsigned long long>(expected));
        return true;
    }
    // The message lies in the shared buffer and is overwritten by the next read, so a handler must
    // copy what it wants to keep.
    MessageThreadHandle(message);
    return true;
}

void DeviceNameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void DeviceRaisePriority(const char* getFailure, const char* setFailure) {
    int policy = 0;
    sched_param parameters {};
    // The pthread calls return the error number instead of setting errno, hence the explicit error
    // passed on.
    int error = pthread_getschedparam(pthread_self(), &policy, &parameters);
    if (error != 0) LoggerDieErrno(error, "%s", getFailure);
    parameters.sched_priority = sched_get_priority_max(policy);
    LoggerPrint("Highest scheduling priority is %d", parameters.sched_priority);
    error = pthread_setschedparam(pthread_self(), policy, &parameters);
    if (error != 0) LoggerDieErrno(error, "%s", setFailure);
}

namespace {

int* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<int*>(word); }

void FutexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

// Each round checks the interrupt first, then unseen nudges, and only then waits, so an interrupt
// wins when both are pending.
bool DeviceSleeper::SleepUntil(std::optional<Clock::time_point> deadline) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(int) && std::atomic<uint32_t>::is_always_lock_free);
    // steady_clock counts on CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-outs.
    timespec at {};
    if (deadline) {
        const auto sinceStart =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        at = {static_cast<time_t>(sinceStart / 1000000000), static_cast<long>(sinceStart % 1000000000)};
    }
    for (;;) {
        // The kernel sleeps only if the word still has this value. A nudge or interrupt between
        // this load and the wait makes the call return at once, and the next round sees it.
        const uint32_t word = word_.load();
        if ((word & kInterrupted) != 0) return false;
        // A nudge given while the thread was awake counts too: it may have come after the thread looked at its pace.
        if ((word & ~kInterrupted) != nudgesSeen_) {
            // Takes in all nudges so far: three while awake raise the count bits from 0 to 6, and
            // one early return covers them.
            nudgesSeen_ = word & ~kInterrupted;
            return true;
        }
        // A wait that ends early for any other reason (a signal, a spurious wake-up) goes on to the same deadline.
        if (syscall(SYS_futex, FutexWord(&word_), FUTEX_WAIT_BITSET_PRIVATE, word, deadline ? &at : nullptr, nullptr,
                    FUTEX_BITSET_MATCH_ANY) == -1 &&
            errno == ETIMEDOUT) {
            // An interrupt that arrives just as the time runs out still gives false. A nudge at
            // that moment stays unseen and ends the next sleep early.
            return (word_.load() & kInterrupted) == 0;
        }
    }
}

void DeviceSleeper::Interrupt() {
    // The bit is set before the wake-up and stays set, so later sleeps return false at once until
    // Reset.
    word_.fetch_or(kInterrupted);
    FutexWakeAll(&word_);
}

void DeviceSleeper::Nudge() {
    // Adding 2 leaves the interrupt bit alone, even when the count wraps.
    word_.fetch_add(kNudge);
    FutexWakeAll(&word_);
}

// Clears only the interrupt bit; the nudge count must stay in step with nudgesSeen_.
void DeviceSleeper::Reset() { word_.fetch_and(~kInterrupted); }
