#pragma once
// Sleep and wake-up of kernel threads, driven by the guest's own task-state word: 0 lets the thread run, any other
// value keeps it asleep in ScheduleTimeout, SCHEDULE_STATE_DEAD ends it there.

#include "Core/Kal/KernelThread.h"

void ScheduleSetState(int state);
// Sleeps while the state word is non-zero, at most milliseconds (SCHEDULE_TIMEOUT_NONE: no limit; when the time is
// up the word is set to 0). Returns 0.
int ScheduleTimeout(int milliseconds);
// Wakes the thread when its state word shares a bit with mask: sets the word to 0 and returns 1; else 0.
int ScheduleWakeup(KERNEL_THREAD* thread, int stateMask);
