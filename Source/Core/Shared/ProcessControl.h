#pragma once
// Signal-driven control of the core processes: SIGHUP reopens the log, SIGINFO (SIGPWR here) asks for a state dump,
// SIGUSR1 asks for an orderly stop, SIGINT and SIGTERM stop the service and are ignored by the helpers. The signals
// are taken synchronously by one thread, so the handlers run as ordinary thread code and may take locks.

#include <signal.h>
#include <sys/types.h>

using ProcessControlHandler = void (*)();

// Blocks the five signals in the calling thread, and so in every thread it starts later; *previous (when given)
// receives the mask it had. A program starts with nothing blocked (the service starts its launcher and helpers
// with a clean signal state), so a program of the service's process group calls this first in main: a signal for
// the whole group (a log reopening, say) then waits for its signal thread instead of ending it while it starts.
void ProcessControlBlockSignals(sigset_t* previous = nullptr);

// Must run before any other thread exists: the five signals are blocked here and inherited by every later thread.
void ProcessControlInit();
void ProcessControlAddInfoHandler(ProcessControlHandler handler);
void ProcessControlAddReinitHandler(ProcessControlHandler handler);
void ProcessControlAddQuitHandler(ProcessControlHandler handler);
// Starts the signal thread; with ignoreOsEvents set, SIGINT and SIGTERM only produce the log line.
void ProcessControlListen(int ignoreOsEvents);

void ProcessControlInfo(pid_t pid);
void ProcessControlQuit(pid_t pid);
