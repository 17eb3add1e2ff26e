#pragma once
// The service's end of the launcher: it checks in the hello name, starts the launcher, receives its hello and then
// asks it for one empty guest process at a time. Every wait also watches the launcher's pidfd, so a launcher that
// ends or fails is reported (ESRCH) instead of waited for. Results are 0 or an errno value.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class GuestTask;

class LauncherLink {
public:
    // directory: where bootstrap names live (the service's private directory).
    explicit LauncherLink(std::string directory);
    ~LauncherLink();
    LauncherLink(const LauncherLink&) = delete;
    LauncherLink& operator=(const LauncherLink&) = delete;

    // Binds the hello name "com.tervalonix.Qor.ProcessKal-<pid>" before the launcher starts.
    int CheckIn();
    // Forks and executes program with the single argument "Qor-Pal". In the child every descriptor from 3 up is
    // closed on exec and the trap signals get their default actions back; when the exec fails, execFailed runs in
    // the child with the errno value (it should not return).
    int Start(const std::string& program, void (*execFailed)(int error));
    // Waits for the hello, checks it and its sender, then removes the hello name.
    int ReceiveHello();
    // One fork request with reply name "com.tervalonix.Qor.ProcessKal-<pid>-<cookie as %08x>"; the child answers
    // with its pid and its stub's control socket, which become the task.
    int Fork(uint32_t cookie, std::shared_ptr<GuestTask>* task);

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

private:
    // Waits until fd is readable; ESRCH when the launcher ends first.
    int AwaitReadable(int fd);
    // Accepts connections on listener until one comes from a process that passes check.
    int AcceptFrom(int listener, bool (*check)(pid_t peer, pid_t launcher), int* connection, pid_t* peer);

    const std::string directory_;
    std::string helloName_;
    int helloListener_ = -1;
    int connection_ = -1;  // the launcher's fork-request port
    pid_t pid_ = -1;
    int pidfd_ = -1;
};
