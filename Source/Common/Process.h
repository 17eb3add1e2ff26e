#pragma once
// Finding processes by name, and the descriptor limit of a program that serves others.

#include <sys/types.h>

#include <string_view>
#include <vector>

// The ids of all processes whose name equals name exactly (byte-wise). A process's name is the base name of its
// argv[0], so names longer than the kernel's 15-character command name match too; processes without a command line
// (kernel threads, zombies) have none. Ends the process (LoggerDie) when the process table cannot be read.
std::vector<pid_t> ProcessIdsForName(std::string_view name);

// Raises the soft limit of open descriptors to the hard one (logged when it cannot), first thing in a program that
// serves connections of others (the front-end, the agent): their number must not end its other work, which a default
// limit of 1024 lets a few idle peers do. Its children inherit the raised limit.
void RaiseDescriptorLimit();
