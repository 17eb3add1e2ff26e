#pragma once
// Finding the product's running programs, and the descriptor limit of a program that serves others.

#include <sys/types.h>

#include <string_view>
#include <vector>

// The ids of all processes that run the product program named name (byte-wise): their executable is the file of
// that name in a product tree's Runtime folder, whatever name a link or a launcher gave them
// (ProcessTable::ProgramOf); kernel threads, zombies and other users' processes whose executable cannot be looked at
// run none. Ends the process (LoggerDie) when the process table cannot be read.
std::vector<pid_t> ProcessIdsForName(std::string_view name);

// Raises the soft limit of open descriptors to the hard one (logged when it cannot), first thing in a program that
// serves connections of others (the front-end, the agent): their number must not end its other work, which a default
// limit of 1024 lets a few idle peers do. Its children inherit the raised limit.
void RaiseDescriptorLimit();
