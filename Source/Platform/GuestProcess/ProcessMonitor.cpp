/*
 * Keeps a map from pidfd to task beside an epoll set, both changed under one mutex, and a detached
 * thread that sleeps on the set. The first Watch starts that thread; a task leaves the map when
 * its process ends or through Unwatch, whichever comes first. The map does not own its tasks, so a
 * task still watched must be unwatched before it is destroyed.
 */
#include "Platform/GuestProcess/ProcessMonitor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>

#include "Platform/GuestProcess/GuestTask.h"

namespace {

std::mutex MonitorMutex;
std::map<int, GuestTask*> Watched;  // by pidfd
int MonitorEpoll = -1;

bool HasEnded(int pidfd) {
    pollfd entry {pidfd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

void* MonitorLoop(void*) {
    epoll_event events[16];
    for (;;) {
        const int count = epoll_wait(MonitorEpoll, events, 16, -1);
        if (count <= 0) continue;  // EINTR
        std::lock_guard lock(MonitorMutex);
        for (int i = 0; i < count; ++i) {
            const int pidfd = events[i].data.fd;
            auto it = Watched.find(pidfd);
            // The descriptor number may belong to a newer process by now: ask the pidfd itself.
            if (it == Watched.end() || !HasEnded(pidfd)) continue;
            // The event is level-triggered: an ended process left in the set would make epoll_wait
            // return at once, over and over.
            epoll_ctl(MonitorEpoll, EPOLL_CTL_DEL, pidfd, nullptr);
            // Runs under MonitorMutex, so Unwatch cannot return while the task is in use here;
            // calling Watch or Unwatch from MarkEnded would deadlock.
            it->second->MarkEnded();
            Watched.erase(it);
        }
    }
}

int StartMonitor() {
    MonitorEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (MonitorEpoll == -1) return errno;
    // The monitor takes none of the service's control signals.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking comes before pthread_create.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, MonitorLoop, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return error;
    pthread_detach(thread);
    return 0;
}

}  // namespace

int ProcessMonitor::Watch(GuestTask* task) {
    // Runs once; a failed start is returned to every later caller too.
    static const int startError = StartMonitor();
    if (startError != 0) return startError;
    std::lock_guard lock(MonitorMutex);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = task->pidfd();
    if (epoll_ctl(MonitorEpoll, EPOLL_CTL_ADD, task->pidfd(), &event) != 0) return errno;
    Watched[task->pidfd()] = task;
    return 0;
}

void ProcessMonitor::Unwatch(GuestTask* task) {
    std::lock_guard lock(MonitorMutex);
    auto it = Watched.find(task->pidfd());
    if (it == Watched.end() || it->second != task) return;
    epoll_ctl(MonitorEpoll, EPOLL_CTL_DEL, task->pidfd(), nullptr);
    Watched.erase(it);
}
