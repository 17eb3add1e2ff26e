#pragma once
// The programs the first-run setup runs and waits for (the image tool, the job layer, the control tool). Every
// program is started with an argument list, never through a shell; Common/Programs.h starts others and ends them.

#include <string>
#include <vector>

// Runs the program and waits for it; its output goes into the log line by line. A program still running when the
// calling thread ends (the setup killed, say) is killed, so it never works on behind a later setup. The exit
// status, or -1 when the program could not be started or was ended by a signal.
int SetupRunProgram(const std::vector<std::string>& argv);
