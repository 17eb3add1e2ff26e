// The bus between host processes and the test guest kernel inside Qor-Kal: the guest's receiver and echo endpoint
// reached by the bus client and by Python, messages that come before the receiver, and the frame-buffer attach
// mapped by an outside process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Core/Shared/MessageClient.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Guest/GuestBus.h"

namespace {

using namespace KalRig;

// Runs the service with a test guest kernel and exchanges bus messages with it from outside. Each
// test starts a guest scenario, waits for a log line that shows how far the guest has come, and
// then talks to it through the Python peer, whose printed lines are compared as a whole; the echo
// test also uses the bus client. A control message "quit" ends the guest, and only after the
// process has exited is the child disposed of.
class KalBus : public KalService {
protected:
    Child startGuest(const std::string& scenario, const std::string& readyLine) {
        configure(QOR_TEST_GUEST_KERNEL, scenario);
        Child kal = start();
        // This cannot be an ASSERT, which needs a function returning void, so after a missing line
        // the caller still gets the child and runs on.
        EXPECT_TRUE(logShows(readyLine)) << log();
        return kal;
    }

    // The Python peer's output lines, or its failure.
    std::string peer(const std::vector<std::string>& actions) {
        std::vector<std::string> argv = {QOR_PYTHON, SupportFile("bus_peer.py")};
        argv.insert(argv.end(), actions.begin(), actions.end());
        const RunResult result = RunProgram(argv);
        // The error text takes the place of the output, so a failed peer shows its reason in the
        // caller's comparison.
        return result.status == 0 ? result.out : "failed: " + result.err;
    }

    // Listening sockets stay open until the service has exited: with the listener closed, a send
    // to its path would fail with "Connection refused" instead of the expected error.
    std::vector<int> listeners_;
};

std::string Message(uint32_t type, int32_t id, const std::string& body) {
    // The size field counts the body alone, so an empty body makes a message of just the header.
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {type, id}, static_cast<uint32_t>(body.size()), 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
}

}  // namespace

TEST_F(KalBus, GuestEchoesThroughItsReceiver) {
    Child kal = startGuest("bus", "guest: Message receiver installed");

    // The client subscribes to the same type and id that its messages target, because the echo
    // comes back under that target.
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{GUEST_BUS_ECHO, 1}};
    const int client = MessageClientConnectToKal("Echo", endpoints, 1);
    ASSERT_GE(client, 0) << strerror(errno);
    // The last size makes header and body together exactly 65536 bytes, which is also the size of
    // the reply buffer.
    for (const size_t size : {size_t {0}, size_t {1}, size_t {4096}, size_t {65536 - sizeof(QOR_MESG_HEADER)}}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // 7 has no common factor with 256, so 256 bytes in a row all differ and shifted data
        // shows. Size 4096 starts 0, 7, 14.
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + size);
        const std::string sent = Message(GUEST_BUS_ECHO, 1, body);
        size_t count = 0;
        ASSERT_EQ(MessageClientSendSync(client, sent.data(), sent.size(), &count), 1);
        std::string reply(65536, '\0');
        ASSERT_EQ(MessageClientRecvSync(client, reply.data(), reply.size(), &count), 1) << strerror(errno);
        reply.resize(count);
        // Stopping here on a mismatch also guarantees that the reply holds a whole header for the
        // memcpy.
        ASSERT_EQ(reply.size(), sent.size());
        QOR_MESG_HEADER header;
        memcpy(&header, reply.data(), sizeof(header));
        // The message went out with a host source, so the guest must have put in its own while
        // keeping the target.
        EXPECT_EQ(header.source.type, kEndpointGuest);
        EXPECT_EQ(header.target.type, GUEST_BUS_ECHO);
        EXPECT_EQ(header.target.id, 1);
        EXPECT_EQ(reply.substr(sizeof(header)), body);
    }

    EXPECT_EQ(peer({"connect", "subscribe", "echo", "7", "send", "echo", "7", "68656c6c6f", "expect", "1", "control",
                    "quit"}),
              "CONNECTED\nSUBSCRIBED 0\nMESSAGE gust 0 echo 7 68656c6c6f\n");
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
    // The start line is expected twice: the first thread stops after the handoff, and another one
    // starts.
    ExpectInOrder(log(), {"Starting host message thread", "Performing host message thread handoff",
                          "Stopping host message thread", "Starting host message thread", "guest: Command thread stopping",
                          "Guest kernel returned 0", "Shutdown complete, exiting"});
}

TEST_F(KalBus, MessagesBeforeTheReceiverAreDropped) {
    Child kal = startGuest("bus-late", "guest: Running scenario bus-late");
    // Subscriptions and attaches are answered from the start; messages for the guest are not kept.
    EXPECT_EQ(peer({"connect", "subscribe", "echo", "3", "send", "echo", "3", "6561726c79", "attach"}),
              "CONNECTED\nSUBSCRIBED 0\nATTACH -1 0\n");
    EXPECT_TRUE(logShows("HostMessageDispatch: dropping message for echo:3, guest is not ready")) << log();

    // The signal lets the scenario go on to install its receiver. Sending before the log line
    // appears could lose the second message as well.
    kill(kal.pid, SIGUSR1);
    ASSERT_TRUE(logShows("guest: Message receiver installed")) << log();
    EXPECT_EQ(peer({"connect", "subscribe", "echo", "3", "send", "echo", "3", "6c617465", "expect", "1", "control",
                    "quit"}),
              "CONNECTED\nSUBSCRIBED 0\nMESSAGE gust 0 echo 3 6c617465\n");
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
}

TEST_F(KalBus, FrameBufferAttachPassesTheGuestsFrameBuffer) {
    Child kal = startGuest("bus", "guest: Message receiver installed");
    // The first attach comes too early and gets -1. The peer subscribes to ctrl 0 before it sends
    // the control message, so that it can wait for the ack; only then is the second attach sure to
    // find the frame buffer.
    EXPECT_EQ(peer({"connect", "attach", "subscribe", "ctrl", "0", "control", "framebuffer", "ack", "attach", "control",
                    "quit"}),
              "CONNECTED\n"
              "ATTACH -1 0\n"
              "SUBSCRIBED 0\n"
              "ACK 3 0\n"
              "ATTACH 0 1\n"
              "PATTERN vrxv 320x200x16 dirty=1 wrong=0\n");
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
}

// A subscriber whose socket path has become something else (a listening stream socket: EPROTOTYPE; a plain file in
// place of its folder: ENOTDIR) is the subscriber's own business: its messages are dropped with a line, and the
// service serves everyone else on.
TEST_F(KalBus, ASubscriberWhoseSocketChangedLosesItsMessagesOnly) {
    Child kal = startGuest("bus", "guest: Message receiver installed");
    const std::string folder = sandbox_.rendezvous() + "/subscriber";
    const std::string path = folder + "/socket";
    const struct {
        const char* name;
        std::function<void()> change;
        const char* error;
    } cases[] = {
        {"a listening stream socket in its place",
         [&] {
             // bind fails on a path that exists, so the subscriber's socket file has to go first.
             ASSERT_EQ(unlink(path.c_str()), 0);
             const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address {};
             address.sun_family = AF_UNIX;
             strcpy(address.sun_path, path.c_str());
             ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ASSERT_EQ(listen(listener, 1), 0);
             listeners_.push_back(listener);
         },
         "Protocol wrong type for socket"},
        {"a file in place of its folder",
         [&] {
             RemoveTree(folder);
             WriteFile(folder, "no folder");
         },
         "Not a directory"},
    };
    int id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(folder);
        std::filesystem::create_directory(folder);
        // The cases use echo 21 and 22, so a subscription left from the first cannot take the
        // second's message.
        const std::string target = std::to_string(++id);
        // This peer exits after subscribing, but its socket file stays, as the unlink above
        // requires, and the service still sends to that path.
        ASSERT_EQ(peer({"--bind", path, "connect", "subscribe", "echo", target}), "CONNECTED\nSUBSCRIBED 0\n");
        // A failed ASSERT inside the lambda leaves only the lambda, and the test goes on.
        c.change();
        // The sender learns nothing of the drop; only the service's log shows it.
        EXPECT_EQ(peer({"connect", "send", "echo", target, "6c6f7374"}), "CONNECTED\n");
        EXPECT_TRUE(logShows("Dropping message for peer " + path + ": " + c.error)) << log();
        // Everyone else is served as before.
        EXPECT_EQ(peer({"connect", "subscribe", "echo", "9", "send", "echo", "9", "6f6b", "expect", "1"}),
                  "CONNECTED\nSUBSCRIBED 0\nMESSAGE gust 0 echo 9 6f6b\n");
    }
    EXPECT_EQ(peer({"connect", "control", "quit"}), "CONNECTED\n");
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
    for (int listener : listeners_) close(listener);
}
