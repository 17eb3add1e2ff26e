#pragma once
// The update lock: "Qor-UpdaterAgent.lock" in the caches folder, holding the working update agent's process id
// ("%d\n") under an exclusive flock. The menu-bar agent reads the id to show that an update runs; mutual exclusion
// is the lock, never the file's mere existence.

#include <string>

// Takes the lock at path: the descriptor that holds it (kept open, and the lock with it, until UpdateLockRelease or
// the end of the process), or -1 when another process holds it. Failures other than a lock held elsewhere end the
// process with "Cannot create lock file", "Cannot open lock file", "Cannot acquire file lock", "Cannot truncate
// lock file" or "Cannot write PID to lock file".
int UpdateLockAcquire(const std::string& path);

// Deletes the lock file, if path still names the file that descriptor holds, and closes the descriptor.
void UpdateLockRelease(const std::string& path, int descriptor);

// The process id the lock file names when that process is alive, else -1 (no file, no number, a process gone).
int UpdateLockHolder(const std::string& path);
