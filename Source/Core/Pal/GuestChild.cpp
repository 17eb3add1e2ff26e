/*
 * Turns a freshly forked child into a guest process. It ties its life to the launcher, looks up
 * the reply port, prepares a response carrying one end of a socket pair, drops other descriptors
 * and enters the stub. The filter has to be built before the fork, because children use their
 * inherited copy.
 */
#include "Core/Pal/GuestChild.h"

#include <linux/filter.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/DescriptorPassing.h"
#include "Platform/GuestProcess/LauncherProtocol.h"
#include "Platform/GuestProcess/StubFilter.h"
#include "Platform/GuestProcess/StubInterface.h"
#include "Platform/ProcessSpawn.h"

namespace {

std::vector<sock_filter> GuestChildFilter;

}  // namespace

void GuestChildPrepare() {
    GuestChildFilter = StubFilter::Build(reinterpret_cast<uintptr_t>(__start_qor_stub),
                                         reinterpret_cast<uintptr_t>(__stop_qor_stub));
}

void GuestChildRun(const std::string& replyName, pid_t launcher) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the launcher died before prctl took effect, no death signal would come; the changed
    // parent pid reveals that.
    if (getppid() != launcher) _exit(0);
    signal(SIGPIPE, SIG_IGN);

    int connection = -1;
    if (const int error = LauncherProtocol::LookUp(Qor::InstancePrivateDir(), replyName, &connection); error != 0) {
        LoggerDie("Cannot lookup KAL port name: %d", error);
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        LoggerDieErrno(errno, "Cannot send fork response message");
    }

    // The response is sent by the stub once the filter is in place; it carries the service's end of the pair.
    static LauncherProtocol::ForkResponse response;
    // The message holds pointers to these objects, so static storage keeps them valid while the
    // stub uses it.
    response = LauncherProtocol::MakeForkResponse(getpid());
    static iovec vector;
    vector = iovec {&response, sizeof(response)};
    static DescriptorPassing::OneDescriptor control;
    static msghdr message;
    message = msghdr {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    DescriptorPassing::Attach(&message, &control, pair[1]);
    static sock_fprog filter;
    // This points into the vector's buffer without copying, so the vector must stay unchanged from
    // here on.
    filter = sock_fprog {static_cast<unsigned short>(GuestChildFilter.size()), GuestChildFilter.data()};

    // The guest process must not reach anything of the launcher's.
    ProcessSpawn::KeepOnlyDescriptors({pair[0], pair[1], connection});
    // The stub keeps pair[0]; pair[1] stays open until here because the message still has to carry
    // it.
    StubMain(pair[0], connection, pair[1], &message, &filter);
}
