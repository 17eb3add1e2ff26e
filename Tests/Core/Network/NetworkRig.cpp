/*
 * Gives the tests a private network and a kernel-driven guest to talk to the helper.
 * IsolateProcess moves the process into its own namespaces once, and the resolver file can be
 * written only after that has worked. GuestLink makes a TAP device in a further namespace, and its
 * descriptor is handed to a FrameRelay, whose two threads wrap frames from the link into bus
 * messages and unwrap the helper's messages onto the link. The relay borrows both the bus socket
 * and the TAP descriptor, so it must be destroyed before their owners.
 */
#include "Tests/Core/Network/NetworkRig.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Core/Network/NetworkProtocol.h"

namespace NetworkRig {

namespace {

constexpr char kResolverFile[] = "/etc/resolv.conf";
constexpr char kTapName[] = "qor0";

// Reads errno, so it must be called straight after the call that failed, before anything else can
// overwrite it.
std::string ErrorText(const std::string& what) { return what + ": " + strerror(errno); }

// Sets a link of the calling thread's network namespace up.
bool LinkUp(const char* name) {
    // The socket carries no traffic; interface ioctls just need some socket, and it fixes the
    // namespace in which the name is looked up.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    ifreq request {};
    snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // The flags were read first so that IFF_UP is added to them; writing IFF_UP alone would clear
    // the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

std::optional<std::string> Isolate() {
    // Asked for in one call, so the process gets both namespaces or neither. The new network
    // namespace has only a loopback link, which is down, and all of its ports are free.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return ErrorText("needs network and mount namespaces of its own (root)");
    }
    // A new mount namespace may still share mount events with the one it was copied from. Without
    // this step the mount over /etc/resolv.conf below could spread to the whole machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return ErrorText("cannot make mounts private");
    if (!LinkUp("lo")) return ErrorText("cannot set the loopback link up");
    // A file of our own over /etc/resolv.conf, seen by this process and its children only; the mount keeps it once
    // its name is gone.
    char path[] = "/tmp/qor-resolver-XXXXXX";
    const int fd = mkstemp(path);
    if (fd == -1) return ErrorText("cannot create a resolver file");
    close(fd);
    const bool mounted = mount(path, kResolverFile, nullptr, MS_BIND, nullptr) == 0;
    // The text is made before unlink, which could change errno.
    const std::string failure = mounted ? "" : ErrorText("cannot mount over /etc/resolv.conf");
    unlink(path);
    if (!mounted) return failure;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> IsolateProcess() {
    // A static local is initialised once, even with several threads calling, so a failure is
    // remembered as well and later callers get the same reason without a second attempt.
    static const std::optional<std::string> reason = Isolate();
    return reason;
}

void WriteResolverFile(const std::string& content) {
    // Without isolation the path would still be the machine's real resolver file, so this refuses
    // to write. The call also isolates the process if nothing has done so yet.
    if (IsolateProcess()) throw std::logic_error("the process is not isolated");
    TestSupport::WriteFile(kResolverFile, content);
}

std::optional<std::string> GuestLink::Unavailable() {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return ErrorText("no TAP device (/dev/net/tun)");
    return std::nullopt;
}

GuestLink::GuestLink() {
    // The way back for this thread. It goes through thread-self because /proc/self would name the
    // namespace of the main thread, which may be another one.
    const int host = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host == -1) throw std::runtime_error(ErrorText("cannot open the network namespace"));
    // Network namespaces belong to threads: this thread visits the new one long enough to make the device there.
    if (unshare(CLONE_NEWNET) != 0) {
        close(host);
        throw std::runtime_error(ErrorText("cannot create the guest's network namespace"));
    }
    // From here to setns a failure is only noted, not thrown: leaving early would strand the
    // test's thread in the guest's namespace.
    std::string failure;
    // This descriptor keeps the namespace alive once the thread has left it, and inGuest enters
    // the namespace through it.
    namespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // Non-blocking, because toHelper reads until the link has nothing more to give.
    tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq request {};
    snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", kTapName);
    // IFF_TAP gives whole Ethernet frames, and IFF_NO_PI leaves out the four bytes the driver
    // would otherwise put before each, so what is read is the frame itself.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (namespace_ == -1 || tap_ == -1 || ioctl(tap_, TUNSETIFF, &request) != 0) {
        failure = ErrorText("cannot create the TAP device");
    } else if (!LinkUp("lo") || !LinkUp(kTapName)) {
        failure = ErrorText("cannot set the guest's links up");
    }
    const bool back = setns(host, CLONE_NEWNET) == 0;
    close(host);
    if (!back) throw std::logic_error(ErrorText("cannot return to the test's network namespace"));
    if (!failure.empty()) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // are closed here.
        release();
        throw std::runtime_error(failure);
    }
}

GuestLink::~GuestLink() { release(); }

// Closing the TAP descriptor also removes the device, as it was not made persistent. Setting both
// to -1 makes a second call harmless.
void GuestLink::release() {
    if (tap_ != -1) close(tap_);
    if (namespace_ != -1) close(namespace_);
    tap_ = namespace_ = -1;
}

std::vector<std::string> GuestLink::inGuest(const std::vector<std::string>& argv) const {
    // The descriptor is close-on-exec and so does not reach the child, which instead opens it
    // through this process: with pid 4000 and descriptor 7 the option is --net=/proc/4000/fd/7.
    // The command line is therefore good only while this object lives.
    std::vector<std::string> line = {"/usr/bin/nsenter",
                                     "--net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(namespace_)};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

TestSupport::RunResult GuestLink::run(const std::vector<std::string>& argv) const {
    return TestSupport::RunProgram(inGuest(argv));
}

std::string GuestLink::lease(const std::string& folder) const {
    const std::string leaseFile = folder + "/lease";
    TestSupport::SpawnOptions options;
    options.environment["LEASE_FILE"] = leaseFile;
    // The client stays in the foreground, quits once it has a lease and gives up after five tries
    // one second apart, so the call ends either way. Something must carry the link's frames
    // meanwhile, such as a FrameRelay.
    TestSupport::RunProgram(inGuest({"busybox", "udhcpc", "-i", kTapName, "-f", "-q", "-n", "-t", "5", "-T", "1", "-s",
                                     PeerScript("lease.sh")}),
                            options);
    const std::string content = TestSupport::ReadFile(leaseFile);
    return content.substr(0, content.find('\n'));
}

FrameRelay::FrameRelay(TestSupport::BusRig& bus, int tap) : bus_(bus.socket()), tap_(tap) {
    // The address is looked up once, so the helper must have subscribed before the relay is made.
    const std::optional<sockaddr_un> helper = bus.route(kEndpointNetwork, 0);
    if (!helper) throw std::logic_error("nobody subscribed 'netw'");
    helper_ = *helper;
    // Frames to the helper wait while its queue is full, as the service's sends do, but never for ever.
    fcntl(bus_, F_SETFL, fcntl(bus_, F_GETFL) & ~O_NONBLOCK);
    const timeval limit {1, 0};
    setsockopt(bus_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // Made before the threads, which poll it from their first round.
    stop_ = eventfd(0, EFD_CLOEXEC);
    // One thread each way, as the guest's driver and the service's bus thread carry them.
    thread_ = std::thread([this] { run(tap_, &FrameRelay::toHelper); });
    // From now on this thread takes what arrives on the bus socket, so a test that received from
    // the bus itself would compete with it for messages.
    back_ = std::thread([this] { run(bus_, &FrameRelay::toGuest); });
}

FrameRelay::~FrameRelay() {
    const uint64_t one = 1;
    // Neither thread reads the counter back, so this one write stays visible to both. They are
    // joined before the descriptor is closed, since they may still be polling it.
    const ssize_t ignored = write(stop_, &one, sizeof(one));
    (void)ignored;
    thread_.join();
    back_.join();
    close(stop_);
}

void FrameRelay::run(int source, void (FrameRelay::*relay)()) {
    for (;;) {
        pollfd entries[2] = {{source, POLLIN, 0}, {stop_, POLLIN, 0}};
        // After an interrupted poll both revents are still zero, so the loop simply polls again.
        if (poll(entries, 2, -1) < 0 && errno != EINTR) return;
        // The stop comes first: frames that still wait when it is seen are not relayed. It is
        // looked at only between two calls of the relay function.
        if (entries[1].revents != 0) return;
        if (entries[0].revents != 0) (this->*relay)();
    }
}

// Every frame waiting on the link, sent to the helper together.
void FrameRelay::toHelper() {
    constexpr size_t kBatch = 32;
    constexpr size_t kRoom = 2048;
    // Static to keep the buffers off the stack, and per thread so that two relays never share
    // them.
    static thread_local unsigned char messages[kBatch][kRoom];
    for (;;) {
        mmsghdr headers[kBatch] {};
        iovec parts[kBatch];
        size_t count = 0;
        while (count < kBatch) {
            unsigned char* message = messages[count];
            // The frame is read to its final place behind the room for the header, so only the
            // header has to be copied in. An empty link gives -1 here, which ends the batch.
            const ssize_t length =
                read(tap_, message + sizeof(VRX_NETWORK_MESG_PACKET), kRoom - sizeof(VRX_NETWORK_MESG_PACKET));
            if (length <= 0) break;
            VRX_NETWORK_MESG_PACKET packet {};
            // The header's length counts the code, the length field and the frame, but not the
            // header itself.
            packet.header = {
                {kEndpointGuest, 0}, {kEndpointNetwork, 0}, kNetworkPacketOverhead + static_cast<uint32_t>(length), 0};
            packet.code = kNetworkPacket;
            packet.length = static_cast<uint32_t>(length);
            memcpy(message, &packet, sizeof(packet));
            parts[count] = {message, sizeof(packet) + static_cast<size_t>(length)};
            headers[count].msg_hdr.msg_name = &helper_;
            headers[count].msg_hdr.msg_namelen = sizeof(helper_);
            headers[count].msg_hdr.msg_iov = &parts[count];
            headers[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        // A frame the helper cannot take within the limit is lost, as on a real link.
        for (size_t sent = 0; sent < count;) {
            // sendmmsg may send only some of the messages, so the next call starts at the first
            // one not yet sent. Zero or less ends the attempt and drops the rest of the batch.
            const int n = sendmmsg(bus_, headers + sent, static_cast<unsigned>(count - sent), 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // A batch that was not filled means the link ran empty; a full one may have left frames
        // behind.
        if (count < kBatch) return;
    }
}

// Every frame the helper sent, onto the link.
void FrameRelay::toGuest() {
    constexpr size_t kBatch = 32;
    static thread_local unsigned char messages[kBatch][65536];
    for (;;) {
        mmsghdr headers[kBatch] {};
        iovec parts[kBatch];
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = {messages[i], sizeof(messages[i])};
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // The constructor made the socket blocking, so without MSG_DONTWAIT this call would hang
        // on an empty queue, out of reach of the stop.
        const int received = recvmmsg(bus_, headers, kBatch, MSG_DONTWAIT, nullptr);
        if (received <= 0) return;
        for (int i = 0; i < received; ++i) {
            const unsigned char* message = messages[i];
            const size_t length = headers[i].msg_len;
            if (length < sizeof(VRX_NETWORK_MESG_PACKET)) continue;
            VRX_NETWORK_MESG_PACKET packet;
            memcpy(&packet, message, sizeof(packet));
            // Cannot wrap below zero, because shorter messages were skipped above. With 42 bytes
            // of room a message that claims a frame of 60 is dropped, since writing it would send
            // bytes left from an older message.
            const size_t room = length - sizeof(packet);
            if (packet.header.target.type != kEndpointNetwork || packet.code != kNetworkPacket ||
                packet.length > room) {
                continue;
            }
            // One write is one frame on a TAP device. A frame the link does not take is lost, and
            // the relay goes on.
            const ssize_t ignored = write(tap_, message + sizeof(packet), packet.length);
            (void)ignored;
        }
    }
}

PortHolder::PortHolder(int type, int port) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call needs no check of its own, as bind on -1 fails too and ends in the same
    // exception.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 1) != 0)) {
        throw std::runtime_error(ErrorText("cannot hold port " + std::to_string(port)));
    }
}

PortHolder::~PortHolder() { close(fd_); }

// Reads one byte at a time so that nothing after the line end is taken from the descriptor; the
// next reader finds it there. The deadline covers the whole line, not each byte, and an unfinished
// line is thrown away when it passes.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        const std::string byte = TestSupport::ReadBytes(fd, 1, left);
        if (byte.empty()) return "";
        if (byte == "\n") return line;
        line += byte;
    }
}

std::string PeerScript(const std::string& name) { return std::string(QOR_NETWORK_PEERS_DIR) + "/" + name; }

}  // namespace NetworkRig
