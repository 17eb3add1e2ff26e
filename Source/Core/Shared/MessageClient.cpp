#include "Core/Shared/MessageClient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Platform/Constants.h"
#include "Platform/DescriptorPassing.h"
#include "Platform/Rendezvous.h"

namespace {

using Clock = std::chrono::steady_clock;

struct MessageClientSocketNode {
    MessageClientSocketNode* next;
    MessageClientSocketNode** link;  // the place that points to this node
    sockaddr_un address;
    // The socket file as bound: a later process of the same name may have bound its own socket at the same path
    // (a restarted service recreates the directory while the old helpers are still on their way out).
    dev_t device;
    ino_t inode;
};

MessageClientSocketNode* MessageClientSocketList = nullptr;
pthread_mutex_t MessageClientSocketListLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t MessageClientOnce = PTHREAD_ONCE_INIT;

void RegisterCleanup() { atexit(MessageClientCleanup); }

// When a wait of timeoutMs (-1: none) that starts now ends.
std::optional<Clock::time_point> Deadline(int timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Waits for events until deadline (none: without limit): 1 ready, 0 timed out, -1 failed (errno set). Signals do
// not cut the wait.
int WaitFor(int socket, short events, std::optional<Clock::time_point> deadline) {
    pollfd entry {socket, events, 0};
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready >= 0) return ready;
        if (errno != EINTR) return -1;
    }
}

// Waits for room after a send that found none: a full socket is waited out, and so is the kernel's shortage of
// memory (ENOBUFS), which no poll reports the end of.
MessageClientResult WaitForRoom(int socket, int error, std::optional<Clock::time_point> deadline) {
    if (error == ENOBUFS) {
        const timespec pause {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    const int ready = WaitFor(socket, POLLOUT, deadline);
    if (ready < 0) return MessageClientResult::kWaitFailed;
    if (ready == 0 || (deadline && Clock::now() >= *deadline)) return MessageClientResult::kTimedOut;
    return MessageClientResult::kDone;
}

bool SetBufferSizes(int socket, int bufferSize, MessageClientStep* failed) {
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        *failed = MessageClientStep::kSendBuffer;
        return false;
    }
    if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        *failed = MessageClientStep::kReceiveBuffer;
        return false;
    }
    return true;
}

bool SetNonBlocking(int socket, MessageClientStep* failed) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags == -1) {
        *failed = MessageClientStep::kGetFlags;
        return false;
    }
    if (fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) {
        *failed = MessageClientStep::kSetFlags;
        return false;
    }
    return true;
}

// Asks the bus for a private channel and puts it in place of socket: the same descriptor number (callers keep
// theirs), non-blocking, close-on-exec, with the same buffer sizes. A service that refuses, or that does not know the
// request, leaves socket as it is. False with errno set when the bus did not answer (it would not answer the
// subscriptions either).
bool MoveToChannel(int socket, int bufferSize) {
    const QOR_SUBSCRIBE_MESG_REQUEST request = MessageClientSubscribeRequest(kMessageChannelRequest, 0, 0);
    if (MessageClientSend(socket, &request, sizeof(request), -1) != MessageClientResult::kDone) return false;

    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    DescriptorPassing::Received received;
    const MessageClientResult result =
        MessageClientReceiveDescriptor(socket, &response, sizeof(response), kMessageClientReceiveTimeoutMs, &received);
    if (result != MessageClientResult::kDone) {
        if (result == MessageClientResult::kTimedOut) errno = ETIMEDOUT;
        return false;
    }
    int channel = received.fd;
    const bool granted = received.length == static_cast<ssize_t>(sizeof(response)) && !received.cut &&
                         response.code == kMessageResponse && response.status == 0 && channel != -1;
    if (granted) {
        MessageClientStep ignored;
        if (SetBufferSizes(channel, bufferSize, &ignored) && SetNonBlocking(channel, &ignored)) {
            dup3(channel, socket, O_CLOEXEC);
        }
    }
    if (channel != -1) close(channel);
    return true;
}

// A channel has no path: it is unnamed, or has the abstract name the kernel gives a socket that sends credentials.
bool IsChannel(int socket) {
    sockaddr_un address {};
    socklen_t length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    return length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0';
}

}  // namespace

int MessageClientOpen(const std::string& ownPath, int bufferSize, MessageClientStep* failed) {
    sockaddr_un bus {};
    if (!Rendezvous::FillSocketAddress(&bus, Qor::InstanceSocketPath())) {
        *failed = MessageClientStep::kConnect;
        errno = ENAMETOOLONG;
        return -1;
    }
    // Nothing is bound, and nothing at the own path replaced, for a bus that someone else could stand in for.
    if (const int ownership = Rendezvous::CheckInstanceBus(); ownership != 0) {
        *failed = MessageClientStep::kConnect;
        errno = ownership;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *failed = MessageClientStep::kSocket;
        return -1;
    }
    bool ok = false;
    do {
        if (!SetBufferSizes(fd, bufferSize, failed)) break;
        if (const int bound = Rendezvous::BindOwnSocket(fd, ownPath); bound != 0) {
            *failed = MessageClientStep::kBind;
            errno = bound;
            break;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&bus), sizeof(bus)) != 0) {
            *failed = MessageClientStep::kConnect;
            break;
        }
        if (!SetNonBlocking(fd, failed)) break;
        // The plain socket shares the bus socket's receive queue limit with every other sender; a channel does not.
        if (!MoveToChannel(fd, bufferSize)) {
            *failed = MessageClientStep::kChannel;
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Sent without waiting: a channel too full to take it ends when the bus next sends to it, as every closed one did.
void MessageClientClose(int socket) {
    if (IsChannel(socket)) {
        const QOR_SUBSCRIBE_MESG_REQUEST done = MessageClientSubscribeRequest(kMessageChannelEnd, 0, 0);
        ssize_t sent;
        do {
            sent = send(socket, &done, sizeof(done), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent == -1 && errno == EINTR);
    }
    close(socket);
}

int MessageClientConnectToKal(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints, int count) {
    return MessageClientConnectToKalWithBufferSize(clientName, endpoints, count, kMessageClientDefaultBufferSize);
}

int MessageClientConnectToKalWithBufferSize(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints,
                                            int count, int bufferSize) {
    pthread_once(&MessageClientOnce, RegisterCleanup);

    auto* node = static_cast<MessageClientSocketNode*>(calloc(1, sizeof(MessageClientSocketNode)));
    if (node == nullptr) return -1;
    const std::string path = Qor::DeviceHelperSocketPath(clientName);
    // A path cut to the address field would name another client's socket, which binding would replace.
    if (!Rendezvous::FillSocketAddress(&node->address, path)) {
        free(node);
        errno = ENAMETOOLONG;
        return -1;
    }
    MessageClientStep failed;
    const int fd = MessageClientOpen(path, bufferSize, &failed);
    bool ok = fd != -1;
    if (ok) {
        struct stat bound {};
        ok = lstat(node->address.sun_path, &bound) == 0;
        node->device = bound.st_dev;
        node->inode = bound.st_ino;
        int i = 0;
        while (ok && i < count && MessageClientSubscribe(fd, endpoints[i].type, endpoints[i].id)) ++i;
        ok = ok && i == count;
    }
    if (!ok) {
        const int error = errno;
        free(node);
        if (fd != -1) close(fd);
        errno = error;
        return -1;
    }

    pthread_mutex_lock(&MessageClientSocketListLock);
    node->next = MessageClientSocketList;
    node->link = &MessageClientSocketList;
    if (node->next != nullptr) node->next->link = &node->next;
    MessageClientSocketList = node;
    pthread_mutex_unlock(&MessageClientSocketListLock);
    return fd;
}

QOR_SUBSCRIBE_MESG_REQUEST MessageClientSubscribeRequest(uint32_t code, uint32_t type, int32_t id) {
    QOR_SUBSCRIBE_MESG_REQUEST request {};
    request.header = {{kEndpointHost, 0}, {kEndpointSubscribe, 0}, sizeof(request) - sizeof(request.header), 0};
    request.code = code;
    request.type = type;
    request.id = id;
    return request;
}

VRX_VIDEO_MESG_ATTACH_REQUEST MessageClientVideoAttachRequest() {
    VRX_VIDEO_MESG_ATTACH_REQUEST request {};
    request.header = {{kEndpointHost, 0}, {kEndpointVideo, 0}, sizeof(request) - sizeof(request.header), 0};
    request.code = kMessageRequest;
    return request;
}

MessageClientReply MessageClientCheckSubscribeReply(const QOR_SUBSCRIBE_MESG_RESPONSE& reply, size_t length) {
    if (length != sizeof(reply)) return MessageClientReply::kBadSize;
    if (reply.code != kMessageResponse) return MessageClientReply::kBadCode;
    return reply.status == 0 ? MessageClientReply::kSubscribed : MessageClientReply::kRefused;
}

int MessageClientSubscribe(int socket, uint32_t type, int32_t id) {
    const QOR_SUBSCRIBE_MESG_REQUEST request = MessageClientSubscribeRequest(kMessageRequest, type, id);
    size_t sent = 0;
    if (!MessageClientSendSync(socket, &request, sizeof(request), &sent)) return 0;

    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    size_t received = 0;
    if (!MessageClientRecvSync(socket, &response, sizeof(response), &received)) return 0;
    switch (MessageClientCheckSubscribeReply(response, received)) {
        case MessageClientReply::kSubscribed:
            return 1;
        case MessageClientReply::kBadSize:
        case MessageClientReply::kBadCode:
            errno = EPROTO;
            return 0;
        case MessageClientReply::kRefused:
            break;
    }
    errno = ENODEV;
    return 0;
}

// The send comes first: the socket nearly always has room, and a wait for room beforehand would cost a system call
// every time. The time limit covers the whole send, however often a full bus makes it try again.
MessageClientResult MessageClientSend(int socket, const void* buffer, size_t length, int timeoutMs) {
    std::optional<Clock::time_point> deadline;
    bool waited = false;
    for (;;) {
        if (send(socket, buffer, length, MSG_NOSIGNAL) >= 0) return MessageClientResult::kDone;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != ENOBUFS) return MessageClientResult::kFailed;
        if (!waited) deadline = Deadline(timeoutMs);
        waited = true;
        const MessageClientResult room = WaitForRoom(socket, error, deadline);
        if (room != MessageClientResult::kDone) return room;
    }
}

int MessageClientSendSync(int socket, const void* buffer, size_t length, size_t* sent) {
    if (MessageClientSend(socket, buffer, length, -1) != MessageClientResult::kDone) return 0;
    *sent = length;
    return 1;
}

int MessageClientSendBatchSync(int socket, const iovec* datagrams, size_t count) {
    constexpr size_t kPerCall = 64;
    mmsghdr headers[kPerCall];
    size_t done = 0;
    while (done < count) {
        const size_t now = std::min(count - done, kPerCall);
        for (size_t i = 0; i < now; ++i) {
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[done + i]);
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(socket, headers, static_cast<unsigned>(now), MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent == -1 && errno == EINTR) continue;
        if (sent == -1 && errno != EAGAIN && errno != ENOBUFS) return 0;
        if (WaitForRoom(socket, sent == -1 ? errno : EAGAIN, std::nullopt) != MessageClientResult::kDone) return 0;
    }
    return 1;
}

int MessageClientRecvBatch(int socket, unsigned char* const* buffers, size_t size, size_t* lengths, size_t count) {
    constexpr size_t kPerCall = 64;
    mmsghdr headers[kPerCall];
    iovec parts[kPerCall];
    const size_t now = std::min(count, kPerCall);
    for (size_t i = 0; i < now; ++i) {
        parts[i] = {buffers[i], size};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        received = recvmmsg(socket, headers, static_cast<unsigned>(now), MSG_DONTWAIT, nullptr);
    } while (received == -1 && errno == EINTR);
    if (received == -1) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < received; ++i) lengths[i] = headers[i].msg_len;
    return received;
}

MessageClientResult MessageClientReceive(int socket, void* buffer, size_t size, int timeoutMs, size_t* length) {
    for (;;) {
        const int ready = WaitFor(socket, POLLIN, Deadline(timeoutMs));
        if (ready < 0) return MessageClientResult::kWaitFailed;
        if (ready == 0) return MessageClientResult::kTimedOut;
        // MSG_TRUNC: the datagram's whole length, also when it did not fit.
        const ssize_t n = recv(socket, buffer, size, MSG_TRUNC);
        if (n >= 0) {
            *length = static_cast<size_t>(n);
            return MessageClientResult::kDone;
        }
        if (errno != EAGAIN && errno != EINTR) return MessageClientResult::kFailed;
    }
}

MessageClientResult MessageClientReceiveDescriptor(int socket, void* buffer, size_t size, int timeoutMs,
                                                   DescriptorPassing::Received* received) {
    for (;;) {
        const int ready = WaitFor(socket, POLLIN, Deadline(timeoutMs));
        if (ready < 0) return MessageClientResult::kWaitFailed;
        if (ready == 0) return MessageClientResult::kTimedOut;
        *received = DescriptorPassing::Receive(socket, buffer, size, 1);
        if (received->length >= 0) return MessageClientResult::kDone;
        if (received->length != -EAGAIN) {
            errno = static_cast<int>(-received->length);
            return MessageClientResult::kFailed;
        }
    }
}

int MessageClientRecvSync(int socket, void* buffer, size_t size, size_t* received) {
    size_t length = 0;
    switch (MessageClientReceive(socket, buffer, size, kMessageClientReceiveTimeoutMs, &length)) {
        case MessageClientResult::kDone:
            *received = std::min(length, size);
            return 1;
        case MessageClientResult::kTimedOut:
            errno = ETIMEDOUT;
            return 0;
        case MessageClientResult::kWaitFailed:
        case MessageClientResult::kFailed:
            break;
    }
    return 0;
}

int MessageClientProcessBuffer(const void* buffer, size_t length, MessageClientHandler handler, void* user) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t offset = 0;
    while (offset < length) {
        if (length - offset < sizeof(QOR_MESG_HEADER)) return 0;
        QOR_MESG_HEADER header;
        memcpy(&header, bytes + offset, sizeof(header));
        // Computed against the remaining room, so a huge length field cannot wrap the offset.
        if (header.length > length - offset - sizeof(QOR_MESG_HEADER)) return 0;
        handler(user, reinterpret_cast<const QOR_MESG_HEADER*>(bytes + offset));
        offset += sizeof(QOR_MESG_HEADER) + header.length;
    }
    return 1;
}

void MessageClientCleanup() {
    pthread_mutex_lock(&MessageClientSocketListLock);
    while (MessageClientSocketList != nullptr) {
        MessageClientSocketNode* node = MessageClientSocketList;
        MessageClientSocketList = node->next;
        struct stat current {};
        if (lstat(node->address.sun_path, &current) == 0 && current.st_dev == node->device &&
            current.st_ino == node->inode) {
            unlink(node->address.sun_path);
        }
        free(node);
    }
    pthread_mutex_unlock(&MessageClientSocketListLock);
}
