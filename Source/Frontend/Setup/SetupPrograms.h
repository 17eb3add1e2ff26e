#pragma once
// The programs the first-run setup starts (the image tool, the job layer, the control tool, the install helper) and
// the programs it stops. Every program is started with an argument list, never through a shell.

#include <chrono>
#include <string>
#include <vector>

// Runs the program and waits for it; its output goes into the log line by line. A program still running when the
// calling thread ends (the setup killed, say) is killed, so it never works on behind a later setup. The exit
// status, or -1 when the program could not be started or was ended by a signal.
int SetupRunProgram(const std::vector<std::string>& argv);

// Starts the program on its own, not waited for; false when it could not be started.
bool SetupLaunchProgram(const std::vector<std::string>& argv);

// The signal to every process of this instance (ProcessTable::InstanceProcesses) named so; the number signalled.
int SetupSignalProcesses(const char* name, int signal);

// Waits until no process of this instance bears any of the names; false when one is still there after timeout.
bool SetupWaitForProcessesToEnd(const std::vector<const char*>& names, std::chrono::milliseconds timeout);
