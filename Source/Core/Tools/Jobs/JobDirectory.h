#pragma once
// The user's jobs directory ("/tmp/Qor-Jobs-<login>", private to the user): what is loaded and what runs, for
// every command and process of the job layer. Per label it holds "<label>.job", the job file as it was loaded,
// "<label>.source", the path of the file it was loaded from, and "<label>.run", the record of its last run. "lock" serialises every change, "session" holds the boot the
// loaded jobs belong to, "scheduler" the running scheduler's pid (locked while it runs).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Jobs {

// Holds the directory's lock (flock on "lock") for its lifetime. Processes forked while it is held must close the
// descriptor, or they would hold the lock as well.
class DirectoryLock {
public:
    // Blocks until the lock is had; failed() when the lock file cannot be opened (the directory is gone).
    explicit DirectoryLock(const std::string& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool failed() const { return fd_ == -1; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

std::string JobFilePath(const std::string& directory, const std::string& label);
std::string SourceRecordPath(const std::string& directory, const std::string& label);
std::string RunRecordPath(const std::string& directory, const std::string& label);

// The last run of a job: the process while it runs, its wait status once it has ended.
struct RunRecord {
    enum Kind { kNever, kRunning, kEnded } kind = kNever;
    pid_t pid = 0;
    uint64_t startTime = 0;  // of the process (its identity together with the pid)
    int status = 0;          // wait status, kEnded only
};

RunRecord ReadRunRecord(const std::string& directory, const std::string& label);
// Replaces the record in one step (readers never see a half-written one).
bool WriteRunRecord(const std::string& directory, const std::string& label, const RunRecord& record);

// The record's process still runs: the pid exists, has not ended and started when the record says (a pid reused
// by another process does not count).
bool IsRunning(const RunRecord& record);

// Sends the signal to the record's process if it is still that process; false when it is not (any more).
bool SignalRun(const RunRecord& record, int signal);

// Writes content into path through a temporary file and a rename.
bool ReplaceFile(const std::string& path, const std::string& content);

// Identity of the current boot of the machine.
std::string BootId();

}  // namespace Jobs
