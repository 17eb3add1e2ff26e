#include "Core/Kal/Bus/SendQueue.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Core/Kal/Bus/Blocks.h"
#include "Core/Shared/Logger.h"
#include "Platform/DescriptorPassing.h"

namespace {

size_t MessageSize(const QOR_MESG* message) { return sizeof(QOR_MESG_HEADER) + message->header.length; }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// A send fails for one of two reasons: the bus's own socket or the message is at fault (these), or the peer's
// address is (gone, refused, replaced by something that is no datagram socket, out of reach): that is the peer's
// business and never the service's end.
bool IsOwnSendFailure(int error) {
    switch (error) {
        case EBADF:
        case ENOTSOCK:
        case EFAULT:
        case EINVAL:
        case EMSGSIZE:
        case ENOMEM:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

void ReleaseOutgoing(const HOST_MESSAGE_OUTGOING& outgoing) {
    if (outgoing.fd != -1) close(outgoing.fd);
    if (outgoing.owned) free(outgoing.message);
}

}  // namespace

// through: the route used, for the wait for room when the datagram did not fit.
ssize_t BusSendQueue::SendDatagram(const void* bytes, size_t size, const HOST_MESSAGE_SINK_VAL& peer, int fd,
                                   uint64_t* through) {
    const bool channel = peer.channel != kBusSocketRoute;
    const int socket = channel ? routes_.ChannelSocket(peer.channel) : busSocket_;
    *through = peer.channel;
    if (socket == -1) {
        errno = ECONNREFUSED;
        return -1;
    }
    iovec part {const_cast<void*>(bytes), size};
    msghdr header {};
    if (!channel) {
        header.msg_name = const_cast<sockaddr_un*>(&peer.address);
        header.msg_namelen = peer.length;
    }
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    DescriptorPassing::OneDescriptor control;
    DescriptorPassing::Attach(&header, &control, fd);
    ssize_t sent;
    do {
        sent = sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent == -1 && errno == EINTR);
    if (sent == -1 && channel && (errno == ECONNREFUSED || errno == ECONNRESET)) {
        const int error = errno;
        routes_.ChannelGone(peer.channel);
        errno = error;
    }
    return sent;
}

bool BusSendQueue::SendOne(const HOST_MESSAGE_OUTGOING& outgoing, uint64_t* through) {
    const size_t size = MessageSize(outgoing.message);
    if (outgoing.reply) {
        if (SendDatagram(outgoing.message, size, outgoing.peer, outgoing.fd, through) == -1) {
            if (WouldBlock(errno)) return false;
            LoggerPrintErrno(errno, outgoing.failureText, PeerPath(outgoing.peer).text);
        }
        ReleaseOutgoing(outgoing);
        return true;
    }

    const QOR_MESG_ENDPOINT target = outgoing.message->header.target;
    const uint32_t type = target.type;
    if (type == kEndpointGuest) {
        LoggerPrint("%s: Cannot send message for target %c%c%c%c:%d", "HostMessageSendOne", TypeChar(type, 0),
                    TypeChar(type, 1), TypeChar(type, 2), TypeChar(type, 3), target.id);
        ReleaseOutgoing(outgoing);
        return true;
    }
    bool firstMiss = false;
    const std::optional<HOST_MESSAGE_SINK_VAL> peer = routes_.Find(target, &firstMiss);
    if (!peer) {
        if (firstMiss) {
            LoggerPrint("%s: no subscriber for %c%c%c%c:%d", "HostMessageSendOne", TypeChar(type, 0),
                        TypeChar(type, 1), TypeChar(type, 2), TypeChar(type, 3), target.id);
        }
        ReleaseOutgoing(outgoing);
        return true;
    }
    if (SendDatagram(outgoing.message, size, *peer, -1, through) == -1) {
        if (WouldBlock(errno)) return false;
        const int error = errno;
        if (IsOwnSendFailure(error)) LoggerDieErrno(error, "Cannot send message to peer %s", PeerPath(*peer).text);
        // A subscriber that is gone (its socket closed, or its file removed when it exited) is dropped quietly;
        // one whose socket became something else is worth a line.
        if (error != ECONNREFUSED && error != ECONNRESET && error != ENOENT && error != EPIPE) {
            LoggerPrintErrno(error, "Dropping message for peer %s", PeerPath(*peer).text);
        }
    }
    ReleaseOutgoing(outgoing);
    return true;
}

// Only a message that has to wait is copied.
bool BusSendQueue::Send(QOR_MESG* message) {
    pthread_mutex_lock(&lock_);
    uint64_t through = kBusSocketRoute;
    if (queue_.empty() && SendOne({message, false, {}, -1, nullptr, false}, &through)) {
        pthread_mutex_unlock(&lock_);
        return routes_.AnyChannelGone();
    }
    const bool first = queue_.empty();
    queue_.push_back({BusBlocks::Copy(message, MessageSize(message), "Cannot allocate memory"), false, {}, -1, nullptr});
    pthread_mutex_unlock(&lock_);
    return first;
}

// Only the bus thread replies, and it goes through the queue before it next waits: a reply that has to wait queues
// behind what is there, so that nothing overtakes a datagram that waits for room on another socket.
void BusSendQueue::Reply(const HOST_MESSAGE_SINK_VAL& peer, const void* bytes, size_t size, int fd,
                         const char* failureText) {
    pthread_mutex_lock(&lock_);
    uint64_t through = kBusSocketRoute;
    const bool behind = !queue_.empty();
    const bool sent = !behind && SendDatagram(bytes, size, peer, fd, &through) != -1;
    const int error = errno;
    if (!sent && (behind || WouldBlock(error))) {
        QOR_MESG* copy = BusBlocks::Copy(bytes, size, "Cannot allocate memory");
        queue_.push_back({copy, true, peer, fd, failureText});
        pthread_mutex_unlock(&lock_);
        return;
    }
    pthread_mutex_unlock(&lock_);
    if (!sent) LoggerPrintErrno(error, failureText, PeerPath(peer).text);
    if (fd != -1) close(fd);
}

std::optional<uint64_t> BusSendQueue::SendQueued() {
    for (;;) {
        pthread_mutex_lock(&lock_);
        if (queue_.empty()) {
            pthread_mutex_unlock(&lock_);
            return std::nullopt;
        }
        // The datagram keeps its place at the head while it is being sent: a guest thread that finds the queue
        // empty sends at once, and must not overtake it.
        const HOST_MESSAGE_OUTGOING outgoing = queue_.front();
        pthread_mutex_unlock(&lock_);
        uint64_t through = kBusSocketRoute;
        if (!SendOne(outgoing, &through)) return through;
        pthread_mutex_lock(&lock_);
        queue_.pop_front();
        pthread_mutex_unlock(&lock_);
    }
}

void BusSendQueue::RunLocked(const std::function<void()>& f) {
    pthread_mutex_lock(&lock_);
    f();
    pthread_mutex_unlock(&lock_);
}
