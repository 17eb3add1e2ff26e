#pragma once
// Reading the numbers the service leaves in its private directory (pid file, port redirect files), for every program
// that looks for the service.

#include <sys/types.h>

#include <optional>
#include <string>

// The decimal integer at the start of the file (leading white space and a sign allowed, as "%d" reads it). Nothing
// when the private directory is not this user's own (0700, owned, no link), when the file is a symbolic link or
// cannot be read, or when it holds no number.
std::optional<int> InstanceFileReadInteger(const std::string& path);

// The process that the service's pid file names, while it may be the service: a positive pid of a process that has
// not ended and runs as the effective user. A pid file left behind by a service that crashed may name anyone's
// process by now, and another user's is never the service. 0 otherwise.
pid_t InstanceFileServicePid();
