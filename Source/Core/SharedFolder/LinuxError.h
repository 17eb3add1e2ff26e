#pragma once
// Host error numbers as the guest receives them. The table keeps the meaning of each error the guest knows about
// (EPERM to ERANGE except EDEADLK, EAGAIN and ENOSYS) and answers EINVAL for every other host error.

// Builds the table once, before the event loop runs.
void LinuxErrorInit();
// The guest's error number for a host errno value (0 stays 0).
int LinuxErrorGet(int hostError);
