#pragma once
// The child side of the helper protocol: a helper runs its entry under fatal-signal handlers that dump registers
// and stack to the log, reports ready with the three bytes 'O', 'K', NUL on standard output once its bus
// subscriptions are in place, and ends when its parent is gone.

using HelperChildEntry = int (*)();
using HelperChildFunction = void (*)();

// Blocks the process-control signals (they wait for the signal thread that HelperChildServe starts), installs the
// fatal-signal handlers, remembers the parent, calls entry and returns its result.
int HelperChildMain(HelperChildEntry entry);
// Starts a detached thread running function, with the process-control signals blocked in it.
void HelperChildThreadStart(HelperChildFunction function);
// Logs the frame header and the walk from the caller's frame (the helpers' exit hook).
void HelperChildDumpStack();
void HelperChildSignalReady();
// Checks once a second whether the parent that started this process is gone (also when a subreaper, not init,
// adopts the helper), then calls deadParentHandler once.
void HelperChildStartParentWatcher(HelperChildFunction deadParentHandler);

// The last step of every helper's start-up, once its bus subscriptions are in place: process control with the
// given state-dump and shutdown handlers (SIGHUP reopens the log, SIGINT and SIGTERM are ignored), the parent
// watcher calling the shutdown handler, then the ready message.
void HelperChildServe(HelperChildFunction infoHandler, HelperChildFunction shutdownHandler);
