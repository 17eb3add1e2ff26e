#pragma once
// The service's end of the launcher: one call starts the launcher and takes its hello, then the link asks it for one
// empty guest process at a time. Every wait also watches the launcher's pidfd, so a launcher that ends or fails is
// reported (ESRCH) instead of waited for. Results are 0 or an errno value.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class GuestTask;

class LauncherLink {
public:
    // The step of Start that failed.
    enum class Step {
        kCheckIn,  // binding the hello name
        kCreate,   // making the launcher's process
        kExecute,  // executing program (the launcher never ran)
        kHello,    // the launcher ended, or its hello or its sender were not as they must be
    };

    // Binds the hello name "com.tervalonix.Qor.ProcessKal-<pid>" in directory (where bootstrap names live: the
    // service's private directory), starts program with the single argument "Qor-Pal" (ProcessSpawn.h: clean
    // signals, standard descriptors only), waits for the hello, checks it and its sender, and removes the name. A
    // failed start leaves nothing behind (a launcher that was started is killed and reaped).
    static int Start(const std::string& directory, const std::string& program, std::unique_ptr<LauncherLink>* link,
                     Step* failed);
    ~LauncherLink();
    LauncherLink(const LauncherLink&) = delete;
    LauncherLink& operator=(const LauncherLink&) = delete;

    // One fork request with reply name "com.tervalonix.Qor.ProcessKal-<pid>-<cookie as %08x>"; the child answers
    // with its pid and its stub's control socket, which become the task.
    int Fork(uint32_t cookie, std::shared_ptr<GuestTask>* task);

    // The launcher's host process (for diagnostics; the service's child watcher reaps it).
    pid_t pid() const { return pid_; }

private:
    explicit LauncherLink(std::string directory);
    int CheckIn();
    int ReceiveHello();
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
