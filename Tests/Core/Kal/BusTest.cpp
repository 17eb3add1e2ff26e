// The host message bus in-process, with the test standing in for the guest kernel: routing of guest messages to
// the bus client and to Python subscribers, malformed datagrams from a Python peer, peers of another user, clients'
// private channels (also one that its client closes while it runs on, one it gives back, and one asked for past the
// limit), a subscriber that stops reading (on the bus socket and on a channel), and guest threads that send at once.
// Messages for nobody are logged once per endpoint. One bus serves the whole program (types differ between tests); it
// runs under the sanitizers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Core/Kal/HostMessage.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Service.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"
#include "Tests/Guest/GuestBus.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr uint32_t kReceiverStackSize = 4 << 20;

struct GuestMessage {
    QOR_MESG_HEADER header;
    std::string body;
};

// What the receiver got. Like the test guest, it echoes what is addressed to 'echo'.
std::mutex InboxLock;
std::condition_variable InboxChanged;
std::vector<GuestMessage> Inbox;

// An echo of kHeldBody waits until the test lets it go: the bus thread then answers a client that has gone.
const std::string kHeldBody = "held";
bool EchoReleased = false;

void TestReceiver(QOR_MESG* message) {
    GuestMessage copy {message->header, std::string(reinterpret_cast<const char*>(message->body),
                                                    message->header.length)};
    if (copy.header.target.type == GUEST_BUS_ECHO) {
        if (copy.body == kHeldBody) {
            std::unique_lock<std::mutex> hold(InboxLock);
            InboxChanged.wait_for(hold, kHangLimit, [] { return EchoReleased; });
        }
        message->header.source = {kEndpointGuest, 0};
        HostMessageSend(message);
    }
    HostMessageRelease(message);
    std::lock_guard<std::mutex> hold(InboxLock);
    Inbox.push_back(std::move(copy));
    InboxChanged.notify_all();
}

// Waits until the receiver got a message for (type, id) with that body.
bool WaitForGuestMessage(uint32_t type, int32_t id, const std::string& body) {
    std::unique_lock<std::mutex> hold(InboxLock);
    return InboxChanged.wait_for(hold, kHangLimit, [&] {
        for (const GuestMessage& message : Inbox) {
            if (message.header.target.type == type && message.header.target.id == id && message.body == body) {
                return true;
            }
        }
        return false;
    });
}

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        sandbox_ = std::make_unique<Sandbox>();
        LoggerInit("BusTest", 0);
        KernelThreadInit();
        HostMessageInit();
        TempDirInit();
        stack_ = mmap(nullptr, kReceiverStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        HostMessageStartReceiver(TestReceiver, stack_, kReceiverStackSize, &state_);
    }
    void TearDown() override { sandbox_.reset(); }

    const Sandbox& sandbox() const { return *sandbox_; }

private:
    std::unique_ptr<Sandbox> sandbox_;
    void* stack_ = nullptr;
    int state_ = 0;
};

BusEnvironment* const Environment =
    static_cast<BusEnvironment*>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

std::string CoreLog() { return Environment->sandbox().coreLog(); }
bool LogShows(const std::string& text) { return WaitForFileText(CoreLog(), text); }

std::string Bytes(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

uint32_t Code(const std::string& name) {
    return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 8 | static_cast<unsigned char>(name[3]);
}

std::string TypeName(uint32_t type) {
    const char name[4] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                          static_cast<char>(type)};
    return Bytes(name, sizeof(name));
}

std::string Message(uint32_t sourceType, uint32_t type, int32_t id, const std::string& body) {
    const QOR_MESG_HEADER header {{sourceType, 0}, {type, id}, static_cast<uint32_t>(body.size()), 0};
    return Bytes(&header, sizeof(header)) + body;
}

// What the guest does through slot 20.
void GuestSend(uint32_t type, int32_t id, const std::string& body) {
    std::string message = Message(kEndpointGuest, type, id, body);
    HostMessageSend(reinterpret_cast<QOR_MESG*>(message.data()));
}

int Connect(const std::string& name, uint32_t type, int32_t id) {
    const MESSAGE_CLIENT_ENDPOINT endpoint {type, id};
    const int fd = MessageClientConnectToKal(name.c_str(), &endpoint, 1);
    EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
    return fd;
}

// Everything that waits on a client socket now, without waiting.
std::vector<GuestMessage> Pending(int fd) {
    std::vector<GuestMessage> messages;
    std::string buffer(65536, '\0');
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof(QOR_MESG_HEADER))) return messages;
        GuestMessage message;
        memcpy(&message.header, buffer.data(), sizeof(message.header));
        message.body = buffer.substr(sizeof(QOR_MESG_HEADER), static_cast<size_t>(n) - sizeof(QOR_MESG_HEADER));
        messages.push_back(message);
    }
}

std::optional<GuestMessage> ReceiveOne(int fd) {
    std::string buffer(65536, '\0');
    size_t received = 0;
    if (!MessageClientRecvSync(fd, buffer.data(), buffer.size(), &received)) return std::nullopt;
    GuestMessage message;
    memcpy(&message.header, buffer.data(), sizeof(message.header));
    message.body = buffer.substr(sizeof(QOR_MESG_HEADER), received - sizeof(QOR_MESG_HEADER));
    return message;
}

std::vector<std::string> PeerArguments(const std::vector<std::string>& actions) {
    std::vector<std::string> argv = {QOR_PYTHON, SupportFile("bus_peer.py")};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return argv;
}

std::string Peer(const std::vector<std::string>& actions) {
    const RunResult result = RunProgram(PeerArguments(actions));
    return result.status == 0 ? result.out : "failed: " + result.err;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        snprintf(digits, sizeof(digits), "%02x", c);
        hex += digits;
    }
    return hex;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The bus socket among this process's descriptors.
int BusSocket() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_un address {};
        socklen_t length = sizeof(address);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
            Qor::InstanceSocketPath() == address.sun_path) {
            return fd;
        }
    }
    return -1;
}

// A client as one that does not ask for a channel: its own socket, connected to the bus socket.
int ConnectPlain(const std::string& name, uint32_t type, int32_t id) {
    sockaddr_un own {};
    sockaddr_un bus {};
    own.sun_family = bus.sun_family = AF_UNIX;
    snprintf(own.sun_path, sizeof(own.sun_path), "%s", Qor::DeviceHelperSocketPath(name.c_str()).c_str());
    snprintf(bus.sun_path, sizeof(bus.sun_path), "%s", Qor::InstanceSocketPath().c_str());
    unlink(own.sun_path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool ok = fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&bus), sizeof(bus)) == 0 &&
                    MessageClientSubscribe(fd, type, id) == 1;
    EXPECT_TRUE(ok) << name << ": " << strerror(errno);
    return fd;
}

// The most that one of this process's sockets holds in its send buffer: the bus socket's or a channel's.
int MostQueued() {
    int most = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int queued = 0;
        if (ioctl(std::stoi(entry.path().filename()), SIOCOUTQ, &queued) == 0) most = std::max(most, queued);
    }
    return most;
}

// A channel's end is closed by the bus thread once the pidfd of its process reports the exit; /proc cannot be
// waited on.
bool WaitForCount(int (*current)(), int count) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (current() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitForOpenDescriptors(int count) { return WaitForCount(OpenDescriptors, count); }

bool IsChannel(int fd) {
    sockaddr_un address {};
    socklen_t length = sizeof(address);
    int type = 0;
    socklen_t typeLength = sizeof(type);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && length == sizeof(sa_family_t) &&
           getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM;
}

// The channels the bus holds open now: their service ends, the sockets with no path that take the sender's
// credentials (taking them gives a socket an abstract name of its own; this process's clients hold the other ends).
int ChannelsHeld() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename());
        sockaddr_un address {};
        socklen_t length = sizeof(address);
        int credentials = 0;
        socklen_t credentialsLength = sizeof(credentials);
        count += getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                 address.sun_family == AF_UNIX && (length == sizeof(sa_family_t) || address.sun_path[0] == '\0') &&
                 getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &credentials, &credentialsLength) == 0 && credentials != 0;
    }
    return count;
}

size_t LogOccurrences(const std::string& part) {
    std::ifstream log(CoreLog());
    const std::string text(std::istreambuf_iterator<char>(log), {});
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

TEST(HostMessageBus, RoutesGuestMessagesToTheirSubscribers) {
    struct Subscription {
        const char* client;
        const char* type;
        int32_t id;
    };
    const struct {
        const char* name;
        std::vector<Subscription> subscriptions;
        std::vector<std::pair<const char*, int32_t>> sends;
        std::map<std::string, std::vector<int32_t>> received;  // ids per client, in order
        std::vector<std::string> lines;
    } cases[] = {
        {"every id of a type", {{"W", "wild", -1}}, {{"wild", 0}, {"wild", 5}, {"wild", -7}}, {{"W", {0, 5, -7}}}, {}},
        {"one id of a type",
         {{"E", "exac", 0}},
         {{"exac", 0}, {"exac", 1}, {"exac", 0}},
         {{"E", {0, 0}}},
         {"HostMessageSendOne: no subscriber for exac:1"}},
        {"every id comes before one id",
         {{"One", "both", 2}, {"Every", "both", -1}},
         {{"both", 2}, {"both", 3}},
         {{"One", {}}, {"Every", {2, 3}}},
         {}},
        {"a later subscriber replaces the earlier",
         {{"First", "repl", 3}, {"Second", "repl", 3}},
         {{"repl", 3}},
         {{"First", {}}, {"Second", {3}}},
         {}},
        {"never to the guest's own type, and the next one still goes",
         {{"Guest", "gust", 0}, {"Next", "next", 0}},
         {{"gust", 0}, {"next", 0}},
         {{"Guest", {}}, {"Next", {0}}},
         {"HostMessageSendOne: Cannot send message for target gust:0"}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        std::map<std::string, int> clients;
        for (const Subscription& s : c.subscriptions) {
            clients[s.client] = Connect(std::to_string(index) + s.client, Code(s.type), s.id);
        }
        // The fence goes last: once it arrived, everything before it has left the bus.
        const int fence = Connect(std::to_string(index) + "Fence", FourCharCode("fnce"), index);
        for (const auto& [type, id] : c.sends) GuestSend(Code(type), id, std::string(c.name) + ":" + type);
        GuestSend(FourCharCode("fnce"), index, "fence");
        ASSERT_TRUE(ReceiveOne(fence).has_value());
        for (const auto& [client, ids] : c.received) {
            std::vector<int32_t> got;
            for (const GuestMessage& message : Pending(clients[client])) {
                got.push_back(message.header.target.id);
                // Header and body as the guest sent them.
                EXPECT_EQ(message.header.source.type, kEndpointGuest);
                EXPECT_EQ(message.body, std::string(c.name) + ":" + TypeName(message.header.target.type));
            }
            EXPECT_EQ(got, ids) << client;
        }
        for (const std::string& line : c.lines) EXPECT_TRUE(LogShows(line)) << line;
    }

    // A subscriber written with Python's socket module.
    Child python = Spawn(PeerArguments({"connect", "subscribe", "pyth", "-1", "expect", "2"}));
    EXPECT_EQ(ReadBytes(python.stdoutFd, strlen("CONNECTED\nSUBSCRIBED 0\n")), "CONNECTED\nSUBSCRIBED 0\n");
    GuestSend(FourCharCode("pyth"), 4, "four");
    GuestSend(FourCharCode("pyth"), -9, "");
    EXPECT_EQ(ReadAll(python.stdoutFd), "MESSAGE gust 0 pyth 4 666f7572\nMESSAGE gust 0 pyth -9 \n");
    WaitExit(python);
    Dispose(python);
}

TEST(HostMessageBus, NoSubscriberIsToldOncePerEndpoint) {
    // The guest may send to an endpoint nobody serves with every input event: the log says so once for each
    // endpoint, and once more after a subscriber came and went.
    const uint32_t type = FourCharCode("miss");
    const uint32_t fenceType = FourCharCode("mfnc");
    const int fence = Connect("MissFence", fenceType, 0);
    const auto sendMany = [&](const std::string& body) {
        for (int i = 0; i < 50; ++i) {
            GuestSend(type, 0, body);
            GuestSend(type, 1, body);
        }
        // Once the fence arrived, everything before it has left the bus.
        GuestSend(fenceType, 0, "fence");
        ASSERT_TRUE(ReceiveOne(fence).has_value());
    };
    const std::string line = "HostMessageSendOne: no subscriber for miss:0";
    sendMany("unread");
    EXPECT_EQ(LogOccurrences(line), 1u);
    EXPECT_EQ(LogOccurrences("HostMessageSendOne: no subscriber for miss:1"), 1u);

    const int before = OpenDescriptors();
    const int subscriber = Connect("MissCame", type, 0);
    GuestSend(type, 0, "read");
    const std::optional<GuestMessage> read = ReceiveOne(subscriber);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->body, "read");
    MessageClientClose(subscriber);
    ASSERT_TRUE(WaitForOpenDescriptors(before));
    sendMany("gone");
    EXPECT_EQ(LogOccurrences(line), 2u);
    EXPECT_EQ(LogOccurrences("HostMessageSendOne: no subscriber for miss:1"), 1u);
    MessageClientClose(fence);
}

TEST(HostMessageBus, MalformedDatagramsAreLoggedAndDropped) {
    const std::string root = Qor::RendezvousRoot();
    const std::string echo = Hex(Message(kEndpointHost, GUEST_BUS_ECHO, 0, "abc"));
    const struct {
        const char* name;
        std::vector<std::string> actions;
        std::string printed;
        std::string line;  // "%s": the peer's path
    } cases[] = {
        {"20 bytes", {"raw", std::string(40, '0')}, "", "Truncated host message header received from %s"},
        {"body shorter than its length",
         {"raw", Hex(Message(kEndpointHost, GUEST_BUS_ECHO, 0, std::string(10, 'x'))).replace(32, 8, "64000000")},
         "",
         "Truncated host message body received from %s"},
        {"larger than the receive buffer", {"long", "65600"}, "", "Truncated host message body received from %s"},
        {"ten bytes after the body", {"raw", echo + std::string(20, 'f'), "expect", "1"},
         "MESSAGE gust 0 echo 0 616263\n", "Trailing junk after host message body received from %s"},
        {"for the host", {"send", "host", "9", ""}, "", "HostMessageDispatch: Cannot dispatch message for target host:9"},
        {"video attach of 8 bytes", {"send", "vide", "0", "0100000000000000"}, "",
         "Received invalid video attach request"},
        {"video attach that is no request", {"send", "vide", "0", "02000000"}, "",
         "Received invalid video attach request"},
        {"subscription without its endpoint", {"send", "subs", "0", "01000000"}, "",
         "Received invalid subscribe request"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/bad-" + std::to_string(++index);
        std::vector<std::string> actions = {"--bind", path, "connect", "subscribe", "echo", "0"};
        actions.insert(actions.end(), c.actions.begin(), c.actions.end());
        // Whatever came before, the bus still answers.
        actions.insert(actions.end(), {"send", "echo", "0", "6f6b", "expect", "1"});
        EXPECT_EQ(Peer(actions), "CONNECTED\nSUBSCRIBED 0\n" + c.printed + "MESSAGE gust 0 echo 0 6f6b\n");
        char line[512];
        snprintf(line, sizeof(line), c.line.c_str(), path.c_str());
        EXPECT_TRUE(LogShows(line)) << line;
    }

    // The longest path that keeps its end is a peer like any other; one that fills the whole field, or none at all,
    // cannot be answered.
    const std::string longest = root + "/" + std::string(sizeof(sockaddr_un::sun_path) - root.size() - 2, 'p');
    EXPECT_EQ(Peer({"--bind", longest, "connect", "subscribe", "echo", "1", "send", "echo", "1", "6f6b", "expect", "1"}),
              "CONNECTED\nSUBSCRIBED 0\nMESSAGE gust 0 echo 1 6f6b\n");
    const int full = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string fullPath = longest + "q";
    memcpy(address.sun_path, fullPath.data(), sizeof(address.sun_path));
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    const std::string request = Message(kEndpointHost, kEndpointSubscribe, 0, std::string("\1\0\0\0echo\2\0\0\0", 12));
    sockaddr_un bus {};
    bus.sun_family = AF_UNIX;
    snprintf(bus.sun_path, sizeof(bus.sun_path), "%s", Qor::InstanceSocketPath().c_str());
    EXPECT_EQ(sendto(full, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&bus), sizeof(bus)),
              static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(LogShows("Not enough room to nul terminate peer path"));
    close(full);
    unlink(fullPath.c_str());
    EXPECT_EQ(Peer({"--unbound", "connect", "request", "echo", "2"}), "CONNECTED\n");
    EXPECT_TRUE(LogShows("Received subscribe request from an unnamed socket"));

    // A descriptor that comes with a datagram is never taken in.
    const int before = OpenDescriptors();
    EXPECT_EQ(Peer({"connect", "subscribe", "echo", "3", "rawfd", Hex(Message(kEndpointHost, GUEST_BUS_ECHO, 3, "fd")),
                    "rawfd", Hex(Message(kEndpointHost, GUEST_BUS_ECHO, 3, "fd")), "expect", "2"}),
              "CONNECTED\nSUBSCRIBED 0\nMESSAGE gust 0 echo 3 6664\nMESSAGE gust 0 echo 3 6664\n");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HostMessageBus, OnlyItsOwnUserCanUseTheBus) {
    struct stat st {};
    ASSERT_EQ(lstat(Qor::InstanceSocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";

    // The folders on the way may be passed, so that what refuses is the socket itself.
    const std::string root = Qor::RendezvousRoot();
    ASSERT_EQ(chmod(Environment->sandbox().root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    EXPECT_EQ(Peer({"--unbound", "setuid", "connect"}), "CONNECT EACCES\n");

    // A socket connected by its user and handed to another: what that user sends is dropped.
    const std::string path = root + "/handed-on";
    EXPECT_EQ(Peer({"--bind", path, "connect", "setuid", "request", "frgn", "1"}), "CONNECTED\n");
    EXPECT_TRUE(LogShows("Dropping host message from " + path + " sent by user " + std::to_string(nobody->pw_uid)));
    GuestSend(FourCharCode("frgn"), 1, "");
    EXPECT_TRUE(LogShows("HostMessageSendOne: no subscriber for frgn:1"));
    chmod(root.c_str(), 0700);
}

// Fills the bus with messages for reader, which reads them only later.
void StopReading(int reader, uint32_t full) {
    constexpr size_t kBody = 60000;
    const int bus = BusSocket();
    ASSERT_NE(bus, -1);
    int sendBuffer = 0;
    socklen_t length = sizeof(sendBuffer);
    ASSERT_EQ(getsockopt(bus, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    // Together far more than the bus's send buffer can hold.
    const uint32_t messages = static_cast<uint32_t>(sendBuffer) / kBody + 20;
    for (uint32_t i = 0; i < messages; ++i) {
        std::string body(kBody, static_cast<char>(i));
        memcpy(body.data(), &i, sizeof(i));
        GuestSend(full, 0, body);
    }
    // The bus is held once the socket the messages leave through (the bus socket or the reader's channel, whose
    // send buffer is as large) holds as much as its send buffer allows; /proc cannot be waited on.
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (MostQueued() < sendBuffer) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Meanwhile the bus still takes messages for the guest, and a request it cannot answer yet waits.
    Child python = Spawn(PeerArguments({"connect", "ask", "send", "sink", "0", "6166746572", "answer"}));
    EXPECT_EQ(ReadBytes(python.stdoutFd, strlen("CONNECTED\n")), "CONNECTED\n");
    EXPECT_TRUE(WaitForGuestMessage(GUEST_BUS_SINK, 0, "after"));
    pollfd answer {python.stdoutFd, POLLIN, 0};
    EXPECT_EQ(poll(&answer, 1, 0), 0);

    for (uint32_t i = 0; i < messages; ++i) {
        const std::optional<GuestMessage> message = ReceiveOne(reader);
        ASSERT_TRUE(message.has_value()) << i;
        ASSERT_EQ(message->body.size(), kBody);
        uint32_t sequence = 0;
        memcpy(&sequence, message->body.data(), sizeof(sequence));
        ASSERT_EQ(sequence, i);
        EXPECT_EQ(message->body.back(), static_cast<char>(i));
    }
    EXPECT_EQ(ReadAll(python.stdoutFd), "ATTACH -1 0\n");
    WaitExit(python);
    Dispose(python);
}

TEST(HostMessageBus, ClientsTalkThroughChannelsOfTheirOwn) {
    // The bus client's descriptor is its channel: unnamed, non-blocking, closed on exec, both ways.
    const uint32_t type = FourCharCode("chan");
    const int fd = Connect("Channel", type, 0);
    EXPECT_TRUE(IsChannel(fd));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    GuestSend(type, 0, "down");
    const std::optional<GuestMessage> down = ReceiveOne(fd);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->body, "down");
    const std::string up = Message(kEndpointHost, GUEST_BUS_SINK, 11, "up");
    EXPECT_EQ(send(fd, up.data(), up.size(), 0), static_cast<ssize_t>(up.size()));
    EXPECT_TRUE(WaitForGuestMessage(GUEST_BUS_SINK, 11, "up"));
    close(fd);

    // Python peers: each channel ends with its process, and its subscriptions with it.
    const std::string root = Qor::RendezvousRoot();
    const int before = OpenDescriptors();
    const struct {
        const char* name;
        std::vector<std::string> actions;
        const char* output;
        const char* type;  // subscribed through the channel
        int32_t sink;      // the guest then receives the body from the peer at (sink, this id)
        const char* body;
    } kCases[] = {
        // Asked again through the channel: refused (EINVAL), the channel goes on.
        {"twice", {"connect", "channel", "channel", "subscribe", "twic", "0", "send", "sink", "12", "7477"},
         "CONNECTED\nCHANNEL 0 1\nCHANNEL 22 0\nSUBSCRIBED 0\n", "twic", 12, "tw"},
        // A child that inherited the channel sends on it: a process of the same user, served.
        {"forked", {"connect", "channel", "subscribe", "frkd", "0", "fork", "send", "sink", "13", "6b6964"},
         "CONNECTED\nCHANNEL 0 1\nSUBSCRIBED 0\n", "frkd", 13, "kid"},
        // The guest's answer comes back through the channel.
        {"echoed", {"connect", "channel", "subscribe", "echo", "15", "send", "echo", "15", "6869", "expect", "1",
                    "send", "sink", "16", "6563"},
         "CONNECTED\nCHANNEL 0 1\nSUBSCRIBED 0\nMESSAGE gust 0 echo 15 6869\n", "echo", 16, "ec"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/peer-" + c.name;
        std::vector<std::string> actions = {"--bind", path};
        actions.insert(actions.end(), c.actions.begin(), c.actions.end());
        EXPECT_EQ(Peer(actions), c.output);
        EXPECT_TRUE(WaitForGuestMessage(GUEST_BUS_SINK, c.sink, c.body));
        // Nothing stays open of the channel.
        EXPECT_TRUE(WaitForOpenDescriptors(before));
        const int32_t id = std::string(c.type) == "echo" ? 15 : 0;
        GuestSend(Code(c.type), id, "");
        const std::string endpoint = std::string(c.type) + ":" + std::to_string(id);
        EXPECT_TRUE(LogShows("HostMessageSendOne: no subscriber for " + endpoint));
        unlink(path.c_str());
    }

    // The next client of the same endpoint is served.
    const int next = Connect("Twice", FourCharCode("twic"), 0);
    GuestSend(FourCharCode("twic"), 0, "again");
    const std::optional<GuestMessage> again = ReceiveOne(next);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "again");
    close(next);
}

TEST(HostMessageBus, ChannelClosedByARunningClientEnds) {
    // The client closes its channel and runs on: the first datagram for it is refused, and the channel ends with
    // its subscription, whether a guest thread or the bus thread (answering the client's last message) sent it.
    const struct {
        const char* name;
        uint32_t type;
        int32_t id;
        bool lastWord;  // the client's last message is echoed back by the bus thread after it closed
    } kCases[] = {
        {"GuestThread", FourCharCode("clsg"), 0, false},
        {"BusThread", GUEST_BUS_ECHO, 21, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int before = OpenDescriptors();
        const int fd = Connect(c.name, c.type, c.id);
        if (c.lastWord) {
            const std::string last = Message(kEndpointHost, c.type, c.id, kHeldBody);
            EXPECT_EQ(send(fd, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
            close(fd);
            {
                std::lock_guard<std::mutex> hold(InboxLock);
                EchoReleased = true;
                InboxChanged.notify_all();
            }
            EXPECT_TRUE(WaitForGuestMessage(c.type, c.id, kHeldBody));
        } else {
            close(fd);
            GuestSend(c.type, c.id, "lost");
        }
        // Neither the service's end nor the watch on the client's process stays open.
        EXPECT_TRUE(WaitForOpenDescriptors(before));
        GuestSend(c.type, c.id, "");
        EXPECT_TRUE(LogShows("HostMessageSendOne: no subscriber for " + TypeName(c.type) + ":" +
                             std::to_string(c.id)));

        // The next client of the same endpoint is served.
        const int next = Connect(c.name, c.type, c.id);
        GuestSend(c.type, c.id, "again");
        const std::optional<GuestMessage> again = ReceiveOne(next);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->body, "again");
        close(next);
        GuestSend(c.type, c.id, "gone too");
        EXPECT_TRUE(WaitForOpenDescriptors(before));
    }
}

TEST(HostMessageBus, ChannelGivenBackByItsClientEndsAtOnce) {
    // The client gives its channel back and runs on: the channel ends with its subscription without anything sent
    // to it, after what the client sent before.
    const uint32_t type = FourCharCode("back");
    const int before = OpenDescriptors();
    const int fd = Connect("GivenBack", type, 0);
    ASSERT_TRUE(IsChannel(fd));
    const std::string last = Message(kEndpointHost, GUEST_BUS_SINK, 17, "last");
    EXPECT_EQ(send(fd, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
    MessageClientClose(fd);
    EXPECT_TRUE(WaitForGuestMessage(GUEST_BUS_SINK, 17, "last"));
    EXPECT_TRUE(WaitForOpenDescriptors(before));
    GuestSend(type, 0, "");
    EXPECT_TRUE(LogShows("HostMessageSendOne: no subscriber for back:0"));

    // On the bus socket it gives nothing back, and subscribes nothing.
    const uint32_t plain = FourCharCode("plan");
    const std::string giveBack = std::string("\4\0\0\0", 4) + Bytes(&plain, sizeof(plain)) + std::string(4, '\0');
    EXPECT_EQ(Peer({"connect", "send", "subs", "0", Hex(giveBack), "subscribe", "echo", "18"}),
              "CONNECTED\nSUBSCRIBED 0\n");
    GuestSend(plain, 0, "");
    EXPECT_TRUE(LogShows("HostMessageSendOne: no subscriber for plan:0"));
}

TEST(HostMessageBus, ChannelsAreRefusedPastTheLimitAndTheBusServesOn) {
    // One peer takes every channel that is left and asks once more, keeping what it got; it is refused without a
    // descriptor and its plain socket is still served. The channels end with it, and the next ask is granted.
    const std::string root = Qor::RendezvousRoot();
    const std::string path = root + "/peer-greedy";
    const int held = ChannelsHeld();
    constexpr int kLimit = 256;
    ASSERT_LT(held, kLimit);
    const std::string refused = "Refusing host message channel for peer " + path + ": too many channels";
    const size_t refusedBefore = LogOccurrences(refused);
    EXPECT_EQ(Peer({"--bind", path, "connect", "channels", std::to_string(kLimit - held + 1), "subscribe", "echo",
                    "41", "send", "echo", "41", "6c656674", "expect", "1"}),
              "CONNECTED\nCHANNELS " + std::to_string(kLimit - held) + "\nREFUSED " + std::to_string(EMFILE) +
                  " 0\nSUBSCRIBED 0\nMESSAGE gust 0 echo 41 6c656674\n");
    EXPECT_TRUE(LogShows(refused));
    EXPECT_TRUE(WaitForCount(ChannelsHeld, held));
    unlink(path.c_str());

    const std::string next = root + "/peer-after-greedy";
    EXPECT_EQ(Peer({"--bind", next, "connect", "channel"}), "CONNECTED\nCHANNEL 0 1\n");
    EXPECT_TRUE(WaitForCount(ChannelsHeld, held));
    unlink(next.c_str());
    EXPECT_EQ(LogOccurrences(refused), refusedBefore + 1);
}

TEST(HostMessageBus, ChannelHandedToAnotherUserCarriesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const std::string path = Qor::RendezvousRoot() + "/peer-handed";
    const int before = OpenDescriptors();
    EXPECT_EQ(Peer({"--bind", path, "connect", "channel", "setuid", "send", "sink", "14", "6f7468"}),
              "CONNECTED\nCHANNEL 0 1\n");
    EXPECT_TRUE(LogShows("Dropping host message from " + path + " sent by user " + std::to_string(nobody->pw_uid)));
    EXPECT_TRUE(WaitForOpenDescriptors(before));
    unlink(path.c_str());
}

TEST(HostMessageBus, SubscriberThatStopsReadingKeepsItsOrderAndHoldsNothingElse) {
    const struct {
        const char* name;
        bool channel;
    } kCases[] = {{"Full", false}, {"FullChannel", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const uint32_t full = FourCharCode(c.channel ? "fulc" : "full");
        const int reader = c.channel ? Connect(c.name, full, -1) : ConnectPlain(c.name, full, -1);
        EXPECT_EQ(IsChannel(reader), c.channel);
        StopReading(reader, full);
        close(reader);
    }
}

TEST(HostMessageBus, GuestThreadsSendAtOnce) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPerThread = 500;
    const uint32_t type = FourCharCode("conc");
    const int reader = Connect("Concurrent", type, 0);
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, type] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const uint32_t words[2] = {t, i};
                GuestSend(type, 0, Bytes(words, sizeof(words)));
            }
        });
    }
    std::vector<uint32_t> next(kThreads, 0);
    for (uint32_t n = 0; n < kThreads * kPerThread; ++n) {
        const std::optional<GuestMessage> message = ReceiveOne(reader);
        ASSERT_TRUE(message.has_value()) << n;
        uint32_t words[2];
        ASSERT_EQ(message->body.size(), sizeof(words));
        memcpy(words, message->body.data(), sizeof(words));
        ASSERT_LT(words[0], kThreads);
        EXPECT_EQ(words[1], next[words[0]]++);
    }
    for (std::thread& sender : senders) sender.join();
}
