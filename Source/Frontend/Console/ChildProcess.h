#pragma once
// Programs the front-end starts (Qor-Control, Qor-Agent): started from an argument list, never through a shell, with
// what this process set up for itself left behind: an empty signal mask, SIGPIPE and the other signals at their
// defaults, and no descriptor but standard input, output and error.

#include <sys/types.h>

#include <string>
#include <vector>

// Starts the program and waits for it. Its exit status, or -1 (logged) when it could not be started or ended by a
// signal. Blocks: call it off the main thread.
int ChildProcessRun(const std::vector<std::string>& argv);

// Starts the program in a session of its own, not waited for by the caller (a thread reaps it when it ends). Its
// process id, or -1 (logged).
pid_t ChildProcessLaunchDetached(const std::vector<std::string>& argv);
