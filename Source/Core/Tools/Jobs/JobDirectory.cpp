/*
 * Keeps the state of the jobs on disk: a lock file, the paths per label and a one-line text record
 * of each job's last run. WriteRunRecord formats a record that ReadRunRecord parses back, and
 * IsRunning and SignalRun compare it with the live process. The record functions take no lock
 * themselves, so a caller that decides by a record and then changes it must hold a DirectoryLock
 * throughout.
 */
#include "Core/Tools/Jobs/JobDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "Platform/FileContent.h"
#include "Platform/ProcessTable.h"

namespace Jobs {

namespace {

// Returns at most 255 bytes from a single read. A missing file, a symbolic link as the last path
// component and a read error all look like an empty file.
std::string ReadSmallFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1) return {};
    char buffer[256];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof(buffer) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& directory) {
    fd_ = open((directory + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ == -1) {
        error_ = errno;
        return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno. Resetting fd_ makes failed() true and keeps
        // the destructor from closing the descriptor again.
        error_ = errno;
        close(fd_);
        fd_ = -1;
        return;
    }
}

DirectoryLock::~DirectoryLock() {
    if (fd_ != -1) close(fd_);
}

std::string JobFilePath(const std::string& directory, const std::string& label) {
    return directory + "/" + label + ".job";
}

std::string SourceRecordPath(const std::string& directory, const std::string& label) {
    return directory + "/" + label + ".source";
}

std::string RunRecordPath(const std::string& directory, const std::string& label) {
    return directory + "/" + label + ".run";
}

RunRecord ReadRunRecord(const std::string& directory, const std::string& label) {
    const std::string text = ReadSmallFile(RunRecordPath(directory, label));
    RunRecord record;
    int pid = 0;
    unsigned long long start = 0;
    // "running 4321 987654" gives that pid and start time, and "ended 4321 256" a wait status that
    // means exit code 1. Anything else, including a missing file or a pid of 0, stays kNever.
    if (sscanf(text.c_str(), "running %d %llu", &pid, &start) == 2 && pid > 0) {
        record.kind = RunRecord::kRunning;
        record.pid = pid;
        record.startTime = start;
    } else if (sscanf(text.c_str(), "ended %d %d", &pid, &record.status) == 2 && pid > 0) {
        record.kind = RunRecord::kEnded;
        record.pid = pid;
    }
    return record;
}

bool WriteRunRecord(const std::string& directory, const std::string& label, const RunRecord& record) {
    // The longest line, a ten-digit pid with a twenty-digit start time, takes 40 characters.
    char text[96];
    if (record.kind == RunRecord::kRunning) {
        snprintf(text, sizeof(text), "running %d %" PRIu64 "\n", static_cast<int>(record.pid), record.startTime);
    } else {
        snprintf(text, sizeof(text), "ended %d %d\n", static_cast<int>(record.pid), record.status);
    }
    return ReplaceFile(RunRecordPath(directory, label), text);
}

bool IsRunning(const RunRecord& record) {
    if (record.kind != RunRecord::kRunning) return false;
    ProcessTable::Stat stat {};
    // A zombie keeps its pid until it is reaped but counts as ended. If pid 4321 was recorded with
    // start time 987654 and now belongs to a process started at 990000, the result is false.
    return ProcessTable::ReadStat(record.pid, &stat) && stat.startTime == record.startTime && stat.state != 'Z' &&
           stat.state != 'X';
}

bool SignalRun(const RunRecord& record, int signal) {
    // A pidfd pins the process: checked after it is open, the identity cannot change before the signal is sent.
    const int pidfd = pidfd_open(record.pid, 0);
    // A kNever record ends here too, since its pid of 0 is not accepted.
    if (pidfd == -1) return false;
    bool sent = false;
    if (IsRunning(record)) sent = pidfd_send_signal(pidfd, signal, nullptr, 0) == 0;
    close(pidfd);
    return sent;
}

bool ReplaceFile(const std::string& path, const std::string& content) {
    const int error = ReplaceFileContent(path, content, 0600);
    // Passes the returned error number on through errno, which callers turn into a message.
    errno = error;
    return error == 0;
}

// The text keeps its trailing newline, so it must be stored and compared unchanged; it is empty
// when the read fails.
std::string BootId() { return ReadSmallFile("/proc/sys/kernel/random/boot_id"); }

}  // namespace Jobs
