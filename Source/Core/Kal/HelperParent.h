#pragma once
// The parent side of the helper protocol: the service starts each device helper from the runtime directory
// (ProcessSpawn.h: clean signals, the service's standard input and error, nothing else of the service's) with its
// standard output on a pipe and waits for the ready bytes 'O', 'K', NUL (written once the helper's bus
// subscriptions are in place), stops the helpers with SIGUSR1 at the end, and, while the guest runs, turns the end
// of any child into a fatal stop of the service.

#include <sys/types.h>

#include "Platform/Constants.h"

struct HELPER_PROCESS {
    const char* program;
    const char* description;  // in the log lines
};

// In start and stop order.
inline constexpr HELPER_PROCESS kHelperProcesses[] = {
    {Qor::kBlockDeviceProgram, "block device"},
    {Qor::kNetworkProgram, "network"},
    {Qor::kSharedFolderProgram, "shared folder"},
};

// Starts "<runtimeDir>/<program>" and returns its pid once it reported ready.
pid_t HelperParentSpawnChild(const char* runtimeDir, const char* program);
// Waits for the child's end (only once the watcher has stopped).
void HelperParentWait(pid_t pid);

pid_t StartHelperProcess(const char* runtimeDir, const char* program, const char* description);
// SIGUSR1, then waits for the child's end.
void StopHelperProcess(pid_t pid, const char* description);

// Checks once a second whether a child has ended; any end is fatal.
void HelperParentWatcherStart();
void HelperParentWatcherStop();
