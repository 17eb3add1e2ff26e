#pragma once
// What the service owns besides its modules: the private directory in the rendezvous root (deleted and recreated
// at every start), the pid file inside it, and the shutdown event that the guest kernel sleeps on.

// Deletes the private directory tree (no symbolic link followed) and creates it again with mode 0700.
void TempDirInit();
const char* TempDirGet();

// Writes "<pid>\n" into the pid file of the private directory; the file is removed again at a normal exit.
void PidFileCreate();

// Blocks until the service is asked to stop; returns at once when it already was.
void ShutdownSleep();
// Sets the shutdown event (the guest's request, and the quit handler of process control).
void ShutdownWakeup();
