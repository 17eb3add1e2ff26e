/*
 * Tests the message client inside the test process, with a fake bus on the other end of its
 * sockets. The sandbox comes first, then the bus, then the connection, which subscribes its
 * endpoints before it returns. A failed connection yields -1 and is told apart by errno. The
 * buffer walker needs no bus and is fed hand-built bytes, including messages cut short and a false
 * length.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"
#include "Tests/Support/FakeBus.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr uint32_t kSample = FourCharCode("smpl");

// Subscribes two ids of one type under the name "Sample", which also decides the path of the
// client's own socket. Returns the descriptor, which the caller closes, or -1 with errno set.
int Connect(int bufferSize = kMessageClientDefaultBufferSize) {
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kSample, -1}, {kSample, 7}};
    return MessageClientConnectToKalWithBufferSize("Sample", endpoints, 2, bufferSize);
}

struct Collected {
    std::vector<std::pair<QOR_MESG_HEADER, std::string>> messages;
};

// Copies the header out first, because a message can start at any offset in the buffer and reading
// it in place could be misaligned. The body follows the header directly and is copied too, so the
// results outlive the buffer.
void Collect(void* user, const QOR_MESG_HEADER* unaligned) {
    QOR_MESG_HEADER header;
    memcpy(&header, unaligned, sizeof(header));
    static_cast<Collected*>(user)->messages.emplace_back(
        header, std::string(reinterpret_cast<const char*>(unaligned) + sizeof(header), header.length));
}

// Builds the bytes of one message from the host endpoint: a 24-byte header, then exactly as many
// body bytes as its length field says.
std::string Message(uint32_t type, int32_t id, const std::string& body) {
    QOR_MESG_HEADER header {{kEndpointHost, 0}, {type, id}, static_cast<uint32_t>(body.size()), 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
}

}  // namespace

TEST(MessageClient, SubscribesEveryEndpointAndExchangesMessages) {
    Sandbox sandbox;
    FakeBus bus("ok");
    const int fd = Connect();
    ASSERT_GE(fd, 0) << strerror(errno);
    // Subscriptions arrive in the order of the endpoint array.
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl -1");
    EXPECT_EQ(bus.readLine(), "SUBSCRIBE smpl 7");
    EXPECT_TRUE(FileExists(Qor::DeviceHelperSocketPath("Sample")));
    bus.command("send smpl 7 68656c6c6f");

    char buffer[256];
    size_t received = 0;
    ASSERT_EQ(MessageClientRecvSync(fd, buffer, sizeof(buffer), &received), 1);
    Collected collected;
    // The return value 1 means the buffer was used up exactly, with no partial message at its end.
    EXPECT_EQ(MessageClientProcessBuffer(buffer, received, Collect, &collected), 1);
    ASSERT_EQ(collected.messages.size(), 1u);
    EXPECT_EQ(collected.messages[0].first.target.type, kSample);
    EXPECT_EQ(collected.messages[0].second, "hello");

    const std::string out = Message(kSample, 3, "abc");
    size_t sent = 0;
    ASSERT_EQ(MessageClientSendSync(fd, out.data(), out.size(), &sent), 1);
    EXPECT_EQ(sent, out.size());
    EXPECT_EQ(bus.readLine(), "MESSAGE smpl 3 616263");

    // Removes the client's socket file but does not take over the descriptor, which is closed
    // separately below.
    MessageClientCleanup();
    EXPECT_FALSE(FileExists(Qor::DeviceHelperSocketPath("Sample")));
    close(fd);
}

// A restarted service recreates the private directory while the old helpers are still on their way out: an old
// helper's clean-up must not take the socket that its successor bound at the same path.
TEST(MessageClient, CleanupLeavesASocketBoundLaterAtTheSamePath) {
    Sandbox sandbox;
    FakeBus bus("ok");
    const int fd = Connect();
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string path = Qor::DeviceHelperSocketPath("Sample");
    // From here on the path is free, and the socket bound below is a different file under the same
    // name. The clean-up therefore cannot go by the path alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int successor = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(successor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    MessageClientCleanup();
    EXPECT_TRUE(FileExists(path));
    close(successor);
    close(fd);
}

TEST(MessageClient, RefusedSubscriptions) {
    const struct {
        const char* mode;
        int error;
    } cases[] = {{"short", EPROTO}, {"badcode", EPROTO}, {"status1", ENODEV}};
    for (const auto& c : cases) {
        // A new sandbox and bus for each mode, so that nothing left by one refusal affects the
        // next.
        Sandbox sandbox;
        FakeBus bus(c.mode);
        // Cleared so that a value left by an earlier call cannot pass for the expected error.
        errno = 0;
        EXPECT_EQ(Connect(), -1) << c.mode;
        EXPECT_EQ(errno, c.error) << c.mode;
    }
}

TEST(MessageClient, QuietBusTimesOutAfterFiveSeconds) {
    Sandbox sandbox;
    FakeBus bus("silent");
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(Connect(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Only a lower bound, with 100 ms of slack below the five seconds; a slow machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST(MessageClient, NoBusMeansNoConnection) {
    Sandbox sandbox;
    // No bus is created here, so the test makes the private directory itself, with owner-only
    // rights; the failure then comes from the absent bus.
    ASSERT_EQ(mkdir(Qor::InstancePrivateDir().c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(Connect(), -1);
    // Either there is no socket file, or there is one with nobody behind it.
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << strerror(errno);
}

TEST(MessageClient, RefusesABusThatOthersCouldReach) {
    Sandbox sandbox;
    FakeBus bus("ok");
    // The bus would answer, but group and others can now enter its directory, and the client must
    // refuse for that reason alone.
    ASSERT_EQ(chmod(Qor::InstancePrivateDir().c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(Connect(), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST(MessageClientProcessBuffer, WalksWholeMessagesOnly) {
    const std::string two = Message(kSample, 1, "first") + Message(kSample, 2, "");
    std::string huge = Message(kSample, 3, "x");
    const uint32_t absurd = 0xFFFFFFF0u;
    // Offset 16 is the length field, after two endpoints of 8 bytes each. In 32 bits 0xFFFFFFF0 +
    // 24 wraps round to 8, which would seem to fit this 25-byte buffer.
    memcpy(huge.data() + 16, &absurd, sizeof(absurd));
    // Whole messages are delivered even when the walk then fails: the cut buffers return 0 after
    // two calls. 10 bytes end inside the third header, while 26 hold that header and only two of
    // its five body bytes. An empty buffer counts as success.
    const struct {
        const char* name;
        std::string buffer;
        int result;
        size_t calls;
    } cases[] = {
        {"empty", "", 1, 0},
        {"two whole", two, 1, 2},
        {"two and ten bytes of a third", two + Message(kSample, 3, "third").substr(0, 10), 0, 2},
        {"header cut in the body", two + Message(kSample, 3, "third").substr(0, 26), 0, 2},
        {"23 bytes", std::string(23, '\0'), 0, 0},
        {"length that would wrap", huge, 0, 0},
    };
    for (const auto& c : cases) {
        Collected collected;
        EXPECT_EQ(MessageClientProcessBuffer(c.buffer.data(), c.buffer.size(), Collect, &collected), c.result) << c.name;
        EXPECT_EQ(collected.messages.size(), c.calls) << c.name;
    }
    Collected collected;
    MessageClientProcessBuffer(two.data(), two.size(), Collect, &collected);
    EXPECT_EQ(collected.messages[0].second, "first");
    // The second message has no body and still gets its own call.
    EXPECT_EQ(collected.messages[1].first.target.id, 2);
}

TEST(MessageClient, RefusesANameTooLongForASocketAddress) {
    Sandbox sandbox;
    FakeBus bus("ok");
    // Longer than the path field of a socket address, whatever directory stands before it.
    const std::string name(200, 'n');
    // Where the name's socket path, cut to the address field, would lead: another client's socket may live there.
    const std::string cut = Qor::DeviceHelperSocketPath(name).substr(0, sizeof(sockaddr_un::sun_path) - 1);
    // A plain file stands in for the other client's socket; it only has to exist, so that its
    // removal would be noticed.
    const int other = open(cut.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_NE(other, -1) << strerror(errno);
    close(other);
    const MESSAGE_CLIENT_ENDPOINT endpoint {kSample, -1};
    errno = 0;
    EXPECT_EQ(MessageClientConnectToKal(name.c_str(), &endpoint, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    struct stat kept {};
    // The refusal must come before anything is unlinked at the shortened path.
    EXPECT_EQ(stat(cut.c_str(), &kept), 0) << "the client removed " << cut;
}
