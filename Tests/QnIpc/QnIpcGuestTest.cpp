// Qn IPC end to end: the library (directly and as transport 2 of the renderer's socket layer) against the test
// guest kernel's peer inside the real service, through the service's bus. The guest checks and reports what reaches
// it; the library's own lines are read from the front-end's log.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "Core/Shared/MessageProtocol.h"
#include "Opengl/Common/PgaSocket.h"
#include "QnIpc/QnIpc.h"
#include "Tests/QnIpc/QnIpcRig.h"

// The guest's view of the protocol is its own; it has to agree with the library's byte for byte.
static_assert(GUEST_QNIPC_ENDPOINT == kEndpointIpc);
static_assert(sizeof(GUEST_QNIPC_MESSAGE) == sizeof(qn_ipc_message) &&
              offsetof(GUEST_QNIPC_MESSAGE, operation) == offsetof(qn_ipc_message, operation) &&
              offsetof(GUEST_QNIPC_MESSAGE, clientIdLow) == offsetof(qn_ipc_message, client_id_low) &&
              offsetof(GUEST_QNIPC_MESSAGE, senderPort) == offsetof(qn_ipc_message, sender_port) &&
              offsetof(GUEST_QNIPC_MESSAGE, receiverPort) == offsetof(qn_ipc_message, receiver_port) &&
              offsetof(GUEST_QNIPC_MESSAGE, length) == offsetof(qn_ipc_message, length) &&
              offsetof(GUEST_QNIPC_MESSAGE, sequence) == offsetof(qn_ipc_message, sequence));
// Turns the guest's constant into a plain int, so the comparisons below don't depend on the type
// its header gives it.
constexpr int Operation(int operation) { return operation; }
static_assert(Operation(GUEST_QNIPC_CONNECT) == QN_OP_CONNECT && Operation(GUEST_QNIPC_DATA) == QN_OP_DATA &&
              Operation(GUEST_QNIPC_CLOSE) == QN_OP_CLOSE && Operation(GUEST_QNIPC_SHUTDOWN) == QN_OP_SHUTDOWN);
static_assert(GUEST_QNIPC_FIRST_PORT == kQnIpcFirstPort && GUEST_QNIPC_PORTS == kQnIpcPortCount &&
              GUEST_QNIPC_MAX_DATA == kQnIpcMaxData);

namespace {

using namespace QnIpcRig;
using TestSupport::LinesContaining;
using namespace std::chrono_literals;

// The tests share one guest peer for the whole process, so service, guest and both logs carry over
// from test to test. That is why a test that counts log lines first takes the number already
// there, and why ports and sockets have to be given back.
class QnIpcGuest : public ::testing::Test {
protected:
    // The first call of Peer() starts the service. A failure here is fatal, so the test's body
    // does not run against a peer that is not up.
    void SetUp() override { ASSERT_TRUE(Peer().started()) << Peer().coreLog(); }

    GuestPeer& peer() { return Peer(); }
};

// A host socket of the library connected to the guest's port.
int Connect(int guestPort) {
    // The checks are EXPECTs because an ASSERT can only be used in a function returning void.
    // After a failure the caller still gets the socket number and goes on with it.
    const int socket = qn_ipc_socket();
    EXPECT_GE(socket, 0);
    EXPECT_EQ(qn_ipc_connect(socket, guestPort), 0);
    return socket;
}

// A bound host socket and the connection the guest's slot makes to it.
struct Accepted {
    int listener;
    int connection;
};

// The bind comes before the guest's connect, which needs a listener to arrive at; the accept then
// waits for that connection. A bound socket accepts without a separate qn_ipc_listen. The caller
// closes both sockets.
Accepted AcceptSlot(GuestPeer& peer, int port, uint32_t slot, uint32_t clientId) {
    const int listener = qn_ipc_socket();
    EXPECT_EQ(qn_ipc_bind(listener, port), 0);
    peer.connectSlot(slot, port, clientId);
    return {listener, qn_ipc_accept(listener)};
}

// Everything until the end of the stream.
std::string ReadToEnd(int socket) {
    // The loop ends on 0, the end of the stream, or on a negative error, and only 0 passes the
    // check after it. It blocks until the peer closes, so use it only on a stream whose end is
    // coming.
    std::string bytes;
    char buffer[65536];
    int got;
    while ((got = qn_ipc_recv(socket, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(got, 0);
    return bytes;
}

// Runs call on a thread of its own; waitBlocked() returns once that thread sleeps in the kernel as waiting in the
// library does: on a futex, or in a poll of the bus when the caller receives its reply itself.
class BlockingCall {
public:
    // The thread starts here and publishes its id before it makes the call, so waitBlocked() can
    // tell a thread that has not begun (id 0) from one that is running.
    explicit BlockingCall(std::function<int()> call)
        : thread_([this, call] {
              tid_ = gettid();
              result_ = call();
          }) {}
    // Destroying a joinable std::thread ends the process, so a call whose result was never asked
    // for is joined here. The call therefore has to return before this object goes out of scope.
    ~BlockingCall() {
        if (thread_.joinable()) thread_.join();
    }
    void waitBlocked() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t tid = tid_.load();
            if (tid != 0) {
                // The kernel's file starts with the number of the system call the thread is
                // blocked in, or says "running".
                const std::string syscall =
                    TestSupport::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
                for (const long waiting : {SYS_futex, SYS_poll}) {
                    // The space makes the number match whole: on x86-64 poll is 7, and "7 " does
                    // not match a line that starts with 72.
                    if (syscall.rfind(std::to_string(waiting) + " ", 0) == 0) return;
                }
            }
            std::this_thread::yield();
        }
        ADD_FAILURE() << "the call never blocked";
    }
    // To be called once, since a second join throws. The join also orders the thread's write of
    // result_ before this read, so a plain int is enough.
    int result() {
        thread_.join();
        return result_;
    }

private:
    std::atomic<pid_t> tid_ {0};
    // Differs from the 0 and -1 that the tests expect of a blocked call.
    int result_ = -2;
    // Stays the last member: members are initialised in the order of their declaration, and the
    // new thread writes tid_ and result_ at once.
    std::thread thread_;
};

// Takes the low byte of each number and moves the caller's generator on, so one seed gives the
// same sequence of streams in each run.
std::string RandomBytes(size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Writes the stream through the socket layer in random write sizes while another thread reads the echo back in
// random read sizes; answers what came back.
std::string EchoThroughLayer(PgaSocket* socket, const std::string& stream, uint32_t seed) {
    std::string back(stream.size(), '\0');
    // Reading on a second thread drains the echo while the stream is still being written, so
    // writing a long stream does not first pile up its whole echo.
    std::thread reader([&] {
        std::mt19937 random(seed + 1);
        for (size_t done = 0; done < back.size();) {
            // Between 1 and 50000 bytes, cut to what is left, so the last read ends exactly at the
            // end of the stream and does not wait for bytes that never come.
            const size_t piece = std::min<size_t>(back.size() - done, 1 + random() % 50000);
            // A failed ASSERT leaves only this lambda. The rest of back stays zero, and the
            // caller's comparison has to notice it.
            ASSERT_EQ(PgaSocketReadAll(socket, back.data() + done, static_cast<unsigned>(piece)), 0);
            done += piece;
        }
    });
    // The reader uses seed + 1, so the sizes of the reads are drawn independently of the writes
    // and the two sets of boundaries don't line up.
    std::mt19937 random(seed);
    for (size_t done = 0; done < stream.size();) {
        const size_t piece = std::min<size_t>(stream.size() - done, 1 + random() % 100000);
        EXPECT_EQ(PgaSocketWriteAll(socket, stream.data() + done, static_cast<int>(piece)), 0);
        done += piece;
    }
    reader.join();
    return back;
}

}  // namespace

TEST_F(QnIpcGuest, StreamsThroughTransportTwoComeBackByteForByte) {
    ASSERT_EQ(PgaSocketLibInit(PGA_TRANSPORT_QNIPC), 0);
    PgaSocket socket;
    ASSERT_EQ(PgaSocketInit(&socket), 0);
    // The client side connects to Qn port 9000, where the guest echoes.
    ASSERT_EQ(PgaSocketInitClient(&socket), 0);
    std::mt19937 random(23);
    // The counters are global to the process and include what other tests moved, so only the
    // difference across this test is checked.
    uint64_t read0 = 0, written0 = 0;
    PgaSocketGetGlobalStats(&read0, &written0);
    uint64_t total = 0;
    // One byte, the largest single piece, one byte more than fits in a piece, and 1 MiB. Together
    // they make 1 + 32768 + 32769 + 1048576 = 1114114 bytes, which both counters must have grown
    // by.
    for (const size_t size : {size_t {1}, size_t {32768}, size_t {32769}, size_t {1} << 20}) {
        SCOPED_TRACE(size);
        const std::string stream = RandomBytes(size, random);
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 1 MiB of random bytes
        // twice.
        EXPECT_TRUE(EchoThroughLayer(&socket, stream, static_cast<uint32_t>(size)) == stream);
        total += size;
    }
    uint64_t read1 = 0, written1 = 0;
    PgaSocketGetGlobalStats(&read1, &written1);
    EXPECT_EQ(read1 - read0, total);
    EXPECT_EQ(written1 - written0, total);
    PgaSocketDestroy(&socket);
    EXPECT_EQ(socket.fd, -1);
}

TEST_F(QnIpcGuest, SeventyThousandBytesReachTheGuestInThreePieces) {
    ASSERT_EQ(PgaSocketLibInit(PGA_TRANSPORT_QNIPC), 0);
    // The layer's client always goes to port 9000: this connection is made directly to the guest's logging port.
    const std::string data = "guest: Qn IPC: DATA of ";
    // Earlier tests may have used the logging port too; the lines up to this count are theirs and
    // are skipped below.
    const size_t before = LinesContaining(peer().coreLog(), data).size();
    PgaSocket socket;
    // The library's socket number goes straight into fd, in place of PgaSocketInit and
    // PgaSocketInitClient; the layer's write, read and destroy then work on it.
    socket.fd = Connect(kGuestLoggingPort);
    std::mt19937 random(70000);
    const std::string stream = RandomBytes(70000, random);
    std::string back(stream.size(), '\0');
    ASSERT_EQ(PgaSocketWriteAll(&socket, stream.data(), static_cast<int>(stream.size())), 0);
    ASSERT_EQ(PgaSocketReadAll(&socket, back.data(), static_cast<unsigned>(back.size())), 0);
    EXPECT_TRUE(back == stream);
    PgaSocketDestroy(&socket);

    const std::string port = " bytes on port " + std::to_string(kGuestLoggingPort);
    // 70000 - 2 * 32768 = 4464 is the last piece. Its line is waited for because the echo can be
    // back before the log is written.
    ASSERT_TRUE(peer().waitGuestLine("Qn IPC: DATA of 4464" + port));
    const std::vector<std::string> lines = LinesContaining(peer().coreLog(), data);
    std::vector<std::string> sizes;
    // Keeps what follows the common prefix, for example "4464 bytes on port ...", so the
    // comparison below checks sizes, order and number of the pieces at once.
    for (size_t i = before; i < lines.size(); ++i) sizes.push_back(lines[i].substr(lines[i].find(data) + data.size()));
    EXPECT_EQ(sizes, (std::vector<std::string> {"32768" + port, "32768" + port, "4464" + port}));
}

TEST_F(QnIpcGuest, HostListensAndTheGuestsStreamArrivesWhole) {
    ASSERT_EQ(PgaSocketLibInit(PGA_TRANSPORT_QNIPC), 0);
    PgaSocket server;
    ASSERT_EQ(PgaSocketInitServer(&server), 0);
    // A second server on the same port is refused, and gives its socket back.
    PgaSocket second;
    EXPECT_NE(PgaSocketInitServer(&second), 0);
    EXPECT_EQ(second.fd, -1);
    EXPECT_TRUE(peer().waitHostLine("PGA: ERROR: Failed to bind QNIPC server socket: port 9000, err -1"));

    // The guest connects and sends before the host accepts, so the connection and its first data
    // have to wait in the library until PgaSocketAccept takes them.
    peer().connectSlot(0, 9000, 0x5151);
    peer().sendPattern(0, 100000, 7000);
    PgaSocket* accepted = PgaSocketAccept(&server);
    ASSERT_NE(accepted, nullptr);
    std::string stream(100000, '\0');
    ASSERT_EQ(PgaSocketReadAll(accepted, stream.data(), static_cast<unsigned>(stream.size())), 0);
    // The expected bytes are computed here from slot and offset, so a lost, repeated or swapped
    // piece shows up as a difference.
    EXPECT_TRUE(stream == Pattern(0, 0, stream.size()));
    // What goes back reaches the guest in order.
    ASSERT_EQ(PgaSocketWriteAll(accepted, stream.data(), static_cast<int>(stream.size())), 0);
    // A round trip through the guest before the close, so that the guest has dealt with the echoed
    // bytes by the time it sees the connection end and prints its totals.
    peer().sync();
    PgaSocketDestroy(accepted);
    // PgaSocketAccept hands over an allocated PgaSocket: destroying it closes the connection, and
    // deleting it releases the memory.
    delete accepted;
    ASSERT_TRUE(peer().waitGuestLine("Qn IPC slot 0 closed by the host: sent 100000, back 100000 bytes, pattern matches"))
        << peer().coreLog();

    // A connection nobody accepted is closed towards the guest when the server goes; then the port is free again.
    peer().connectSlot(1, 9000, 0x5152);
    // Makes sure the connection of slot 1 is pending at the listener before the server goes;
    // otherwise there would be nothing to close towards the guest.
    peer().sync();
    PgaSocketDestroy(&server);
    EXPECT_TRUE(peer().waitGuestLine("Qn IPC slot 1 closed by the host: sent 0, back 0 bytes, pattern matches"))
        << peer().coreLog();
    ASSERT_EQ(PgaSocketInitServer(&server), 0);
    PgaSocketDestroy(&server);
}

// The library's behaviour at its edges, one row per case.
struct EdgeCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores only.
    const char* name;
    std::function<void(GuestPeer&)> run;
};

// Lets GoogleTest show a row by its name; without it the parameter would be printed as raw bytes.
void PrintTo(const EdgeCase& edgeCase, std::ostream* out) { *out << edgeCase.name; }

class QnIpcEdge : public QnIpcGuest, public ::testing::WithParamInterface<EdgeCase> {};

// A failed ASSERT in a row returns from the row's function only. Nothing follows the call here, so
// the test ends with it all the same.
TEST_P(QnIpcEdge, Holds) { GetParam().run(peer()); }

const EdgeCase kEdgeCases[] = {
    {"SecondBindIsRefused",
     [](GuestPeer& peer) {
         const int first = qn_ipc_socket();
         const int second = qn_ipc_socket();
         ASSERT_EQ(qn_ipc_bind(first, 9050), 0);
         // The refusal leaves the second socket open and unbound: the same number binds
         // successfully below once the first has given the port up.
         EXPECT_EQ(qn_ipc_bind(second, 9050), -1);
         EXPECT_TRUE(peer.waitHostLine("QnIpc: ERROR: bind: port 9050 for socket " + std::to_string(second) +
                                       " already in use"));
         EXPECT_TRUE(peer.waitHostLine("QnIpc: INFO: Allocating preferred port 9050"));
         EXPECT_EQ(qn_ipc_close(first), 0);
         EXPECT_EQ(qn_ipc_bind(second, 9050), 0);
         EXPECT_EQ(qn_ipc_close(second), 0);
     }},
    {"ReadsNeverSpanMessages",
     [](GuestPeer& peer) {
         const Accepted host = AcceptSlot(peer, 9051, 2, 0x6002);
         ASSERT_GE(host.connection, 0);
         peer.sendPattern(2, 25);
         peer.sendPattern(2, 5);
         std::string bytes;
         char buffer[10];
         // Messages of 25 and 5 bytes read through a buffer of 10: the first gives 10, 10 and 5,
         // and the third read stops there although 5 more bytes may be queued. A stream that
         // joined messages could give 10 there.
         for (const int expected : {10, 10, 5, 5}) {
             ASSERT_EQ(qn_ipc_recv(host.connection, buffer, sizeof(buffer)), expected);
             bytes.append(buffer, static_cast<size_t>(expected));
         }
         EXPECT_TRUE(bytes == Pattern(2, 0, 30));
         qn_ipc_close(host.connection);
         qn_ipc_close(host.listener);
     }},
    {"QueuedDataOutlivesThePeersClose",
     [](GuestPeer& peer) {
         const Accepted host = AcceptSlot(peer, 9052, 3, 0x6003);
         peer.sendPattern(3, 30, 10);
         peer.closeSlot(3);
         // Lets the data and the close arrive before the first read, which is the case under test:
         // the queue is read to its end even though the peer is already gone.
         peer.sync();
         EXPECT_TRUE(ReadToEnd(host.connection) == Pattern(3, 0, 30));
         // The end of the stream stays: asking again gives 0 once more and does not block.
         EXPECT_EQ(qn_ipc_recv(host.connection, nullptr, 0), 0);
         // Closed by the peer, the socket sends nothing.
         EXPECT_EQ(qn_ipc_send(host.connection, "x", 1), -1);
         EXPECT_EQ(qn_ipc_close(host.connection), 0);
         qn_ipc_close(host.listener);
     }},
    {"ShutdownWakesEveryReaderOfItsClient",
     [](GuestPeer& peer) {
         const int listener = qn_ipc_socket();
         ASSERT_EQ(qn_ipc_bind(listener, 9053), 0);
         peer.connectSlot(4, 9053, 0x777);
         peer.connectSlot(5, 9053, 0x777);
         peer.connectSlot(6, 9053, 0x778);
         // The connections are expected in the order the guest made them: slots 4 and 5 of client
         // 0x777, then slot 6 of client 0x778.
         const int connections[] = {qn_ipc_accept(listener), qn_ipc_accept(listener), qn_ipc_accept(listener)};
         char bytes[2];
         BlockingCall first([&] { return qn_ipc_recv(connections[0], &bytes[0], 1); });
         BlockingCall second([&] { return qn_ipc_recv(connections[1], &bytes[1], 1); });
         // Both readers must be asleep before the shutdown is sent. A reader that came later would
         // find the socket already ended and would not show that sleeping ones are woken.
         first.waitBlocked();
         second.waitBlocked();
         // The shutdown names the client id and no slot or port, so one message has to end both
         // connections of 0x777.
         peer.command(GUEST_QNIPC_SHUTDOWN_CLIENT, 0x777, 0, 0);
         EXPECT_EQ(first.result(), 0);
         EXPECT_EQ(second.result(), 0);
         EXPECT_TRUE(peer.waitHostLine("QnIpc: INFO: shutdown received probably for socket " +
                                       std::to_string(connections[1])));
         // Another client's connection goes on.
         peer.sendPattern(6, 3);
         char three[3];
         EXPECT_EQ(qn_ipc_recv(connections[2], three, 3), 3);
         for (const int connection : connections) qn_ipc_close(connection);
         qn_ipc_close(listener);
     }},
    {"OneGapLineForASkippedNumberAndNoneForANewCount",
     [](GuestPeer& peer) {
         const std::string gap = "*** MESSAGES HAVE BEEN DROPPED ***";
         // The log is shared by the tests, so only the growth from here on counts.
         const size_t before = LinesContaining(peer.hostLog(), gap).size();
         const int socket = Connect(kGuestEchoPort);
         // The guest's count starts again at 0: no gap, whatever came before.
         peer.command(GUEST_QNIPC_SEQUENCE, 0, 0, 0);
         char byte = 'g';
         // The six echoes carry the numbers 0 to 5. Setting the count to 7 then skips 6, and the
         // two echoes after it carry 7 and 8: the first is a gap, the second follows on, so
         // exactly one line is added.
         for (int i = 0; i <= 5; ++i) {
             ASSERT_EQ(qn_ipc_send(socket, &byte, 1), 1);
             ASSERT_EQ(qn_ipc_recv(socket, &byte, 1), 1);
         }
         peer.command(GUEST_QNIPC_SEQUENCE, 0, 0, 7);
         for (int i = 0; i < 2; ++i) {
             ASSERT_EQ(qn_ipc_send(socket, &byte, 1), 1);
             ASSERT_EQ(qn_ipc_recv(socket, &byte, 1), 1);
         }
         const std::vector<std::string> gaps = LinesContaining(peer.hostLog(), gap);
         // An ASSERT, because gaps.back() below needs at least one line.
         ASSERT_EQ(gaps.size(), before + 1);
         EXPECT_NE(gaps.back().find("QnIpc: ERROR: " + gap + ": prev seq 5, recvd 7"), std::string::npos);
         qn_ipc_close(socket);
     }},
    {"ClosingWakesWaitersAndFreesThePort",
     [](GuestPeer&) {
         const int listener = qn_ipc_socket();
         ASSERT_EQ(qn_ipc_bind(listener, 9054), 0);
         const int connection = Connect(kGuestEchoPort);
         BlockingCall acceptor([&] { return qn_ipc_accept(listener); });
         BlockingCall reader([&] {
             char byte;
             return qn_ipc_recv(connection, &byte, 1);
         });
         // Both threads have to be asleep in the library when their sockets are closed; the
         // closing alone must then end the two calls, accept with -1 and recv with 0.
         acceptor.waitBlocked();
         reader.waitBlocked();
         EXPECT_EQ(qn_ipc_close(listener), 0);
         EXPECT_EQ(qn_ipc_close(connection), 0);
         EXPECT_EQ(acceptor.result(), -1);
         EXPECT_EQ(reader.result(), 0);
         const int again = qn_ipc_socket();
         // Binding the same number again succeeds only if closing the listener released it.
         EXPECT_EQ(qn_ipc_bind(again, 9054), 0);
         qn_ipc_close(again);
     }},
    {"EmptySendSendsNothing",
     [](GuestPeer& peer) {
         const int socket = Connect(kGuestLoggingPort);
         EXPECT_EQ(qn_ipc_send(socket, "", 0), 0);
         EXPECT_EQ(qn_ipc_send(socket, "ab", 2), 2);
         char bytes[2];
         EXPECT_EQ(qn_ipc_recv(socket, bytes, 2), 2);
         // The empty send came first, so once the line of the two bytes is in the log, a line for
         // an empty message would be there as well. The count below covers the whole log, so it
         // also needs the other tests to cause no such line.
         EXPECT_TRUE(peer.waitGuestLine("Qn IPC: DATA of 2 bytes"));
         EXPECT_EQ(LinesContaining(peer.coreLog(), "Qn IPC: DATA of 0 bytes").size(), 0u);
         qn_ipc_close(socket);
     }},
    {"ANewConnectionOutlivesTheLateCloseOfTheLastOne",
     [](GuestPeer&) {
         // The guest answers a CLOSE with a CLOSE, which may come after the next connection is made: it takes
         // another port, so the answer finds no socket.
         const int first = Connect(kGuestEchoPort);
         EXPECT_EQ(qn_ipc_close(first), 0);
         const int second = Connect(kGuestEchoPort);
         // Twenty round trips keep the second connection busy while the answer to the first one's
         // close may still arrive; had it hit this socket, a send or a read would fail.
         for (int i = 0; i < 20; ++i) {
             char byte = static_cast<char>(i);
             ASSERT_EQ(qn_ipc_send(second, &byte, 1), 1);
             ASSERT_EQ(qn_ipc_recv(second, &byte, 1), 1);
             EXPECT_EQ(byte, static_cast<char>(i));
         }
         qn_ipc_close(second);
     }},
    {"NumbersAndStatesOutsideTheTableAreRefused",
     [](GuestPeer&) {
         // One socket stays open and unbound and the other is bound, so the table can try each
         // call in a state it does not fit.
         const int open = qn_ipc_socket();
         const int listening = qn_ipc_socket();
         ASSERT_EQ(qn_ipc_bind(listening, 9055), 0);
         char byte = 0;
         // The bad numbers sit at the edges: -1 and 128 for sockets, 8999 and 9128 for ports. The
         // calls on valid sockets must leave their state alone, since later rows use the same two
         // sockets and both must still close properly at the end.
         const std::pair<const char*, std::function<int()>> calls[] = {
             {"send -1", [&] { return qn_ipc_send(-1, &byte, 1); }},
             {"send 128", [&] { return qn_ipc_send(128, &byte, 1); }},
             {"recv 128", [&] { return qn_ipc_recv(128, &byte, 1); }},
             {"close 128", [&] { return qn_ipc_close(128); }},
             {"bind 128", [&] { return qn_ipc_bind(128, 9056); }},
             {"accept 1000", [&] { return qn_ipc_accept(1000); }},
             {"listen 128", [&] { return qn_ipc_listen(128); }},
             {"flush -1", [&] { return qn_ipc_flush(-1); }},
             {"setsockopt 128", [&] { return qn_ipc_setsockopt(128, 0, 0, nullptr, 0); }},
             {"send on an open socket", [&] { return qn_ipc_send(open, &byte, 1); }},
             {"recv on an open socket", [&] { return qn_ipc_recv(open, &byte, 1); }},
             {"accept on an open socket", [&] { return qn_ipc_accept(open); }},
             {"recv on a listening socket", [&] { return qn_ipc_recv(listening, &byte, 1); }},
             {"connect a listening socket", [&] { return qn_ipc_connect(listening, 9000); }},
             {"bind a listening socket", [&] { return qn_ipc_bind(listening, 9057); }},
             {"bind to port 8999", [&] { return qn_ipc_bind(open, 8999); }},
             {"bind to port 9128", [&] { return qn_ipc_bind(open, 9128); }},
             {"a piece of 32769 bytes", [&] {
                  const int socket = Connect(kGuestEchoPort);
                  const std::string big(32769, 'b');
                  // A single send takes up to 32768 bytes. One more is refused as a whole and not
                  // cut to fit; splitting is the work of the socket layer's PgaSocketWriteAll.
                  const int result = qn_ipc_send(socket, big.data(), static_cast<int>(big.size()));
                  qn_ipc_close(socket);
                  return result;
              }},
         };
         for (const auto& [name, call] : calls) {
             errno = 0;
             EXPECT_EQ(call(), -1) << name;
         }
         EXPECT_EQ(qn_ipc_close(open), 0);
         // The number is free after the first close, so a second one is refused like a number that
         // was never given out.
         EXPECT_EQ(qn_ipc_close(open), -1);
         EXPECT_EQ(qn_ipc_close(listening), 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, QnIpcEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(QnIpcGuest, MalformedBodiesAreDroppedAndTheStreamGoesOn) {
    const Accepted host = AcceptSlot(peer(), 9060, 7, 0x6007);
    ASSERT_GE(host.connection, 0);
    // Each row pairs a kind of bad message with the line the library logs for it. The oversized
    // one is a single byte over the library's buffer, 32813 against 32812.
    const struct {
        uint32_t kind;
        const char* line;
    } kinds[] = {
        {GUEST_QNIPC_SHORT, "QnIpc: ERROR: worker: message of 20 bytes is shorter than its header"},
        {GUEST_QNIPC_OVERSIZED,
         "QnIpc: ERROR: POSSIBLY FATAL!!!! INCOMING MESSAGE TOO BIG !!! bufsize 32812 incoming size 32813"},
        {GUEST_QNIPC_LENGTHS_DIFFER, "QnIpc: ERROR: message of operation 2 with length 100 carries 50 data bytes"},
        {GUEST_QNIPC_UNKNOWN, "QnIpc: ERROR: invalid message received: operation 5"},
        {GUEST_QNIPC_PORT_RANGE, "QnIpc: ERROR: message of operation 2 for ports out of range: sender port 8999"},
        {GUEST_QNIPC_EMPTY, "QnIpc: WARNING: empty DATA for local port 9060 dropped"},
        {GUEST_QNIPC_BEYOND_BUS, "QnIpc: ERROR: worker: invalid message received: ret 65536, Header.Length 65612"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.line);
        peer().command(GUEST_QNIPC_MALFORMED, 0, 7, kind.kind);
        // The round trip also shows that the transport survived this message; it throws if the
        // echo does not come back.
        peer().sync();
        EXPECT_TRUE(peer().waitHostLine(kind.line)) << peer().hostLog();
    }
    // Nothing of them reached the stream, which goes on with exactly what the guest sends next.
    peer().sendPattern(7, 40000);
    // Gives ReadToEnd its end. The pattern is expected from offset 0, so the bad messages must not
    // have added bytes or moved the slot's position, and 40000 bytes need more than one message.
    peer().closeSlot(7);
    EXPECT_TRUE(ReadToEnd(host.connection) == Pattern(7, 0, 40000));
    qn_ipc_close(host.connection);
    qn_ipc_close(host.listener);
}

TEST_F(QnIpcGuest, EightThreadsStreamOnEightSocketsAtOnce) {
    ASSERT_EQ(PgaSocketLibInit(PGA_TRANSPORT_QNIPC), 0);
    std::vector<std::thread> threads;
    std::atomic<int> intact {0};
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Socket and generator belong to this thread alone; what the threads share is the
            // library, its bus connection and the intact counter, which is atomic for that reason.
            PgaSocket socket;
            socket.fd = Connect(kGuestEchoPort);
            std::mt19937 random(t);
            bool same = true;
            for (int round = 0; round < 16; ++round) {
                // Up to 40000 bytes, so some rounds fit in one piece and others need two.
                const std::string bytes = RandomBytes(1 + random() % 40000, random);
                std::string back(bytes.size(), '\0');
                // After the first failure the remaining rounds are skipped by the short circuit:
                // the stream would be out of step, and further reads could wait for bytes that
                // never come.
                same = same && PgaSocketWriteAll(&socket, bytes.data(), static_cast<int>(bytes.size())) == 0 &&
                       PgaSocketReadAll(&socket, back.data(), static_cast<unsigned>(back.size())) == 0 &&
                       back == bytes;
            }
            PgaSocketDestroy(&socket);
            if (same) ++intact;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(intact.load(), 8);
}

// Signals interrupt the library's threads where they wait on the bus (a handler without SA_RESTART, as a caller
// may install one): the transport goes on and the stream stays whole.
TEST_F(QnIpcGuest, SignalsDoNotEndTheTransport) {
    struct sigaction action {};
    // The handler does nothing but has to exist: with it a signal interrupts a waiting system
    // call, while the default action would end the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    const pid_t self = getpid();
    const auto signalEveryThread = [self] {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return;
        while (const dirent* task = readdir(tasks)) {
            // The entries "." and ".." turn into 0 and are skipped. The calling thread is left out
            // too, and a thread that ended since the listing just makes the call fail, which is
            // ignored.
            const pid_t tid = static_cast<pid_t>(atoi(task->d_name));
            if (tid > 0 && tid != gettid()) syscall(SYS_tgkill, self, tid, SIGUSR2);
        }
        closedir(tasks);
    };
    const int socket = Connect(kGuestEchoPort);
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = RandomBytes(1 + random() % 3000, random);
        std::string back;
        // Sent right before each exchange, so the library's threads are interrupted where they
        // wait and then have to carry this round's bytes.
        signalEveryThread();
        ASSERT_EQ(qn_ipc_send(socket, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        char buffer[4096];
        // A round of at most 3000 bytes fits the buffer, but the loop does not rely on getting it
        // in one read.
        while (back.size() < bytes.size()) {
            const int got = qn_ipc_recv(socket, buffer, sizeof(buffer));
            ASSERT_GT(got, 0);
            back.append(buffer, static_cast<size_t>(got));
        }
        ASSERT_TRUE(back == bytes) << "round " << round;
    }
    qn_ipc_close(socket);
    // A thread that has not run since the last round still holds its signal; ignoring the signal discards it, so
    // the previous action (the default ends the process) cannot meet it.
    signal(SIGUSR2, SIG_IGN);
    sigaction(SIGUSR2, &previous, nullptr);
    // Looks at the whole front-end log: an interrupted wait must not have been reported as a
    // failed receive.
    EXPECT_EQ(LinesContaining(Peer().hostLog(), "MessageClientRecvSync() failed").size(), 0u);
}
