#pragma once
// How long the two sides of an exception hand-off spin before they sleep on the page's futex. Spinning pays only
// when the service thread and the guest thread can run at the same time on cores that nothing else needs: with
// a single free core it doubles the cost of a system call, so then neither side spins. The free cores are
// sampled from the run queue now and then (Refresh); the spinning hand-offs of this service count as its own.

#include <cstdint>

namespace SpinPolicy {

// Pause iterations for the service side and for the guest side; 0 when fewer than two cores are free.
uint32_t ServiceSpin();
uint32_t GuestSpin();

// Samples the free cores again (the process monitor does so a few times a second).
void Refresh();

// Brackets a service thread's spin, so that Refresh does not count it as load.
void BeginSpin();
void EndSpin();

}  // namespace SpinPolicy
