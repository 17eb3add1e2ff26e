#pragma once
// The guest's clock: two reads, and a thread that delivers a clock interrupt every 10 ms (measured from the start of
// each tick, so a late tick is followed at once by the next) while the guest has the clock started.

#include <cstdint>

#include "Core/Kal/HostCallTable.h"

inline constexpr uint64_t kClockPeriodNanoseconds = 10000000;

uint64_t ClockRead();
uint64_t ClockReadTimeOfDay();
// Starts the clock thread as a kernel thread on the guest's stack; returns once its first period has passed.
void ClockCreate(HOST_CLOCK_HANDLER handler, void* stackBase, uint32_t stackSize, int* stateWord);
void ClockStart();
void ClockStop();
