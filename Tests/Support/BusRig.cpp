/*
 * Plays the bus for one helper over a single datagram socket. Subscriptions fill a table of
 * addresses, which the sending methods look up through route, so a helper can be sent to only
 * after it has subscribed. Incoming datagrams pass through serviceOne, which answers subscriptions
 * itself and queues the rest in pending_ for receive. Subscriptions are thus answered only while
 * startHelper, receive or serveWhile runs. After connectTo the same socket blocks and is tied to
 * one peer, which changes how receive waits and how addresses are given.
 */
#include "Tests/Support/BusRig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"

namespace TestSupport {

namespace {

// Never negative, because poll takes a negative timeout as no limit at all. Parts of a millisecond
// are dropped, so 0.9 ms left gives 0.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A message from {'gust', 0} to (type, id): the header, then the body.
std::string GuestMessage(uint32_t type, int32_t id, const std::string& body) {
    // The length field counts the body alone: a body of 4 bytes gives 4, whatever the header's
    // size.
    const QOR_MESG_HEADER header {{kEndpointGuest, 0}, {type, id}, static_cast<uint32_t>(body.size()), 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
}

}  // namespace

BusRig::BusRig() {
    if (Rendezvous::MakePrivateDirectory(Qor::InstancePrivateDir()) != 0) {
        throw std::runtime_error("cannot create the private directory");
    }
    path_ = Qor::InstanceSocketPath();
    // A socket file left by an earlier run would make bind fail, even with nobody behind it.
    unlink(path_.c_str());
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    // Asks for 1 MiB each way to hold bursts; the kernel may grant less.
    const int size = 1 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind the bus socket");
    }
    chmod(path_.c_str(), 0600);
}

// The helper goes first, so that it does not outlive the bus it talks to.
BusRig::~BusRig() {
    Dispose(helper_);
    close(socket_);
    unlink(path_.c_str());
}

bool BusRig::startHelper(const std::string& programPath, const SpawnOptions& options) {
    SpawnOptions spawn = options;
    spawn.captureStdout = true;
    helper_ = Spawn({programPath}, spawn);
    std::string ready;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    // Both descriptors are watched because a helper may wait for the answer to its subscription
    // before it reports ready. The three ready bytes may come in pieces; the time limit, a poll
    // error or end of output leaves fewer than three, and the helper is disposed of below.
    while (ready.size() < 3) {
        pollfd entries[2] = {{helper_.stdoutFd, POLLIN, 0}, {socket_, POLLIN, 0}};
        if (poll(entries, 2, Remaining(deadline)) <= 0) break;
        // Subscriptions are answered; anything else a starting helper sends is dropped.
        if (entries[1].revents != 0) {
            serviceOne();
            pending_.clear();
        }
        if (entries[0].revents != 0) {
            char buffer[16];
            const ssize_t n = read(helper_.stdoutFd, buffer, sizeof(buffer));
            if (n <= 0) break;
            ready.append(buffer, static_cast<size_t>(n));
        }
    }
    // The explicit length keeps the NUL in the comparison; without it the string would end after
    // "OK". Bytes after the third are not looked at.
    if (ready.size() >= 3 && ready.compare(0, 3, std::string("OK\0", 3)) == 0) return true;
    Dispose(helper_);
    return false;
}

std::optional<int> BusRig::stopHelper(std::chrono::milliseconds timeout) {
    // Without this check, kill with a pid of 0 or -1 would signal the test's own process group or
    // every process it may reach.
    if (helper_.pid <= 0) return std::nullopt;
    kill(helper_.pid, SIGUSR1);
    return WaitExit(helper_, timeout);
}

// A subscription to all ids wins over one to the exact id: with both (t, -1) and (t, 2) present, a
// message to (t, 2) goes to the first.
std::optional<sockaddr_un> BusRig::route(uint32_t type, int32_t id) const {
    for (int32_t key : {-1, id}) {
        auto found = subscribers_.find({type, key});
        if (found != subscribers_.end()) return found->second;
    }
    return std::nullopt;
}

bool BusRig::sendRaw(uint32_t type, int32_t id, const std::string& bytes) {
    const std::optional<sockaddr_un> target = route(type, id);
    if (!target) return false;
    for (;;) {
        const sockaddr* to = address(*target);
        const ssize_t n = sendto(socket_, bytes.data(), bytes.size(), 0, to, to != nullptr ? sizeof(*target) : 0);
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        // EAGAIN and ENOBUFS mean a full queue, so the send is tried again after a wait of at most
        // a second. The number of tries has no limit.
        if (n >= 0 || (errno != EAGAIN && errno != ENOBUFS)) return false;
        pollfd entry {socket_, POLLOUT, 0};
        poll(&entry, 1, 1000);
    }
}

bool BusRig::sendAll(uint32_t type, int32_t id, const std::vector<std::string>& bodies) {
    const std::optional<sockaddr_un> target = route(type, id);
    if (!target) return false;
    std::vector<std::string> messages;
    for (const std::string& body : bodies) messages.push_back(GuestMessage(type, id, body));
    std::vector<iovec> parts(messages.size());
    // The headers point into parts, and parts into messages, so all three keep their size from
    // here until the last send.
    std::vector<mmsghdr> headers(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        parts[i] = {messages[i].data(), messages[i].size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(address(*target));
        headers[i].msg_hdr.msg_namelen = headers[i].msg_hdr.msg_name != nullptr ? sizeof(*target) : 0;
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < messages.size();) {
        const int n = sendmmsg(socket_, headers.data() + sent, static_cast<unsigned>(messages.size() - sent), 0);
        if (n > 0) {
            // The kernel may take only some: if 25 of 40 go out, the next call starts at
            // headers[25].
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != ENOBUFS)) return false;
        pollfd entry {socket_, POLLOUT, 0};
        poll(&entry, 1, 1000);
    }
    return true;
}

bool BusRig::send(uint32_t type, int32_t id, const std::string& body) {
    return sendRaw(type, id, GuestMessage(type, id, body));
}

// Null makes the kernel use the connected peer, and the caller must then pass a length of 0.
// Otherwise the result points into target, which has to outlive the send.
const sockaddr* BusRig::address(const sockaddr_un& target) const {
    if (peer_ && strncmp(peer_->sun_path, target.sun_path, sizeof(target.sun_path)) == 0) return nullptr;
    return reinterpret_cast<const sockaddr*>(&target);
}

bool BusRig::connectTo(uint32_t type, int32_t id) {
    const std::optional<sockaddr_un> target = route(type, id);
    if (!target || connect(socket_, reinterpret_cast<const sockaddr*>(&*target), sizeof(*target)) != 0) return false;
    // Blocking from now on: receive sleeps in recvmmsg, in slices so that its own limit is kept.
    const timeval slice {1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
    // Plain sends block from here on too: with a full queue they sleep in the call instead of
    // returning EAGAIN.
    fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) & ~O_NONBLOCK);
    // Set last, since address and receive take it as proof that the socket is connected and
    // blocking.
    peer_ = target;
    return true;
}

std::optional<BusMessage> BusRig::serviceOne(int flags) {
    constexpr size_t kBatch = 32;
    // 32 buffers of 64 KiB are 2 MiB, much for a stack. Being static, they are shared by all rigs,
    // so only one thread may be in here at a time.
    static char buffers[kBatch][65536];
    while (pending_.empty()) {
        sockaddr_un senders[kBatch] {};
        iovec parts[kBatch];
        mmsghdr headers[kBatch] {};
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = {buffers[i], sizeof(buffers[i])};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof(senders[i]);
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = recvmmsg(socket_, headers, kBatch, flags, nullptr);
        // Only the first read may sleep; later rounds just drain the socket.
        flags = MSG_DONTWAIT;
        if (received <= 0) return std::nullopt;
        for (int i = 0; i < received; ++i) {
            const size_t n = headers[i].msg_len;
            if (n < sizeof(QOR_MESG_HEADER)) continue;
            BusMessage message;
            memcpy(&message.header, buffers[i], sizeof(message.header));
            const size_t available = n - sizeof(QOR_MESG_HEADER);
            // The shorter of the two lengths counts: a header that claims 10 bytes with 6 present
            // gives a body of 6, and bytes beyond the claimed length are dropped.
            message.body.assign(buffers[i] + sizeof(QOR_MESG_HEADER),
                                std::min<size_t>(available, message.header.length));
            if (message.header.target.type != kEndpointSubscribe) {
                pending_.push_back(std::move(message));
                continue;
            }
            // A short request leaves the missing words at zero. Words 1 and 2 are the type and id,
            // and a repeated subscription replaces the earlier address.
            uint32_t words[3] = {};
            memcpy(words, message.body.data(), std::min(sizeof(words), message.body.size()));
            subscribers_[{words[1], static_cast<int32_t>(words[2])}] = senders[i];
            QOR_SUBSCRIBE_MESG_RESPONSE response {};
            response.header = {{kEndpointGuest, 0}, {kEndpointSubscribe, 0}, 8, 0};
            response.code = kMessageResponse;
            response.status = 0;
            sendto(socket_, &response, sizeof(response), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&senders[i]),
                   headers[i].msg_hdr.msg_namelen);
        }
        // A batch that is not full has emptied the socket. After 32 subscriptions in one batch a
        // message may still wait behind them, so the loop reads on.
        if (static_cast<size_t>(received) < kBatch && pending_.empty()) return std::nullopt;
    }
    BusMessage message = std::move(pending_.front());
    pending_.pop_front();
    return message;
}

std::optional<BusMessage> BusRig::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // What already waits is taken without a wait (poll returns at once then); a request's reply has seldom come yet
    // when it is asked for, so a receive that finds nothing is not tried first.
    while (peer_ && pending_.empty()) {
        // Each sleep lasts up to the socket's one-second limit and the deadline is checked only in
        // between, so a timeout of 1500 ms can take about 2 s.
        if (std::optional<BusMessage> message = serviceOne(MSG_WAITFORONE)) return message;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
    // A timeout of 0 still gets a message that already waits, since poll is asked once before
    // giving up.
    for (;;) {
        if (!pending_.empty()) return serviceOne();
        pollfd entry {socket_, POLLIN, 0};
        if (poll(&entry, 1, Remaining(deadline)) <= 0) return std::nullopt;
        if (std::optional<BusMessage> message = serviceOne()) return message;
    }
}

// The calling thread changes pending_ and subscribers_ without a lock meanwhile, so work must not
// use the rig itself.
void BusRig::serveWhile(const std::function<void()>& work) {
    const int done = eventfd(0, EFD_CLOEXEC);
    std::thread worker([&] {
        work();
        const uint64_t one = 1;
        if (write(done, &one, sizeof(one)) != sizeof(one)) throw std::runtime_error("cannot end the rig's service");
    });
    for (;;) {
        pollfd entries[2] = {{socket_, POLLIN, 0}, {done, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR) break;
        if (entries[1].revents != 0) break;
        // Everything that waits is read (requests are answered on the way); the rest keeps its order for receive.
        std::deque<BusMessage> kept;
        // Older messages go to the front and new ones behind them: with A queued and B read now,
        // receive gives A, then B.
        kept.swap(pending_);
        while (std::optional<BusMessage> message = serviceOne()) kept.push_back(std::move(*message));
        pending_.swap(kept);
    }
    // The worker's last act is a write to done, so the descriptor may close only after the join.
    worker.join();
    close(done);
}

}  // namespace TestSupport
