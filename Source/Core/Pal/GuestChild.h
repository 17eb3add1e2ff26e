#pragma once
// A forked child of the launcher: it answers its fork request with its pid and its stub's control socket, then
// becomes an empty guest process that runs nothing but the stub.

#include <sys/types.h>

#include <string>

// Builds what every child needs (the system-call filter) once, before the first fork.
void GuestChildPrepare();
// In the child: leaves with the launcher (parent-death signal), answers on replyName and enters the stub.
[[noreturn]] void GuestChildRun(const std::string& replyName, pid_t launcher);
