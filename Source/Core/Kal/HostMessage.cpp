#include "Core/Kal/HostMessage.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Kal/Debug.h"
#include "Core/Kal/Descriptor.h"
#include "Core/Kal/FrameBuffer.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/CrashSupport.h"
#include "Platform/DescriptorPassing.h"
#include "Platform/Rendezvous.h"

namespace {

constexpr size_t kHostMessageReceiveBufferSize = 65536;
constexpr int kHostMessageFallbackBufferSize = 0x20000;
constexpr char kMaximumBufferSizeFile[] = "/proc/sys/net/core/wmem_max";

struct HOST_MESSAGE_SINK_KEY {
    uint32_t type;
    int32_t id;

    // Type, then id, both as unsigned numbers.
    bool operator<(const HOST_MESSAGE_SINK_KEY& other) const {
        if (type != other.type) return type < other.type;
        return static_cast<uint32_t>(id) < static_cast<uint32_t>(other.id);
    }
};

// A route to a peer: its socket address as the kernel reported it (pathname or abstract), reached through the bus
// socket, or the peer's private channel (then the address is only for the log).
struct HOST_MESSAGE_SINK_VAL {
    sockaddr_un address;
    socklen_t length;
    uint64_t channel = 0;  // 0: through the bus socket
};

// A private channel: the service's end of a connected datagram socket pair, whose other end went to the process
// that asked for it. Datagrams between two ends of a pair skip the receive-queue limit that the bus socket puts on
// every sender (net.unix.max_dgram_qlen), and need no path look-up. The channel ends when that process does (its
// pidfd becomes readable), or when a send to it is refused because the client closed its end and runs on: a
// datagram pair tells neither end that the other has gone until one sends, and a stream-like pair would make the
// client's end report an end of file its callers do not expect.
struct HOST_MESSAGE_CHANNEL {
    int socket;
    int process;  // pidfd of the process that asked
    HOST_MESSAGE_SINK_VAL peer;
};

// A datagram waiting for room in the socket's send buffer. A guest message goes to the subscriber of its target,
// looked up when it leaves; a reply of the bus goes back to the peer that asked, with the frame buffer's file
// attached to a video-attach reply.
struct HOST_MESSAGE_OUTGOING {
    QOR_MESG* message;
    bool reply;
    HOST_MESSAGE_SINK_VAL peer;
    int fd;                   // to pass along, -1 for none; closed once the datagram is sent or dropped
    const char* failureText;  // a reply's line when it cannot be sent, with the peer's path
    bool owned = true;        // false: the sender's own buffer, sent at once and never kept
};

// Blocking, so that the guest's bus thread can rest in the receive itself (one call a message, no poll before it);
// every send and every other receive says MSG_DONTWAIT.
int HostMessageSocket = -1;
HOST_MESSAGE_SINK_VAL HostMessageSocketName {};
int HostMessageWakeupPipe[2] = {-1, -1};
// From the hand-off on, the bus thread is woken by an empty datagram to the bus socket: it may be resting in the
// receive, where the pipe cannot reach it. They come from a socket of their own, whose send buffer only they use (the
// bus socket's may be full of datagrams that a subscriber has not read yet).
std::atomic<bool> HostMessageWakeupBySocket {false};
int HostMessageWakeupSocket = -1;
// Datagrams are received straight into blocks that the receiver can own: a message for the guest is handed over as
// it arrived, not copied again. Several are taken with one call while they wait.
constexpr size_t kHostMessageReceiveBatch = 16;
// Messages from this size on are handed to the receiver in the block they arrived in.
constexpr size_t kHostMessageHandOverSize = 16384;
// Blocks the receiver gave back, received into again before a fresh one is allocated. A receiver may keep many
// blocks for a while (a driver keeps its replies until the thread that waits for them copies their data out) and
// give them back in bursts from another thread; the allocator would hand such a burst back to the system, and each
// fresh block would then be faulted in again page by page. Beyond the limit they go back to the allocator.
constexpr size_t kHostMessageSpareBlockLimit = 64;
// More channels than any instance has clients: a client that keeps asking is refused rather than let take the
// service's descriptors.
constexpr size_t kHostMessageChannelLimit = 256;
// What an epoll event is about: the bus socket, the wake-up pipe, or a channel's id, with kHostMessageProcessTag for
// the pidfd of the channel's process. Channel ids are never reused, so an event of a channel closed earlier in the
// same batch finds nothing. The bus socket's tag is the route id 0 that HOST_MESSAGE_SINK_VAL::channel gives it.
constexpr uint64_t kHostMessageBusTag = 0;
constexpr uint64_t kHostMessagePipeTag = 1;
constexpr uint64_t kHostMessageFirstChannel = 2;
constexpr uint64_t kHostMessageProcessTag = uint64_t {1} << 63;
int HostMessagePoll = -1;
int HostMessageBufferBytes = kHostMessageFallbackBufferSize;
unsigned char* HostMessageReceiveBuffer[kHostMessageReceiveBatch] = {};
pthread_t HostMessageBootstrapThread;
std::atomic<bool> HostMessageThreadDoHandoff {false};
// The route (kHostMessageBusTag or a channel's id) whose socket refused a datagram for want of room, until epoll
// reports room again; bus thread only.
std::optional<uint64_t> HostMessageBlockedRoute;
// The bus thread goes through the send queue before it next waits: what it queues itself (a receiver that answers
// at once) needs no wake-up, nor does a message queued behind others.
thread_local bool HostMessageOnBusThread = false;
HOST_MESSAGE_RECEIVER HostMessageReceiver = nullptr;

// Never destroyed: a fatal exit runs the exit handlers while the bus thread may still be using them.
pthread_mutex_t HostMessageSinkMapLock = PTHREAD_MUTEX_INITIALIZER;
auto* const HostMessageSinkMap = new std::map<HOST_MESSAGE_SINK_KEY, HOST_MESSAGE_SINK_VAL>;
// Changed by the bus thread only, under the send queue lock and the sink map lock: a guest thread sends at once only
// while it holds the send queue lock, so no channel's socket is closed between its look-up and its send.
auto* const HostMessageChannels = new std::map<uint64_t, HOST_MESSAGE_CHANNEL>;
uint64_t HostMessageNextChannel = kHostMessageFirstChannel;
// Channels whose client closed its end while it runs on, found by a send that the kernel refused (the survivor of a
// datagram pair hears nothing of it otherwise), or given back by their client before it closed them; under the sink
// map lock. Any thread may find one, only the bus thread
// ends it: HostMessageChannelGone tells it to look.
auto* const HostMessageGoneChannels = new std::vector<uint64_t>;
std::atomic<bool> HostMessageChannelGone {false};
pthread_mutex_t HostMessageSpareBlockLock = PTHREAD_MUTEX_INITIALIZER;
auto* const HostMessageSpareBlocks = new std::vector<unsigned char*>;
pthread_mutex_t HostMessageSendQueueLock = PTHREAD_MUTEX_INITIALIZER;
auto* const HostMessageSendQueue = new std::deque<HOST_MESSAGE_OUTGOING>;

size_t MessageSize(const QOR_MESG* message) { return sizeof(QOR_MESG_HEADER) + message->header.length; }

// A peer's path for the log, always terminated ("" for an unnamed or abstract address).
struct HOST_MESSAGE_PEER_PATH {
    char text[sizeof(sockaddr_un::sun_path) + 1];
};

HOST_MESSAGE_PEER_PATH PeerPath(const HOST_MESSAGE_SINK_VAL& peer) {
    HOST_MESSAGE_PEER_PATH path {};
    if (peer.length > offsetof(sockaddr_un, sun_path)) {
        memcpy(path.text, peer.address.sun_path, peer.length - offsetof(sockaddr_un, sun_path));
    }
    return path;
}

// The four characters of an endpoint type, most significant byte first.
char TypeChar(uint32_t type, int index) { return static_cast<char>(type >> (24 - 8 * index)); }

void SinkMapLock() {
    if (pthread_mutex_lock(&HostMessageSinkMapLock) != 0) LoggerDie("Cannot acquire host message sink map lock");
}

void SinkMapUnlock() {
    if (pthread_mutex_unlock(&HostMessageSinkMapLock) != 0) LoggerDie("Cannot release host message sink map lock");
}

void SendQueueLock() { pthread_mutex_lock(&HostMessageSendQueueLock); }
void SendQueueUnlock() { pthread_mutex_unlock(&HostMessageSendQueueLock); }

void HostMessageSocketRemove() {
    if (HostMessageSocketName.address.sun_path[0] != '\0') unlink(HostMessageSocketName.address.sun_path);
}

// Both ends non-blocking: a full pipe already holds a wake-up, and so does a full wake-up socket or bus socket (the
// bus thread has datagrams to take, and goes through the send queue after them).
void HostMessageWakeup() {
    if (HostMessageWakeupBySocket.load()) {
        ssize_t sent;
        do {
            sent = send(HostMessageWakeupSocket, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent == -1 && errno == EINTR);
        if (sent == -1 && errno != EAGAIN && errno != ENOBUFS) LoggerDieErrno(errno, "Cannot wake host message thread");
        return;
    }
    const char byte = 0;
    ssize_t written;
    do {
        written = write(HostMessageWakeupPipe[1], &byte, 1);
    } while (written == -1 && errno == EINTR);
    if (written == -1 && errno != EAGAIN) LoggerDieErrno(errno, "Cannot write to wakeup pipe");
}

void HostMessageDrainWakeupPipe() {
    char bytes[32];
    for (;;) {
        const ssize_t n = read(HostMessageWakeupPipe[0], bytes, sizeof(bytes));
        if (n > 0) continue;
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno != EAGAIN) LoggerDieErrno(errno, "Cannot read from host message wakeup pipe");
        return;
    }
}

void SetNonBlocking(int fd, const char* getText, const char* setText) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) LoggerDieErrno(errno, "%s", getText);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) LoggerDieErrno(errno, "%s", setText);
}

// Half of the system's largest socket buffer.
int HostMessageBufferSize() {
    FILE* file = fopen(kMaximumBufferSizeFile, "re");
    int maximum = 0;
    const bool read = file != nullptr && fscanf(file, "%d", &maximum) == 1 && maximum > 0;
    const int error = file == nullptr ? errno : EINVAL;
    if (file != nullptr) fclose(file);
    if (!read) {
        LoggerPrintErrno(error, "Cannot get maximum socket buffer size");
        return kHostMessageFallbackBufferSize;
    }
    return maximum / 2;
}

QOR_MESG* CopyMessage(const void* bytes, size_t size, const char* fatalText) {
    auto* copy = static_cast<QOR_MESG*>(malloc(size));
    if (copy == nullptr) LoggerDie("%s", fatalText);
    memcpy(copy, bytes, size);
    return copy;
}

// Any thread may find a channel gone; the bus thread ends it (HostMessageEndGoneChannels).
void HostMessageChannelFoundGone(uint64_t id) {
    SinkMapLock();
    HostMessageGoneChannels->push_back(id);
    SinkMapUnlock();
    HostMessageChannelGone = true;
}

// The socket a route (kHostMessageBusTag or a channel's id) leaves through, or -1 when its channel has ended.
int RouteSocket(uint64_t route) {
    if (route == kHostMessageBusTag) return HostMessageSocket;
    SinkMapLock();
    auto channel = HostMessageChannels->find(route);
    const int socket = channel != HostMessageChannels->end() ? channel->second.socket : -1;
    SinkMapUnlock();
    return socket;
}

// through: the route used, for the wait for room when the datagram did not fit.
ssize_t SendDatagram(const void* bytes, size_t size, const HOST_MESSAGE_SINK_VAL& peer, int fd, uint64_t* through) {
    const int socket = RouteSocket(peer.channel);
    *through = peer.channel;
    if (socket == -1) {
        errno = ECONNREFUSED;
        return -1;
    }
    iovec part {const_cast<void*>(bytes), size};
    msghdr header {};
    if (peer.channel == 0) {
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
    if (sent == -1 && peer.channel != 0 && (errno == ECONNREFUSED || errno == ECONNRESET)) {
        const int error = errno;
        HostMessageChannelFoundGone(peer.channel);
        errno = error;
    }
    return sent;
}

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

// A reply goes out at once when nothing waits in the send queue and its socket has room; otherwise it waits in the
// queue behind what is there (only the bus thread replies, and it goes through the queue before it next waits), so
// that a subscriber that does not read can never hold the bus loop in place, and nothing overtakes a datagram that
// waits for room on another socket.
void HostMessageReply(const HOST_MESSAGE_SINK_VAL& peer, const void* bytes, size_t size, int fd,
                      const char* failureText) {
    SendQueueLock();
    uint64_t through = kHostMessageBusTag;
    const bool behind = !HostMessageSendQueue->empty();
    const bool sent = !behind && SendDatagram(bytes, size, peer, fd, &through) != -1;
    const int error = errno;
    if (!sent && (behind || WouldBlock(error))) {
        QOR_MESG* copy = CopyMessage(bytes, size, "Cannot allocate memory");
        HostMessageSendQueue->push_back({copy, true, peer, fd, failureText});
        SendQueueUnlock();
        return;
    }
    SendQueueUnlock();
    if (!sent) LoggerPrintErrno(error, failureText, PeerPath(peer).text);
    if (fd != -1) close(fd);
}

void SubscribeReply(const HOST_MESSAGE_SINK_VAL& sender, uint32_t status, int fd) {
    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    response.header = {{kEndpointGuest, 0}, {kEndpointSubscribe, 0}, sizeof(response) - sizeof(response.header), 0};
    response.code = kMessageResponse;
    response.status = status;
    HostMessageReply(sender, &response, sizeof(response), fd, "Cannot send subscribe response to peer %s");
}

void HostMessageAddChannel(uint64_t id, const HOST_MESSAGE_CHANNEL& channel) {
    epoll_event socketEvent {EPOLLIN, {.u64 = id}};
    epoll_event processEvent {EPOLLIN, {.u64 = id | kHostMessageProcessTag}};
    if (epoll_ctl(HostMessagePoll, EPOLL_CTL_ADD, channel.socket, &socketEvent) != 0 ||
        epoll_ctl(HostMessagePoll, EPOLL_CTL_ADD, channel.process, &processEvent) != 0) {
        LoggerDieErrno(errno, "Cannot watch host message channel");
    }
    SendQueueLock();
    SinkMapLock();
    (*HostMessageChannels)[id] = channel;
    SinkMapUnlock();
    SendQueueUnlock();
}

// The peer's private channel. Its datagrams go through the same user check as the bus socket's: the other end is
// a descriptor, and a descriptor can be handed to a process of another user.
void HostMessageGrantChannel(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid) {
    // A channel does not beget channels, and the bus socket needs an address to answer.
    if (sender.channel != 0 || sender.length <= offsetof(sockaddr_un, sun_path)) {
        LoggerPrint("Refusing host message channel for peer %s", PeerPath(sender).text);
        if (sender.channel != 0) SubscribeReply(sender, EINVAL, -1);
        return;
    }
    if (HostMessageChannels->size() >= kHostMessageChannelLimit) {
        LoggerPrint("Refusing host message channel for peer %s: too many channels", PeerPath(sender).text);
        SubscribeReply(sender, EMFILE, -1);
        return;
    }
    int pair[2] = {-1, -1};
    // Through syscall(): the C library declares pidfd_open without C linkage for C++.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process == -1 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int error = errno;
        LoggerPrintErrno(error, "Cannot create host message channel for peer %s", PeerPath(sender).text);
        if (process != -1) close(process);
        SubscribeReply(sender, static_cast<uint32_t>(error), -1);
        return;
    }
    const int bufferSize = HostMessageBufferBytes;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    const int on = 1;
    if (setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        LoggerDieErrno(errno, "Cannot request host message sender credentials");
    }
    SetNonBlocking(pair[0], "Cannot get channel flags", "Cannot set channel flags");
    const uint64_t id = HostMessageNextChannel++;
    HOST_MESSAGE_SINK_VAL route = sender;
    route.channel = id;
    HostMessageAddChannel(id, {pair[0], process, route});
    // Through the bus socket: the client waits for the answer there. The client's end is closed once sent.
    SubscribeReply(sender, 0, pair[1]);
}

// The channel's subscriptions go with it; a datagram queued for it is dropped when its turn comes.
void HostMessageCloseChannel(uint64_t id) {
    auto found = HostMessageChannels->find(id);
    if (found == HostMessageChannels->end()) return;
    const HOST_MESSAGE_CHANNEL channel = found->second;
    SendQueueLock();
    SinkMapLock();
    HostMessageChannels->erase(found);
    for (auto sink = HostMessageSinkMap->begin(); sink != HostMessageSinkMap->end();) {
        sink = sink->second.channel == id ? HostMessageSinkMap->erase(sink) : std::next(sink);
    }
    if (HostMessageBlockedRoute == id) HostMessageBlockedRoute.reset();
    close(channel.socket);
    SinkMapUnlock();
    SendQueueUnlock();
    close(channel.process);
}

void HostMessageSubscribe(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid, const QOR_MESG_HEADER& header,
                          const unsigned char* body) {
    if (header.length < 3 * sizeof(uint32_t)) {
        LoggerPrint("Received invalid subscribe request\n");
        return;
    }
    uint32_t code;
    memcpy(&code, body, sizeof(code));
    if (code == kMessageChannelRequest) {
        HostMessageGrantChannel(sender, pid);
        return;
    }
    // A client that is done with its channel: it ends as one found gone, once what came before has been handled.
    if (code == kMessageChannelEnd) {
        if (sender.channel != 0) HostMessageChannelFoundGone(sender.channel);
        return;
    }
    // Without an address or a channel the subscriber could be neither answered nor reached later.
    if (sender.channel == 0 && sender.length <= offsetof(sockaddr_un, sun_path)) {
        LoggerPrint("Received subscribe request from an unnamed socket\n");
        return;
    }
    HOST_MESSAGE_SINK_KEY key;
    memcpy(&key.type, body + 4, sizeof(key.type));
    memcpy(&key.id, body + 8, sizeof(key.id));
    SinkMapLock();
    (*HostMessageSinkMap)[key] = sender;
    SinkMapUnlock();
    SubscribeReply(sender, 0, -1);
}

void HostMessageVideoAttach(const HOST_MESSAGE_SINK_VAL& sender, const QOR_MESG_HEADER& header,
                            const unsigned char* body) {
    uint32_t code = 0;
    if (header.length == sizeof(code)) memcpy(&code, body, sizeof(code));
    if (code != kMessageRequest) {
        LoggerPrint("Received invalid video attach request\n");
        return;
    }
    VRX_VIDEO_MESG_ATTACH_RESPONSE response {};
    response.header = {{kEndpointGuest, 0}, {kEndpointVideo, 0}, sizeof(response) - sizeof(response.header), 0};
    response.code = kMessageResponse;
    int fd = -1;
    if (DESCRIPTOR* frameBuffer = FrameBufferGetDescriptor()) fd = DescriptorOpenNative(frameBuffer);
    response.status = fd != -1 ? 0 : -1;
    HostMessageReply(sender, &response, sizeof(response), fd, "Cannot send video attach response to peer %s");
}

unsigned char* HostMessageAllocateReceiveBuffer() {
    pthread_mutex_lock(&HostMessageSpareBlockLock);
    unsigned char* block = nullptr;
    if (!HostMessageSpareBlocks->empty()) {
        block = HostMessageSpareBlocks->back();
        HostMessageSpareBlocks->pop_back();
    }
    pthread_mutex_unlock(&HostMessageSpareBlockLock);
    if (block == nullptr) block = static_cast<unsigned char*>(malloc(kHostMessageReceiveBufferSize));
    if (block == nullptr) LoggerDie("Cannot allocate memory for host message");
    return block;
}

// message is the block a datagram was received into; one handed to the receiver is replaced by a fresh one.
void HostMessageDispatch(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, pid_t pid,
                         unsigned char** block) {
    const unsigned char* message = *block;
    QOR_MESG_HEADER header;
    memcpy(&header, message, sizeof(header));
    const unsigned char* body = message + sizeof(header);
    const uint32_t type = header.target.type;
    switch (type) {
        case kEndpointHost:
            LoggerPrint("%s: Cannot dispatch message for target %c%c%c%c:%d", "HostMessageDispatch", TypeChar(type, 0),
                        TypeChar(type, 1), TypeChar(type, 2), TypeChar(type, 3), header.target.id);
            return;
        case kEndpointVideo:
            HostMessageVideoAttach(sender, header, body);
            return;
        case kEndpointSubscribe:
            HostMessageSubscribe(sender, pid, header, body);
            return;
        default:
            break;
    }
    if (receiver == nullptr) {
        LoggerPrint("%s: dropping message for %c%c%c%c:%d, guest is not ready", "HostMessageDispatch",
                    TypeChar(type, 0), TypeChar(type, 1), TypeChar(type, 2), TypeChar(type, 3), header.target.id);
        return;
    }
    // The receiver owns what it gets and gives it back through HostMessageRelease: a large message is the block it
    // arrived in (a fresh block takes its place, and blocks of one size come back to the allocator to be used
    // again), a small one a copy of its own (cheaper than a fresh block's first touch).
    const size_t size = sizeof(header) + header.length;
    QOR_MESG* copy = nullptr;
    if (size >= kHostMessageHandOverSize) {
        copy = reinterpret_cast<QOR_MESG*>(*block);
        *block = HostMessageAllocateReceiveBuffer();
    } else {
        copy = CopyMessage(message, size, "Cannot allocate memory for host message");
    }
    InterruptDeliveryLockAcquire();
    receiver(copy);
    InterruptDeliveryLockRelease();
}

// The sender's user as the kernel vouches for it; false when the datagram carries no credentials.
bool SenderCredentials(msghdr* header, ucred* credentials) {
    for (cmsghdr* part = CMSG_FIRSTHDR(header); part != nullptr; part = CMSG_NXTHDR(header, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
            part->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            memcpy(credentials, CMSG_DATA(part), sizeof(ucred));
            return true;
        }
    }
    return false;
}

// An empty datagram that this process sent (the kernel vouches for the pid): a wake-up, no message.
bool IsWakeup(const ucred& credentials, size_t size) { return size == 0 && credentials.pid == getpid(); }

void HostMessageHandleDatagram(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, msghdr* header,
                               size_t size, unsigned char** block) {
    // The kernel counts a path's terminating NUL; a path that fills the whole field has none and comes back cut.
    if (sender.length > sizeof(sender.address)) {
        LoggerPrint("Not enough room to nul terminate peer path");
        return;
    }

    ucred credentials {};
    if (!SenderCredentials(header, &credentials)) {
        LoggerPrint("Dropping host message from %s without sender credentials", PeerPath(sender).text);
        return;
    }
    // Wake-ups come to the bus socket only.
    if (sender.channel == 0 && IsWakeup(credentials, size)) return;
    // The service never changes its user: asked once, not for every message.
    static const uid_t ownUser = geteuid();
    if (credentials.uid != ownUser) {
        LoggerPrint("Dropping host message from %s sent by user %u", PeerPath(sender).text,
                    static_cast<unsigned>(credentials.uid));
        return;
    }
    if (size < sizeof(QOR_MESG_HEADER)) {
        LoggerPrint("Truncated host message header received from %s\n", PeerPath(sender).text);
        return;
    }
    QOR_MESG_HEADER messageHeader;
    memcpy(&messageHeader, *block, sizeof(messageHeader));
    const size_t bodySize = size - sizeof(QOR_MESG_HEADER);
    if (messageHeader.length > bodySize) {
        LoggerPrint("Truncated host message body received from %s\n", PeerPath(sender).text);
        return;
    }
    if (messageHeader.length < bodySize) {
        LoggerPrint("Trailing junk after host message body received from %s\n", PeerPath(sender).text);
    }
    HostMessageDispatch(receiver, sender, credentials.pid, block);
}

// Every datagram waiting on the bus socket (channel null) or a channel, a batch per call: a batch that comes back
// short has emptied the socket. wait: the first call sleeps until a datagram comes (the bus thread's rest while
// nothing waits to be sent and no channel is open).
void HostMessageReceive(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_CHANNEL* channel, bool wait) {
    const int socket = channel != nullptr ? channel->socket : HostMessageSocket;
    for (;;) {
        HOST_MESSAGE_SINK_VAL senders[kHostMessageReceiveBatch];
        iovec parts[kHostMessageReceiveBatch];
        mmsghdr headers[kHostMessageReceiveBatch];
        // Room for the credentials only: descriptors a peer attaches do not fit, so the kernel never installs them.
        alignas(cmsghdr) char controls[kHostMessageReceiveBatch][CMSG_SPACE(sizeof(ucred))];
        for (size_t i = 0; i < kHostMessageReceiveBatch; ++i) {
            senders[i] = {};
            parts[i] = {HostMessageReceiveBuffer[i], kHostMessageReceiveBufferSize};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            // A channel's peer is known.
            if (channel == nullptr) {
                headers[i].msg_hdr.msg_name = &senders[i].address;
                headers[i].msg_hdr.msg_namelen = sizeof(senders[i].address);
            }
            headers[i].msg_hdr.msg_control = controls[i];
            headers[i].msg_hdr.msg_controllen = sizeof(controls[i]);
        }
        const int received = recvmmsg(socket, headers, kHostMessageReceiveBatch,
                                      (wait ? MSG_WAITFORONE : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC, nullptr);
        if (received == -1) {
            // A signal ends a sleep: the loop looks at its queue again.
            if (errno == EINTR) {
                if (wait) return;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // A channel's own failure ends that channel, never the service.
            if (channel != nullptr) {
                LoggerPrintErrno(errno, "Cannot receive host message from %s", PeerPath(channel->peer).text);
                return;
            }
            LoggerDieErrno(errno, "Cannot receive host message");
        }
        if (wait) {
            // The service may have begun to terminate while the thread slept: nothing more reaches the guest then.
            DebugFreezeIfTerminating();
            wait = false;
        }
        for (int i = 0; i < received; ++i) {
            if (channel != nullptr) {
                senders[i] = channel->peer;
            } else {
                senders[i].length = headers[i].msg_hdr.msg_namelen;
            }
            HostMessageHandleDatagram(receiver, senders[i], &headers[i].msg_hdr, headers[i].msg_len,
                                      &HostMessageReceiveBuffer[i]);
        }
        if (static_cast<size_t>(received) < kHostMessageReceiveBatch) return;
    }
}

// Sends one queued datagram; false when the socket of the route it leaves through (*through) is full and it has to
// wait.
bool HostMessageSendOne(const HOST_MESSAGE_OUTGOING& outgoing, uint64_t* through) {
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
    HOST_MESSAGE_SINK_VAL peer {};
    bool found = false;
    SinkMapLock();
    for (int32_t id : {-1, target.id}) {
        auto sink = HostMessageSinkMap->find({type, id});
        if (sink != HostMessageSinkMap->end()) {
            peer = sink->second;
            found = true;
            break;
        }
    }
    SinkMapUnlock();
    if (!found) {
        LoggerPrint("%s: no subscriber for %c%c%c%c:%d", "HostMessageSendOne", TypeChar(type, 0), TypeChar(type, 1),
                    TypeChar(type, 2), TypeChar(type, 3), target.id);
        ReleaseOutgoing(outgoing);
        return true;
    }
    if (SendDatagram(outgoing.message, size, peer, -1, through) == -1) {
        if (WouldBlock(errno)) return false;
        const int error = errno;
        if (IsOwnSendFailure(error)) LoggerDieErrno(error, "Cannot send message to peer %s", PeerPath(peer).text);
        // A subscriber that is gone (its socket closed, or its file removed when it exited) is dropped quietly;
        // one whose socket became something else is worth a line.
        if (error != ECONNREFUSED && error != ECONNRESET && error != ENOENT && error != EPIPE) {
            LoggerPrintErrno(error, "Dropping message for peer %s", PeerPath(peer).text);
        }
    }
    ReleaseOutgoing(outgoing);
    return true;
}

// Room is asked for on the socket that refused a datagram, and only until epoll reports it.
void HostMessageWatchRoom(int socket, uint64_t tag, bool room) {
    const uint32_t events = room ? EPOLLIN | EPOLLOUT : EPOLLIN;
    epoll_event event {events, {.u64 = tag}};
    if (epoll_ctl(HostMessagePoll, EPOLL_CTL_MOD, socket, &event) != 0) {
        LoggerDieErrno(errno, "Cannot watch host message socket");
    }
}

void HostMessageWaitForRoom(uint64_t route) {
    HostMessageBlockedRoute = route;
    HostMessageWatchRoom(RouteSocket(route), route, true);
}

// An event on a route's socket: the wait for room ends when epoll reports it.
void HostMessageRoomEvent(uint64_t route, int socket, uint32_t events) {
    if ((events & EPOLLOUT) == 0 || HostMessageBlockedRoute != route) return;
    HostMessageBlockedRoute.reset();
    HostMessageWatchRoom(socket, route, false);
}

// From the head of the queue until it is empty or the socket is full; a datagram that has to wait keeps its place
// at the head, so datagrams leave in the order they were queued.
void HostMessageSendQueued() {
    for (;;) {
        SendQueueLock();
        if (HostMessageSendQueue->empty()) {
            SendQueueUnlock();
            return;
        }
        // The datagram keeps its place at the head while it is being sent: a guest thread that finds the queue
        // empty sends at once, and must not overtake it.
        const HOST_MESSAGE_OUTGOING outgoing = HostMessageSendQueue->front();
        SendQueueUnlock();
        uint64_t through = kHostMessageBusTag;
        if (!HostMessageSendOne(outgoing, &through)) {
            HostMessageWaitForRoom(through);
            return;
        }
        SendQueueLock();
        HostMessageSendQueue->pop_front();
        SendQueueUnlock();
    }
}

// Datagrams waiting on a channel, then the channel's end when its process has gone (what it sent before it went is
// still delivered).
void HostMessageChannelEvent(HOST_MESSAGE_RECEIVER receiver, uint64_t tag, uint32_t events) {
    const uint64_t id = tag & ~kHostMessageProcessTag;
    auto found = HostMessageChannels->find(id);
    if (found == HostMessageChannels->end()) return;
    const HOST_MESSAGE_CHANNEL channel = found->second;
    HostMessageRoomEvent(id, channel.socket, events);
    const bool gone = (tag & kHostMessageProcessTag) != 0;
    if (gone || (events & (EPOLLIN | EPOLLERR)) != 0) HostMessageReceive(receiver, &channel, false);
    if (gone) HostMessageCloseChannel(id);
}

// Channels found gone since the last look end here, on the bus thread.
void HostMessageEndGoneChannels() {
    if (!HostMessageChannelGone.exchange(false)) return;
    SinkMapLock();
    std::vector<uint64_t> gone;
    gone.swap(*HostMessageGoneChannels);
    SinkMapUnlock();
    for (uint64_t id : gone) HostMessageCloseChannel(id);
}

// The bus loop: on the bootstrap thread without a receiver until the hand-off, then on the guest's kernel thread.
void HostMessageLoop(HOST_MESSAGE_RECEIVER receiver) {
    LoggerPrint("Starting host message thread\n");
    HostMessageOnBusThread = true;
    for (;;) {
        // Whatever waits goes out before the loop rests, also what was queued while the loop changed threads.
        // Room is waited for only once a socket has refused a datagram: the kernel reports room only when the
        // send buffer has drained to a quarter, and a send may well succeed long before that.
        if (!HostMessageBlockedRoute) HostMessageSendQueued();
        HostMessageEndGoneChannels();
        // The guest's bus thread with nothing to send and no channel to watch rests in the receive itself.
        if (receiver != nullptr && !HostMessageBlockedRoute && HostMessageChannels->empty()) {
            HostMessageReceive(receiver, nullptr, true);
            continue;
        }
        epoll_event events[16];
        const int ready = epoll_wait(HostMessagePoll, events, 16, -1);
        if (ready == -1) {
            if (errno == EINTR) continue;
            LoggerDieErrno(errno, "Cannot poll for host messages");
        }
        DebugFreezeIfTerminating();
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[i].data.u64;
            const uint32_t what = events[i].events;
            if (tag == kHostMessagePipeTag) {
                HostMessageDrainWakeupPipe();
                if (HostMessageThreadDoHandoff.exchange(false)) {
                    LoggerPrint("Stopping host message thread\n");
                    return;
                }
            } else if (tag == kHostMessageBusTag) {
                HostMessageRoomEvent(kHostMessageBusTag, HostMessageSocket, what);
                if ((what & (EPOLLIN | EPOLLERR)) != 0) HostMessageReceive(receiver, nullptr, false);
            } else {
                HostMessageChannelEvent(receiver, tag, what);
            }
        }
    }
}

void* HostMessageBootstrapLoop(void*) {
    CrashSupport::InstallAltStack();
    HostMessageLoop(nullptr);
    return nullptr;
}

void HostMessageGuestLoop(void* receiver) { HostMessageLoop(reinterpret_cast<HOST_MESSAGE_RECEIVER>(receiver)); }

}  // namespace

void HostMessageInit() {
    if (atexit(HostMessageSocketRemove) != 0) LoggerDie("Cannot register atexit routine");

    if (pipe2(HostMessageWakeupPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create wakeup pipe");
    SetNonBlocking(HostMessageWakeupPipe[0], "Cannot get pipe flags", "Cannot set pipe flags");
    SetNonBlocking(HostMessageWakeupPipe[1], "Cannot get pipe flags", "Cannot set pipe flags");

    HostMessageSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (HostMessageSocket == -1) LoggerDieErrno(errno, "Cannot create host message socket");
    const int bufferSize = HostMessageBufferSize();
    HostMessageBufferBytes = bufferSize;
    LoggerPrint("Using host message buffer size of %d bytes", bufferSize);
    if (setsockopt(HostMessageSocket, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        LoggerDieErrno(errno, "Cannot set socket send buffer size");
    }
    if (setsockopt(HostMessageSocket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize)) != 0) {
        LoggerDieErrno(errno, "Cannot set socket receive buffer size");
    }
    // Every datagram then carries its sender's user, as the kernel knows it.
    const int on = 1;
    if (setsockopt(HostMessageSocket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        LoggerDieErrno(errno, "Cannot request host message sender credentials");
    }

    const std::string path = Qor::InstanceSocketPath();
    sockaddr_un address {};
    if (!Rendezvous::FillSocketAddress(&address, path)) LoggerDieErrno(ENAMETOOLONG, "Cannot bind host message socket");
    // A bus left by an earlier run goes; what another user put there first stays, and nothing here is followed.
    if (const int stale = Rendezvous::ClearSocketPath(path); stale != 0) {
        LoggerDieErrno(stale, "Cannot bind host message socket %s", path.c_str());
    }
    // Created 0600 from the start: no other user may ever reach the bus.
    const mode_t previousMask = umask(0177);
    const int bound = bind(HostMessageSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bindError = errno;
    umask(previousMask);
    if (bound != 0) LoggerDieErrno(bindError, "Cannot bind host message socket");
    HostMessageSocketName = {address, sizeof(address)};

    HostMessageWakeupSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (HostMessageWakeupSocket == -1 ||
        connect(HostMessageWakeupSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        LoggerDieErrno(errno, "Cannot create host message wakeup socket");
    }

    HostMessagePoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event busEvent {EPOLLIN, {.u64 = kHostMessageBusTag}};
    epoll_event pipeEvent {EPOLLIN, {.u64 = kHostMessagePipeTag}};
    if (HostMessagePoll == -1 || epoll_ctl(HostMessagePoll, EPOLL_CTL_ADD, HostMessageSocket, &busEvent) != 0 ||
        epoll_ctl(HostMessagePoll, EPOLL_CTL_ADD, HostMessageWakeupPipe[0], &pipeEvent) != 0) {
        LoggerDieErrno(errno, "Cannot create host message poll set");
    }

    for (unsigned char*& block : HostMessageReceiveBuffer) block = HostMessageAllocateReceiveBuffer();
    HostMessageSpareBlocks->reserve(kHostMessageSpareBlockLimit);
    const int error = pthread_create(&HostMessageBootstrapThread, nullptr, HostMessageBootstrapLoop, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot create host message bootstrap thread");
}

void HostMessageStartReceiver(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize, int* stateWord) {
    if (HostMessageReceiver != nullptr) LoggerDie("Host message receiver is already installed");
    LoggerPrint("Performing host message thread handoff");
    HostMessageThreadDoHandoff = true;
    HostMessageWakeup();
    const int error = pthread_join(HostMessageBootstrapThread, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot join host message bootstrap thread");
    // A wake-up left in the pipe from now on is drained by the next poll, and the new loop goes through the queue
    // before it first rests anyway.
    HostMessageWakeupBySocket = true;
    HostMessageReceiver = receiver;
    KERNEL_THREAD* thread = KernelThreadCreate(stackBase, stackSize, HostMessageGuestLoop,
                                               reinterpret_cast<void*>(receiver), stateWord, 1);
    KernelThreadStart(thread);
}

// A message goes out from the sending thread itself while nothing waits in the queue; once something does,
// everything queues behind it, so messages still leave in the order they were sent. Only a message that has to wait
// is copied, and only then is the bus thread woken.
void HostMessageSend(QOR_MESG* message) {
    SendQueueLock();
    uint64_t through = kHostMessageBusTag;
    if (HostMessageSendQueue->empty() && HostMessageSendOne({message, false, {}, -1, nullptr, false}, &through)) {
        SendQueueUnlock();
        // A channel that this send found gone is the bus thread's to end.
        if (HostMessageChannelGone && !HostMessageOnBusThread) HostMessageWakeup();
        return;
    }
    const bool first = HostMessageSendQueue->empty();
    HostMessageSendQueue->push_back(
        {CopyMessage(message, MessageSize(message), "Cannot allocate memory"), false, {}, -1, nullptr});
    SendQueueUnlock();
    if (first && !HostMessageOnBusThread) HostMessageWakeup();
}

// A block is told from a small message's copy by its allocation, which only a block makes this large.
void HostMessageRelease(QOR_MESG* message) {
    if (message != nullptr && malloc_usable_size(message) >= kHostMessageReceiveBufferSize) {
        pthread_mutex_lock(&HostMessageSpareBlockLock);
        const bool kept = HostMessageSpareBlocks->size() < kHostMessageSpareBlockLimit;
        if (kept) HostMessageSpareBlocks->push_back(reinterpret_cast<unsigned char*>(message));
        pthread_mutex_unlock(&HostMessageSpareBlockLock);
        if (kept) return;
    }
    free(message);
}
