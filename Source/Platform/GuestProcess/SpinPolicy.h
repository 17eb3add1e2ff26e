#pragma once
// How long the two sides of an exception hand-off spin on the shared page before they sleep on its futex. A spin
// pays only while the service thread and the guest thread run at the same time on two cores: with a single core
// available it doubles the cost of a system call, so then neither side spins, and a side that finds the other on its
// own core sleeps at once (each side notes its core in the page). Neither side ever yields its core while it spins:
// the side it waits for runs on another core, or it would not spin (the stub's filter does not let sched_yield
// through). Spins are measured in time-stamp-counter ticks, which the stub reads without a system call.
//
// Each waiter adapts its spin to what it sees (SpinBudget): a spin that keeps running out, because the other side
// takes longer (a guest that computes between its calls, a call that sleeps in the guest kernel) or does not run at
// all, is skipped for a growing number of waits and then tried again.

#include <cstdint>

namespace SpinPolicy {

// True when this process may run on two cores or more (sampled once, at the first use).
bool Enabled();

// Time-stamp-counter ticks in one microsecond, measured against the monotonic clock over the first millisecond after
// the first use (a common rate is assumed until then).
uint64_t TicksPerMicrosecond();

// The full spin of the service side (waiting for the guest thread's next exception) and of the guest side (waiting
// for the service's reply); 0 when the hand-offs do not spin.
uint64_t ServiceTicks();
uint64_t GuestTicks();

}  // namespace SpinPolicy

// The spin of one waiter: the full spin while spins find the other side's post, none for a while after a few in a
// row ran out (a while that doubles each time, up to a limit, and starts afresh with the next spin that pays).
class SpinBudget {
public:
    // The ticks to spin in the next wait, out of a full spin of fullTicks.
    uint64_t Next(uint64_t fullTicks) const { return skip_ == 0 ? fullTicks : 0; }
    // What the last wait did with the ticks Next gave it: found the post within them or not.
    void Record(uint64_t spun, bool found);

private:
    static constexpr uint32_t kMissesBeforeSkipping = 4;
    static constexpr uint32_t kFirstSkip = 8;
    static constexpr uint32_t kLongestSkip = 1024;

    uint32_t misses_ = 0;
    uint32_t skip_ = 0;               // waits left without a spin
    uint32_t nextSkip_ = kFirstSkip;  // waits without a spin after the next run of misses
};
