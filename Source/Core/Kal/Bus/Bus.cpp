#include "Core/Kal/Bus/Bus.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Core/Kal/Debug.h"
#include "Core/Kal/Descriptor.h"
#include "Core/Kal/FrameBuffer.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/CrashSupport.h"
#include "Platform/Rendezvous.h"

namespace {

constexpr int kFallbackBufferSize = 0x20000;
constexpr char kMaximumBufferSizeFile[] = "/proc/sys/net/core/wmem_max";
// What an epoll event is about: the bus socket (its route id), the wake-up pipe, or a channel (BusChannels).
constexpr uint64_t kBusTag = kBusSocketRoute;
constexpr uint64_t kPipeTag = 1;
static_assert(kBusTag < BusChannels::kFirstChannel && kPipeTag < BusChannels::kFirstChannel);

// Half of the system's largest socket buffer.
int BufferSize() {
    FILE* file = fopen(kMaximumBufferSizeFile, "re");
    int maximum = 0;
    const bool read = file != nullptr && fscanf(file, "%d", &maximum) == 1 && maximum > 0;
    const int error = file == nullptr ? errno : EINVAL;
    if (file != nullptr) fclose(file);
    if (!read) {
        LoggerPrintErrno(error, "Cannot get maximum socket buffer size");
        return kFallbackBufferSize;
    }
    return maximum / 2;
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

}  // namespace

thread_local bool Bus::onBusThread_ = false;

void Bus::Start() {
    if (pipe2(wakeupPipe_, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create wakeup pipe");
    BusSetNonBlocking(wakeupPipe_[0], "Cannot get pipe flags", "Cannot set pipe flags");
    BusSetNonBlocking(wakeupPipe_[1], "Cannot get pipe flags", "Cannot set pipe flags");

    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ == -1) LoggerDieErrno(errno, "Cannot create host message socket");
    bufferBytes_ = BufferSize();
    LoggerPrint("Using host message buffer size of %d bytes", bufferBytes_);
    if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &bufferBytes_, sizeof(bufferBytes_)) != 0) {
        LoggerDieErrno(errno, "Cannot set socket send buffer size");
    }
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes_, sizeof(bufferBytes_)) != 0) {
        LoggerDieErrno(errno, "Cannot set socket receive buffer size");
    }
    // Every datagram then carries its sender's user, as the kernel knows it.
    const int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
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
    const int bound = bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bindError = errno;
    umask(previousMask);
    if (bound != 0) LoggerDieErrno(bindError, "Cannot bind host message socket");
    socketName_ = {address, sizeof(address)};

    wakeupSocket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (wakeupSocket_ == -1 ||
        connect(wakeupSocket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        LoggerDieErrno(errno, "Cannot create host message wakeup socket");
    }

    poll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event busEvent {EPOLLIN, {.u64 = kBusTag}};
    epoll_event pipeEvent {EPOLLIN, {.u64 = kPipeTag}};
    if (poll_ == -1 || epoll_ctl(poll_, EPOLL_CTL_ADD, socket_, &busEvent) != 0 ||
        epoll_ctl(poll_, EPOLL_CTL_ADD, wakeupPipe_[0], &pipeEvent) != 0) {
        LoggerDieErrno(errno, "Cannot create host message poll set");
    }
    queue_.UseBusSocket(socket_);
    channels_.Use(poll_, bufferBytes_);

    for (unsigned char*& block : receiveBlocks_) block = blocks_.Take();
    blocks_.Reserve();
    const int error = pthread_create(&bootstrapThread_, nullptr, BootstrapLoop, this);
    if (error != 0) LoggerDieErrno(error, "Cannot create host message bootstrap thread");
}

void Bus::RemoveSocketPath() {
    if (socketName_.address.sun_path[0] != '\0') unlink(socketName_.address.sun_path);
}

void Bus::StartReceiver(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize, int* stateWord) {
    if (receiver_ != nullptr) LoggerDie("Host message receiver is already installed");
    LoggerPrint("Performing host message thread handoff");
    handoff_ = true;
    Wakeup();
    const int error = pthread_join(bootstrapThread_, nullptr);
    if (error != 0) LoggerDieErrno(error, "Cannot join host message bootstrap thread");
    // A wake-up left in the pipe from now on is drained by the next poll, and the new loop goes through the queue
    // before it first rests anyway.
    wakeupBySocket_ = true;
    receiver_ = receiver;
    KERNEL_THREAD* thread = KernelThreadCreate(stackBase, stackSize, GuestLoop, this, stateWord, 1);
    KernelThreadStart(thread);
}

void Bus::Send(QOR_MESG* message) {
    if (queue_.Send(message) && !onBusThread_) Wakeup();
}

// Both ends non-blocking: a full pipe already holds a wake-up, and so does a full wake-up socket or bus socket (the
// bus thread has datagrams to take, and goes through the send queue after them).
void Bus::Wakeup() {
    if (wakeupBySocket_.load()) {
        ssize_t sent;
        do {
            sent = send(wakeupSocket_, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent == -1 && errno == EINTR);
        if (sent == -1 && errno != EAGAIN && errno != ENOBUFS) LoggerDieErrno(errno, "Cannot wake host message thread");
        return;
    }
    const char byte = 0;
    ssize_t written;
    do {
        written = write(wakeupPipe_[1], &byte, 1);
    } while (written == -1 && errno == EINTR);
    if (written == -1 && errno != EAGAIN) LoggerDieErrno(errno, "Cannot write to wakeup pipe");
}

void Bus::DrainWakeupPipe() {
    char bytes[32];
    for (;;) {
        const ssize_t n = read(wakeupPipe_[0], bytes, sizeof(bytes));
        if (n > 0) continue;
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno != EAGAIN) LoggerDieErrno(errno, "Cannot read from host message wakeup pipe");
        return;
    }
}

void Bus::Subscribe(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid, const QOR_MESG_HEADER& header,
                    const unsigned char* body) {
    if (header.length < 3 * sizeof(uint32_t)) {
        LoggerPrint("Received invalid subscribe request\n");
        return;
    }
    uint32_t code;
    memcpy(&code, body, sizeof(code));
    if (code == kMessageChannelRequest) {
        channels_.Grant(sender, pid);
        return;
    }
    // A client that is done with its channel: it ends as one found gone, once what came before has been handled.
    if (code == kMessageChannelEnd) {
        if (sender.channel != kBusSocketRoute) routes_.ChannelGone(sender.channel);
        return;
    }
    // Without an address or a channel the subscriber could be neither answered nor reached later.
    if (sender.channel == kBusSocketRoute && sender.length <= offsetof(sockaddr_un, sun_path)) {
        LoggerPrint("Received subscribe request from an unnamed socket\n");
        return;
    }
    HOST_MESSAGE_SINK_KEY key;
    memcpy(&key.type, body + 4, sizeof(key.type));
    memcpy(&key.id, body + 8, sizeof(key.id));
    routes_.Subscribe(key, sender);
    BusSubscribeReply(queue_, sender, 0, -1);
}

void Bus::VideoAttach(const HOST_MESSAGE_SINK_VAL& sender, const QOR_MESG_HEADER& header, const unsigned char* body) {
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
    queue_.Reply(sender, &response, sizeof(response), fd, "Cannot send video attach response to peer %s");
}

// block is the one a datagram was received into; one handed to the receiver is replaced by a fresh one.
void Bus::Dispatch(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, pid_t pid,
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
            VideoAttach(sender, header, body);
            return;
        case kEndpointSubscribe:
            Subscribe(sender, pid, header, body);
            return;
        default:
            break;
    }
    if (receiver == nullptr) {
        LoggerPrint("%s: dropping message for %c%c%c%c:%d, guest is not ready", "HostMessageDispatch",
                    TypeChar(type, 0), TypeChar(type, 1), TypeChar(type, 2), TypeChar(type, 3), header.target.id);
        return;
    }
    QOR_MESG* owned = blocks_.ForReceiver(block, sizeof(header) + header.length);
    InterruptDeliveryLockAcquire();
    receiver(owned);
    InterruptDeliveryLockRelease();
}

void Bus::HandleDatagram(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_SINK_VAL& sender, msghdr* header,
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
    if (sender.channel == kBusSocketRoute && IsWakeup(credentials, size)) return;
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
    Dispatch(receiver, sender, credentials.pid, block);
}

// Every datagram waiting on the bus socket (channel null) or a channel, a batch per call: a batch that comes back
// short has emptied the socket. wait: the first call sleeps until a datagram comes (the bus thread's rest while
// nothing waits to be sent and no channel is open).
void Bus::Receive(HOST_MESSAGE_RECEIVER receiver, const HOST_MESSAGE_CHANNEL* channel, bool wait) {
    const int socket = channel != nullptr ? channel->socket : socket_;
    for (;;) {
        HOST_MESSAGE_SINK_VAL senders[kReceiveBatch];
        iovec parts[kReceiveBatch];
        mmsghdr headers[kReceiveBatch];
        // Room for the credentials only: descriptors a peer attaches do not fit, so the kernel never installs them.
        alignas(cmsghdr) char controls[kReceiveBatch][CMSG_SPACE(sizeof(ucred))];
        for (size_t i = 0; i < kReceiveBatch; ++i) {
            senders[i] = {};
            parts[i] = {receiveBlocks_[i], BusBlocks::kBlockSize};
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
        const int received = recvmmsg(socket, headers, kReceiveBatch,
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
            HandleDatagram(receiver, senders[i], &headers[i].msg_hdr, headers[i].msg_len, &receiveBlocks_[i]);
        }
        if (static_cast<size_t>(received) < kReceiveBatch) return;
    }
}

// Room is asked for on the socket that refused a datagram, and only until epoll reports it.
void Bus::WatchRoom(int socket, uint64_t tag, bool room) {
    const uint32_t events = room ? EPOLLIN | EPOLLOUT : EPOLLIN;
    epoll_event event {events, {.u64 = tag}};
    if (epoll_ctl(poll_, EPOLL_CTL_MOD, socket, &event) != 0) LoggerDieErrno(errno, "Cannot watch host message socket");
}

void Bus::SendQueued() {
    const std::optional<uint64_t> blocked = queue_.SendQueued();
    if (!blocked) return;
    blockedRoute_ = blocked;
    if (*blocked == kBusSocketRoute) {
        WatchRoom(socket_, kBusTag, true);
    } else if (const HOST_MESSAGE_CHANNEL* channel = channels_.Find(*blocked)) {
        WatchRoom(channel->socket, *blocked, true);
    } else {
        blockedRoute_.reset();
    }
}

// An event on a route's socket: the wait for room ends when epoll reports it.
void Bus::RoomEvent(uint64_t route, int socket, uint32_t events) {
    if ((events & EPOLLOUT) == 0 || blockedRoute_ != route) return;
    blockedRoute_.reset();
    WatchRoom(socket, route, false);
}

void Bus::CloseChannel(uint64_t id) {
    channels_.Close(id);
    if (blockedRoute_ == id) blockedRoute_.reset();
}

// Datagrams waiting on a channel, then the channel's end when its process has gone (what it sent before it went is
// still delivered).
void Bus::ChannelEvent(HOST_MESSAGE_RECEIVER receiver, uint64_t tag, uint32_t events) {
    const uint64_t id = tag & ~BusChannels::kProcessTag;
    const HOST_MESSAGE_CHANNEL* found = channels_.Find(id);
    if (found == nullptr) return;
    const HOST_MESSAGE_CHANNEL channel = *found;
    RoomEvent(id, channel.socket, events);
    const bool gone = (tag & BusChannels::kProcessTag) != 0;
    if (gone || (events & (EPOLLIN | EPOLLERR)) != 0) Receive(receiver, &channel, false);
    if (gone) CloseChannel(id);
}

// Channels found gone since the last look end here, on the bus thread.
void Bus::EndGoneChannels() {
    if (!routes_.AnyChannelGone()) return;
    for (uint64_t id : routes_.TakeGoneChannels()) CloseChannel(id);
}

// On the bootstrap thread without a receiver until the hand-off, then on the guest's kernel thread.
void Bus::Loop(HOST_MESSAGE_RECEIVER receiver) {
    LoggerPrint("Starting host message thread\n");
    onBusThread_ = true;
    for (;;) {
        // Whatever waits goes out before the loop rests, also what was queued while the loop changed threads.
        // Room is waited for only once a socket has refused a datagram: the kernel reports room only when the
        // send buffer has drained to a quarter, and a send may well succeed long before that.
        if (!blockedRoute_) SendQueued();
        EndGoneChannels();
        // The guest's bus thread with nothing to send and no channel to watch rests in the receive itself.
        if (receiver != nullptr && !blockedRoute_ && channels_.empty()) {
            Receive(receiver, nullptr, true);
            continue;
        }
        epoll_event events[16];
        const int ready = epoll_wait(poll_, events, 16, -1);
        if (ready == -1) {
            if (errno == EINTR) continue;
            LoggerDieErrno(errno, "Cannot poll for host messages");
        }
        DebugFreezeIfTerminating();
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[i].data.u64;
            const uint32_t what = events[i].events;
            if (tag == kPipeTag) {
                DrainWakeupPipe();
                if (handoff_.exchange(false)) {
                    LoggerPrint("Stopping host message thread\n");
                    return;
                }
            } else if (tag == kBusTag) {
                RoomEvent(kBusTag, socket_, what);
                if ((what & (EPOLLIN | EPOLLERR)) != 0) Receive(receiver, nullptr, false);
            } else {
                ChannelEvent(receiver, tag, what);
            }
        }
    }
}

void* Bus::BootstrapLoop(void* bus) {
    CrashSupport::InstallAltStack();
    static_cast<Bus*>(bus)->Loop(nullptr);
    return nullptr;
}

void Bus::GuestLoop(void* bus) {
    auto* self = static_cast<Bus*>(bus);
    self->Loop(self->receiver_);
}
