#include "Core/Kal/Bus/Channels.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "Core/Shared/Logger.h"

void BusSubscribeReply(BusSendQueue& queue, const HOST_MESSAGE_SINK_VAL& sender, uint32_t status, int fd) {
    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    response.header = {{kEndpointGuest, 0}, {kEndpointSubscribe, 0}, sizeof(response) - sizeof(response.header), 0};
    response.code = kMessageResponse;
    response.status = status;
    queue.Reply(sender, &response, sizeof(response), fd, "Cannot send subscribe response to peer %s");
}

void BusSetNonBlocking(int fd, const char* getText, const char* setText) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) LoggerDieErrno(errno, "%s", getText);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) LoggerDieErrno(errno, "%s", setText);
}

// Its datagrams go through the same user check as the bus socket's: the other end is a descriptor, and a descriptor
// can be handed to a process of another user.
void BusChannels::Grant(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid) {
    // A channel does not beget channels, and the bus socket needs an address to answer.
    if (sender.channel != kBusSocketRoute || sender.length <= offsetof(sockaddr_un, sun_path)) {
        LoggerPrint("Refusing host message channel for peer %s", PeerPath(sender).text);
        if (sender.channel != kBusSocketRoute) BusSubscribeReply(queue_, sender, EINVAL, -1);
        return;
    }
    if (channels_.size() >= kChannelLimit) {
        LoggerPrint("Refusing host message channel for peer %s: too many channels", PeerPath(sender).text);
        BusSubscribeReply(queue_, sender, EMFILE, -1);
        return;
    }
    int pair[2] = {-1, -1};
    // Through syscall(): the C library declares pidfd_open without C linkage for C++.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process == -1 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int error = errno;
        LoggerPrintErrno(error, "Cannot create host message channel for peer %s", PeerPath(sender).text);
        if (process != -1) close(process);
        BusSubscribeReply(queue_, sender, static_cast<uint32_t>(error), -1);
        return;
    }
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes_, sizeof(bufferBytes_));
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferBytes_, sizeof(bufferBytes_));
    const int on = 1;
    if (setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        LoggerDieErrno(errno, "Cannot request host message sender credentials");
    }
    BusSetNonBlocking(pair[0], "Cannot get channel flags", "Cannot set channel flags");
    const uint64_t id = next_++;
    HOST_MESSAGE_SINK_VAL route = sender;
    route.channel = id;
    epoll_event socketEvent {EPOLLIN, {.u64 = id}};
    epoll_event processEvent {EPOLLIN, {.u64 = id | kProcessTag}};
    if (epoll_ctl(poll_, EPOLL_CTL_ADD, pair[0], &socketEvent) != 0 ||
        epoll_ctl(poll_, EPOLL_CTL_ADD, process, &processEvent) != 0) {
        LoggerDieErrno(errno, "Cannot watch host message channel");
    }
    channels_[id] = {pair[0], process, route};
    routes_.AddChannel(id, pair[0]);
    // Through the bus socket: the client waits for the answer there. The client's end is closed once sent.
    BusSubscribeReply(queue_, sender, 0, pair[1]);
}

void BusChannels::Close(uint64_t id) {
    auto found = channels_.find(id);
    if (found == channels_.end()) return;
    const HOST_MESSAGE_CHANNEL channel = found->second;
    channels_.erase(found);
    queue_.RunLocked([&] {
        routes_.RemoveChannel(id);
        close(channel.socket);
    });
    close(channel.process);
}

const HOST_MESSAGE_CHANNEL* BusChannels::Find(uint64_t id) const {
    auto found = channels_.find(id);
    return found != channels_.end() ? &found->second : nullptr;
}
