#pragma once
// Signal-driven control of the core processes: SIGHUP reopens the log, SIGINFO (SIGPWR here) asks for a state dump,
// SIGUSR1 asks for an orderly stop, SIGINT and SIGTERM stop the service and are ignored by the helpers. The signals
// are taken synchronously by one thread, so the handlers run as ordinary thread code and may take locks.

#include <sys/types.h>

using ProcessControlHandler = void (*)();

// Must run before any other thread exists: the five signals are blocked here and inherited by every later thread.
void ProcessControlInit();
void ProcessControlAddInfoHandler(ProcessControlHandler handler);
void ProcessControlAddReinitHandler(ProcessControlHandler handler);
void ProcessControlAddQuitHandler(ProcessControlHandler handler);
// Starts the signal thread; with ignoreOsEvents set, SIGINT and SIGTERM only produce the log line.
void ProcessControlListen(int ignoreOsEvents);

void ProcessControlInfo(pid_t pid);
void ProcessControlQuit(pid_t pid);
