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

// The process is this user's Qor-Kal: it has not ended, runs the product's program of that name (its executable in
// a Runtime folder: ProcessTable::Runs) and runs as the effective user. Another user's process is never the
// service, whatever it runs.
bool InstanceFileIsService(pid_t pid);

// The process that the service's pid file names while it is the service (InstanceFileIsService); 0 otherwise. A pid
// file left behind by a service that crashed may name any process by now.
pid_t InstanceFileServicePid();
// The same, telling a look-up that could not be made apart: 0 and the service's pid in *service (0: no service
// runs), or the errno value of a step that failed for want of descriptors or memory (EMFILE, ENFILE, ENOMEM, ...),
// which says nothing about the service.
int InstanceFileFindService(pid_t* service);
