#include "Core/Tools/Jobs/JobScheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <string>

#include "Core/Tools/Jobs/JobStore.h"
#include "Platform/ProcessSpawn.h"

namespace Jobs {

namespace {

using Clock = std::chrono::steady_clock;

struct Periodic {
    unsigned interval;
    Clock::time_point due;
};

// Waits for a change of the jobs directory or until the deadline; false once the directory is gone.
bool WaitForChange(int watch, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry {watch, POLLIN, 0};
    if (poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) return true;
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof(events));
    for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return false;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
}

[[noreturn]] void RunScheduler(const std::string& directory, int schedulerLock) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch == -1 ||
        inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                                        IN_DELETE_SELF | IN_MOVE_SELF) == -1) {
        _exit(1);
    }
    std::map<std::string, Periodic> periodic;
    for (;;) {
        std::string error;
        std::unique_ptr<Store> store = Store::Open(false, &error);
        if (!store) _exit(0);

        const Clock::time_point now = Clock::now();
        std::map<std::string, Periodic> current;
        for (const std::string& label : store->Labels()) {
            JobDefinition job;
            RunRecord run;
            if (!store->Find(label, &job, &run) || job.startInterval == 0) continue;
            const auto known = periodic.find(label);
            const bool same = known != periodic.end() && known->second.interval == job.startInterval;
            current[label] = same ? known->second : Periodic {job.startInterval, now + std::chrono::seconds(job.startInterval)};
        }
        periodic.swap(current);
        if (periodic.empty()) {
            // Given up while the directory is locked: a load that comes next finds no scheduler and starts one.
            flock(schedulerLock, LOCK_UN);
            _exit(0);
        }
        Clock::time_point next = Clock::time_point::max();
        for (auto& [label, entry] : periodic) {
            if (entry.due <= now) {
                store->Start(label, &error);
                entry.due = now + std::chrono::seconds(entry.interval);
            }
            next = std::min(next, entry.due);
        }
        store.reset();
        if (!WaitForChange(watch, next)) _exit(0);
    }
}

}  // namespace

void EnsureScheduler(const std::string& directory) {
    const int lock = open((directory + "/scheduler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock == -1) return;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {  // one runs; it sees the new job through its directory watch
        close(lock);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the scheduler lock stays open (the caller's directory lock above all must go).
        ProcessSpawn::KeepOnlyDescriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, lock});
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        if (null > 2) close(null);
        setsid();
        signal(SIGCHLD, SIG_IGN);  // the job monitors it forks are reaped by the kernel
        const std::string pidText = std::to_string(getpid()) + "\n";
        if (ftruncate(lock, 0) != 0 || pwrite(lock, pidText.data(), pidText.size(), 0) < 0) _exit(1);
        RunScheduler(directory, lock);
    }
    // The lock belongs to the open file, which the scheduler shares: it stays held after this close.
    close(lock);
}

}  // namespace Jobs
