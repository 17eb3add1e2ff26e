#pragma once
// Gestures and typed characters pace themselves by sleeping on the work queue. They sleep through this one
// function so that a test can put a recorder in place of real time.

#include <functional>

namespace InputMapping {

using SleepFunction = std::function<void(unsigned microseconds)>;

// An empty function restores real sleeping.
void SetSleepFunction(SleepFunction sleep);
void SleepMicroseconds(unsigned microseconds);

}  // namespace InputMapping
