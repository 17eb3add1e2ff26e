#include "Core/Shared/MessageClient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Constants.h"
#include "Platform/DescriptorPassing.h"
#include "Platform/Rendezvous.h"

namespace {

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

int WaitFor(int socket, short events, int timeoutMs) {
    pollfd entry {socket, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready >= 0) return ready;
        if (errno != EINTR) return -1;
    }
}

// A request on the subscribe endpoint: a subscription, or the ask for a channel.
QOR_SUBSCRIBE_MESG_REQUEST SubscribeRequest(uint32_t code, uint32_t type, int32_t id) {
    QOR_SUBSCRIBE_MESG_REQUEST request {};
    request.header.source = {kEndpointHost, 0};
    request.header.target = {kEndpointSubscribe, 0};
    request.header.length = sizeof(request) - sizeof(request.header);
    request.code = code;
    request.type = type;
    request.id = id;
    return request;
}

bool SetBufferSizes(int socket, int bufferSize) {
    return setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize)) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize)) == 0;
}

// Asks the bus for a private channel and puts it in place of socket: the same descriptor number (callers keep
// theirs), non-blocking, close-on-exec, with the same buffer sizes. A service that refuses, or that does not know the
// request, leaves socket as it is. False with errno set when the bus did not answer (it would not answer the
// subscriptions either).
bool MoveToChannel(int socket, int bufferSize) {
    const QOR_SUBSCRIBE_MESG_REQUEST request = SubscribeRequest(kMessageChannelRequest, 0, 0);
    size_t sent = 0;
    if (!MessageClientSendSync(socket, &request, sizeof(request), &sent)) return false;

    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    DescriptorPassing::Received received;
    do {
        const int ready = WaitFor(socket, POLLIN, kMessageClientReceiveTimeoutMs);
        if (ready <= 0) {
            if (ready == 0) errno = ETIMEDOUT;
            return false;
        }
        received = DescriptorPassing::Receive(socket, &response, sizeof(response), 1);
    } while (received.length == -EAGAIN);
    if (received.length < 0) {
        errno = static_cast<int>(-received.length);
        return false;
    }
    int channel = received.fd;
    const bool granted = received.length == static_cast<ssize_t>(sizeof(response)) && !received.cut &&
                         response.code == kMessageResponse && response.status == 0 && channel != -1;
    if (granted) {
        const int flags = fcntl(channel, F_GETFL);
        if (SetBufferSizes(channel, bufferSize) && flags != -1 && fcntl(channel, F_SETFL, flags | O_NONBLOCK) == 0) {
            dup3(channel, socket, O_CLOEXEC);
        }
    }
    if (channel != -1) close(channel);
    return true;
}

}  // namespace

int MessageClientConnectToKal(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints, int count) {
    return MessageClientConnectToKalWithBufferSize(clientName, endpoints, count, kMessageClientDefaultBufferSize);
}

int MessageClientConnectToKalWithBufferSize(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints,
                                            int count, int bufferSize) {
    pthread_once(&MessageClientOnce, RegisterCleanup);

    auto* node = static_cast<MessageClientSocketNode*>(calloc(1, sizeof(MessageClientSocketNode)));
    if (node == nullptr) return -1;
    sockaddr_un bus {};
    // A path cut to the address field would name another client's socket, which the unlink below would remove.
    if (!Rendezvous::FillSocketAddress(&node->address, Qor::DeviceHelperSocketPath(clientName)) ||
        !Rendezvous::FillSocketAddress(&bus, Qor::InstanceSocketPath())) {
        free(node);
        errno = ENAMETOOLONG;
        return -1;
    }
    // Nothing in the private directory is touched before it is known to be this user's own.
    if (const int ownership = Rendezvous::CheckInstanceBus(); ownership != 0) {
        free(node);
        errno = ownership;
        return -1;
    }
    unlink(node->address.sun_path);

    int fd = -1;
    bool ok = false;
    do {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd == -1) break;
        if (!SetBufferSizes(fd, bufferSize)) break;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&node->address), sizeof(node->address)) != 0) break;
        struct stat bound {};
        if (lstat(node->address.sun_path, &bound) != 0) break;
        node->device = bound.st_dev;
        node->inode = bound.st_ino;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&bus), sizeof(bus)) != 0) break;
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) break;
        // The plain socket shares the bus socket's receive queue limit with every other sender; a channel does not.
        if (!MoveToChannel(fd, bufferSize)) break;
        int i = 0;
        while (i < count && MessageClientSubscribe(fd, endpoints[i].type, endpoints[i].id)) ++i;
        ok = i == count;
    } while (false);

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

int MessageClientSubscribe(int socket, uint32_t type, int32_t id) {
    const QOR_SUBSCRIBE_MESG_REQUEST request = SubscribeRequest(kMessageRequest, type, id);
    size_t sent = 0;
    if (!MessageClientSendSync(socket, &request, sizeof(request), &sent)) return 0;

    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    size_t received = 0;
    if (!MessageClientRecvSync(socket, &response, sizeof(response), &received)) return 0;
    if (received != sizeof(response) || response.code != kMessageResponse) {
        errno = EPROTO;
        return 0;
    }
    if (response.status != 0) {
        errno = ENODEV;
        return 0;
    }
    return 1;
}

// The send comes first: the socket nearly always has room, and a wait for room beforehand would cost a system call
// every time.
int MessageClientSendSync(int socket, const void* buffer, size_t length, size_t* sent) {
    for (;;) {
        const ssize_t n = send(socket, buffer, length, MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = static_cast<size_t>(n);
            return 1;
        }
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) return 0;
        if (errno != EINTR && WaitFor(socket, POLLOUT, -1) < 0) return 0;
    }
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
        if (sent == -1 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR) return 0;
        if (WaitFor(socket, POLLOUT, -1) < 0) return 0;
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

int MessageClientRecvSync(int socket, void* buffer, size_t size, size_t* received) {
    for (;;) {
        const int ready = WaitFor(socket, POLLIN, kMessageClientReceiveTimeoutMs);
        if (ready < 0) return 0;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        const ssize_t n = recv(socket, buffer, size, 0);
        if (n >= 0) {
            *received = static_cast<size_t>(n);
            return 1;
        }
        if (errno != EAGAIN && errno != EINTR) return 0;
    }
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
