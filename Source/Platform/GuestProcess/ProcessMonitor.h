#pragma once
// One thread that watches the pidfds of all guest processes: when a process ends while a service thread waits for
// an exception of one of its threads, the monitor marks the task ended and wakes every such waiter (a futex wait
// on a page of a dead process would last for ever).

class GuestTask;

class ProcessMonitor {
public:
    // 0 or an errno value.
    static int Watch(GuestTask* task);
    static void Unwatch(GuestTask* task);
};
