/*
 * Starts the launcher and turns its answers into guest processes, believing a message only after
 * the kernel has confirmed who sent it. Start binds the hello name, spawns the program and lets
 * ReceiveHello trade the listener for a lasting connection. Fork then sends requests over that
 * connection, but the answer comes from the new child on a listener of its own, one for each
 * cookie. Both paths run through AcceptFrom and AwaitReadable, which need pid_ and pidfd_ to be
 * set first.
 */
#include "Platform/GuestProcess/LauncherLink.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Platform/Constants.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/GuestProcess/LauncherProtocol.h"
#include "Platform/GuestProcess/ProcessMonitor.h"
#include "Platform/ProcessSpawn.h"

namespace {

// The number after "<field>:" in a /proc status-like file, or -1.
long ProcField(const std::string& path, const std::string& field) {
    // A file that can't be opened, such as that of a process already gone, yields no lines and so
    // ends in -1 like a missing field. The colon is part of the match: "Seccomp" does not take the
    // line "Seccomp_filters:". For "PPid:\t412" the number is parsed from offset 5, and strtol
    // skips the tab.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

long StatusField(pid_t pid, const std::string& field) {
    return ProcField("/proc/" + std::to_string(pid) + "/status", field);
}

// The kernel adds a "Pid" line to fdinfo for pidfds only, so another kind of descriptor gives -1,
// which equals no real pid.
bool IsPidfdOf(int fd, pid_t pid) { return ProcField("/proc/self/fdinfo/" + std::to_string(fd), "Pid") == pid; }

// The kernel recorded these credentials when the connection or socket pair was made; the peer
// can't choose them in a message.
bool PeerOf(int socket, ucred* credentials) {
    socklen_t length = sizeof(*credentials);
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, credentials, &length) == 0 && length == sizeof(*credentials);
}

bool IsLauncher(pid_t peer, pid_t launcher) { return peer == launcher; }

// A child whose launcher has died gets a new parent, so it no longer passes.
bool IsLaunchersChild(pid_t peer, pid_t launcher) { return StatusField(peer, "PPid") == launcher; }

// The service's end of a stub's control socket, made by the child whose pid the response names.
bool IsControlSocketOf(int fd, pid_t pid) {
    int type = 0;
    socklen_t length = sizeof(type);
    ucred credentials {};
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET &&
           PeerOf(fd, &credentials) && credentials.pid == pid;
}

}  // namespace

LauncherLink::LauncherLink(std::string directory) : directory_(std::move(directory)) {}

LauncherLink::~LauncherLink() {
    // The listener is still open only if no hello was accepted; after a good one, ReceiveHello has
    // already closed it and removed the name.
    if (helloListener_ != -1) {
        close(helloListener_);
        LauncherProtocol::Remove(directory_, helloName_);
    }
    if (connection_ != -1) close(connection_);
    if (pidfd_ != -1) close(pidfd_);
}

int LauncherLink::CheckIn() {
    helloName_ = Qor::LauncherHelloName(getpid());
    return LauncherProtocol::CheckIn(directory_, helloName_, &helloListener_);
}

int LauncherLink::Start(const std::string& directory, const std::string& program, std::unique_ptr<LauncherLink>* link,
                        Step* failed) {
    std::unique_ptr<LauncherLink> created(new LauncherLink(directory));
    // The name must be bound before the launcher runs, or its first connect could find nothing
    // there.
    if (const int error = created->CheckIn(); error != 0) {
        *failed = Step::kCheckIn;
        return error;
    }
    ProcessSpawn::Child child;
    if (const int error = ProcessSpawn::Start({program, {"Qor-Pal"}}, &child); error != 0) {
        *failed = ProcessSpawn::NotCreated(error) ? Step::kCreate : Step::kExecute;
        return error;
    }
    // Set before ReceiveHello, which compares peers with pid_ and polls pidfd_. From here the
    // link's destructor closes the pidfd.
    created->pid_ = child.pid;
    created->pidfd_ = child.pidfd;
    if (const int error = created->ReceiveHello(); error != 0) {
        // Nothing of a failed start is left behind: a launcher that runs on (it said the wrong thing) goes.
        syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
        // Reaps the killed launcher, so that no zombie stays; a signal that interrupts the wait
        // only repeats it.
        while (waitpid(child.pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        *failed = Step::kHello;
        return error;
    }
    *link = std::move(created);
    return 0;
}

int LauncherLink::AwaitReadable(int fd) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    for (;;) {
        const int ready = poll(entries, 2, -1);
        if (ready == -1 && errno == EINTR) continue;
        if (ready == -1) return errno;
        // fd is looked at before the pidfd, so a packet queued by a launcher that has since exited
        // is still taken. Hang-ups and errors count as readable too: the accept or receive that
        // follows reports them.
        if (entries[0].revents != 0) return 0;
        if (entries[1].revents != 0) return ESRCH;
    }
}

int LauncherLink::AcceptFrom(int listener, bool (*check)(pid_t peer, pid_t launcher), int* connection, pid_t* peer) {
    for (;;) {
        if (const int error = AwaitReadable(listener); error != 0) return error;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) {
            // A client that gave up before it was accepted is no failure of the listener, so the
            // wait goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return errno;
        }
        ucred credentials {};
        // Anyone of this user can reach the name; only the launcher's own answer counts.
        if (PeerOf(fd, &credentials) && credentials.uid == geteuid() && check(credentials.pid, pid_)) {
            *connection = fd;
            *peer = credentials.pid;
            return 0;
        }
        // A stranger's connection is dropped without an error, so it can't make the start or the
        // fork fail.
        close(fd);
    }
}

int LauncherLink::ReceiveHello() {
    int connection = -1;
    pid_t peer = -1;
    if (const int error = AcceptFrom(helloListener_, IsLauncher, &connection, &peer); error != 0) return error;
    char buffer[LauncherProtocol::kHelloReceiveSize];
    int task = -1;
    ssize_t length = 0;
    int error = AwaitReadable(connection);
    if (error == 0) {
        length = LauncherProtocol::ReceivePacket(connection, buffer, sizeof(buffer), &task);
        if (length < 0) error = static_cast<int>(-length);
    }
    // A closed connection gives length 0, which fails the size check and ends as EPROTO. The
    // passed descriptor must refer to the very process that was spawned.
    if (error == 0 && !(LauncherProtocol::IsValidHello(buffer, static_cast<size_t>(length)) && task >= 0 &&
                        IsPidfdOf(task, pid_))) {
        error = EPROTO;
    }
    // The launcher's pidfd served only as proof; the link keeps using the one it got from the
    // spawn.
    if (task >= 0) close(task);
    if (error != 0) {
        close(connection);
        return error;
    }
    connection_ = connection;
    close(helloListener_);
    // Marks the listener as gone, so the destructor neither closes it again nor removes the name a
    // second time.
    helloListener_ = -1;
    LauncherProtocol::Remove(directory_, helloName_);
    return 0;
}

int LauncherLink::Fork(uint32_t cookie, std::shared_ptr<GuestTask>* task) {
    const std::string name = Qor::LauncherForkReplyName(getpid(), cookie);
    int listener = -1;
    // Bound before the request is sent, as the child may connect as soon as it exists.
    if (const int error = LauncherProtocol::CheckIn(directory_, name, &listener); error != 0) return error;

    const LauncherProtocol::ForkRequest request = LauncherProtocol::MakeForkRequest(name);
    int error = LauncherProtocol::SendPacket(connection_, &request, sizeof(request), -1);
    int connection = -1;
    pid_t peer = -1;
    if (error == 0) error = AcceptFrom(listener, IsLaunchersChild, &connection, &peer);
    // The name serves one answer, so it goes at once, whether or not a child connected.
    close(listener);
    LauncherProtocol::Remove(directory_, name);
    // A send to a launcher that has gone fails this way; callers see the same ESRCH as when its
    // pidfd reports the end.
    if (error == EPIPE || error == ECONNRESET) error = ESRCH;
    if (error != 0) return error;

    char buffer[LauncherProtocol::kForkResponseReceiveSize];
    int control = -1;
    ssize_t length = 0;
    // This watches the launcher, not the child. If the child dies, its end of the connection
    // closes, which also ends the wait.
    error = AwaitReadable(connection);
    if (error == 0) {
        length = LauncherProtocol::ReceivePacket(connection, buffer, sizeof(buffer), &control);
        if (length < 0) error = static_cast<int>(-length);
    }
    close(connection);
    if (error == 0) {
        LauncherProtocol::ForkResponse response;
        memcpy(&response, buffer, sizeof(response));
        // The stub answers only once its system-call filter is in place (mode 2).
        if (!LauncherProtocol::IsValidForkResponse(buffer, static_cast<size_t>(length)) || control < 0 ||
            static_cast<pid_t>(response.pid) != peer || !IsControlSocketOf(control, peer) ||
            StatusField(peer, "Seccomp") != 2) {
            error = EPROTO;
        }
    }
    int pidfd = -1;
    if (error == 0) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, peer, 0));
        if (pidfd == -1) error = errno;
    }
    if (error != 0) {
        // Until a GuestTask exists, the control socket belongs to this function and must be closed
        // on each failure.
        if (control >= 0) close(control);
        return error;
    }
    // The task takes over pidfd and control, so later failures must not close them here.
    auto created = std::make_shared<GuestTask>(peer, pidfd, control);
    // A process whose end nobody watches would leave its waiting service threads asleep, so it is
    // killed rather than handed out.
    if (const int watchError = ProcessMonitor::Watch(created.get()); watchError != 0) {
        created->Kill();
        return watchError;
    }
    *task = std::move(created);
    return 0;
}
