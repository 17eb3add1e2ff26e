#pragma once
// Finding processes by name.

#include <sys/types.h>

#include <string_view>
#include <vector>

// The ids of all processes whose name equals name exactly (byte-wise). A process's name is the base name of its
// argv[0], so names longer than the kernel's 15-character command name match too; processes without a command line
// (kernel threads, zombies) have none. Ends the process (LoggerDie) when the process table cannot be read.
std::vector<pid_t> ProcessIdsForName(std::string_view name);
