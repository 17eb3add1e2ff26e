// Prints what the host message bus carries between a host process and the test guest kernel inside Qor-Kal:
// host-to-guest and guest-to-host messages per second and MB/s for bodies of 64 B, 4 KiB and 60 KiB, and a
// ping-pong through the guest's echo endpoint next to a plain Unix datagram ping-pong between two processes, measured
// in the same run; "bus/plain" is the bus's ping-pong rate over the plain one (higher is better, 1 is as fast).
// "--quick" shortens every run (a smoke run for the test suite).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"
#include "Tests/Guest/GuestBus.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"
#include "Tests/Support/GuestCommand.h"

using namespace TestSupport;

namespace {

using Clock = std::chrono::steady_clock;

// Large enough for the biggest message of the run, a body of 61440 bytes with its header in front,
// which leaves almost 4 KiB spare.
constexpr size_t kBufferSize = 65536;
constexpr uint32_t kBench = GUEST_BUS_CODE('b', 'n', 'c', 'h');

struct Size {
    const char* name;
    size_t body;
    long rounds;  // ping-pong round trips
    long stream;  // messages one way
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "BusBench: %s: %s\n", what, strerror(errno));
    exit(1);
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The header's length field counts the body alone, while the string holds header and body: a body
// of 64 gives sizeof(header) + 64 bytes to send as one datagram.
std::string Message(uint32_t type, int32_t id, size_t body) {
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {type, id}, static_cast<uint32_t>(body), 0};
    std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
    message.resize(sizeof(header) + body, 'b');
    return message;
}

std::string Command(uint32_t operation, uint32_t type, uint32_t count, uint32_t size) {
    return TestSupport::GuestCommandMessage({operation, type, 0, count, size});
}

// The host's end makes the same calls as the plain ping-pong's (a blocking send and receive, one system call each),
// so that "bus/plain" is what the bus itself costs; a receive that waits the hang limit stops the run.
class Bus {
public:
    Bus() {
        // The ids have to match what is sent later: BusPingPong addresses its echo to id 1, and
        // sinkMessages waits for the answer on the control type. The id -1 takes every id of
        // kBench, so the stream arrives whatever id it carries.
        const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{GUEST_BUS_ECHO, 1}, {kBench, -1}, {GUEST_BUS_CONTROL, 0}};
        socket_ = MessageClientConnectToKal("BusBench", endpoints, 3);
        if (socket_ == -1) Fail("cannot connect to the bus");
        // The descriptor comes from the client library non-blocking. With the flag cleared a full
        // socket makes send wait, which paces the one-way stream, and the receive timeout turns a
        // lost message into a failed recv instead of an endless wait.
        const int flags = fcntl(socket_, F_GETFL);
        const timeval bound {static_cast<time_t>(kHangLimit.count()), 0};
        if (flags == -1 || fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) != 0) {
            Fail("cannot make the bus socket blocking");
        }
    }

    void send(const std::string& message) {
        if (::send(socket_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
            Fail("cannot send");
        }
    }

    // The next message's header.
    QOR_MESG_HEADER receive() {
        // The cast to a signed type matters: compared with the unsigned sizeof, a result of -1
        // would turn into a huge number and pass as a complete header. The body stays in buffer_
        // behind the header until the next receive.
        if (recv(socket_, buffer_, sizeof(buffer_), 0) < static_cast<ssize_t>(sizeof(QOR_MESG_HEADER))) {
            Fail("cannot receive");
        }
        QOR_MESG_HEADER header;
        memcpy(&header, buffer_, sizeof(header));
        return header;
    }

    // The guest's counter of sink messages, after every earlier message reached it.
    uint32_t sinkMessages() {
        send(Command(GUEST_BUS_REPORT, 0, 0, 0));
        // Other messages that still wait in the socket are dropped on the way to the answer. The
        // acknowledgement is then read from buffer_, so no further receive may come between this
        // loop and the copy.
        while (receive().target.type != GUEST_BUS_CONTROL) {
        }
        GUEST_BUS_ACK ack;
        memcpy(&ack, buffer_ + sizeof(QOR_MESG_HEADER), sizeof(ack));
        return ack.sinkMessages;
    }

private:
    int socket_ = -1;
    char buffer_[kBufferSize];
};

// One message is in flight at a time, and whatever arrives next counts as the reply without a look
// at its type. The socket therefore has to be empty on entry, or a leftover message would end a
// round early.
double BusPingPong(Bus& bus, const Size& size) {
    const std::string echo = Message(GUEST_BUS_ECHO, 1, size.body);
    const auto start = Clock::now();
    for (long i = 0; i < size.rounds; ++i) {
        bus.send(echo);
        bus.receive();
    }
    return Seconds(Clock::now() - start);
}

double HostToGuest(Bus& bus, const Size& size) {
    const std::string sink = Message(GUEST_BUS_SINK, 0, size.body);
    // The guest's counter runs on through all runs and sizes, so only its growth over this stream
    // says anything.
    const uint32_t before = bus.sinkMessages();
    const auto start = Clock::now();
    for (long i = 0; i < size.stream; ++i) bus.send(sink);
    // A finished send only means that the message was queued. The report request travels behind
    // the stream, so its answer shows that the guest has taken everything before it; the time
    // includes this one extra round trip.
    if (bus.sinkMessages() != before + size.stream) Fail("the guest missed messages");
    return Seconds(Clock::now() - start);
}

double GuestToHost(Bus& bus, const Size& size) {
    const auto start = Clock::now();
    bus.send(Command(GUEST_BUS_SEND, kBench, static_cast<uint32_t>(size.stream), static_cast<uint32_t>(size.body)));
    for (long i = 0; i < size.stream; ++i) {
        if (bus.receive().target.type != kBench) Fail("unexpected message");
    }
    const double elapsed = Seconds(Clock::now() - start);
    // Read after the time was taken, but it must be read: left in the socket, it would pass for
    // the first reply of the BusPingPong that follows.
    bus.receive();  // the command's acknowledgement
    return elapsed;
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path too long for the field is cut and still ends in a nul.
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
}

// The peer must already be bound, as connect fails on a path without a socket. The own address is
// bound too, because the echoing process replies to the sender's path.
int BoundSocket(const sockaddr_un& own, const sockaddr_un& peer) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 0x20000;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0) Fail("cannot bind");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) Fail("cannot connect");
    return fd;
}

// Two processes bounce a datagram of the bus message's size; an empty datagram ends the echoing one.
double PlainPingPong(const Size& size) {
    const sockaddr_un ping = Address(Qor::RendezvousRoot() + "/plain-ping");
    const sockaddr_un pong = Address(Qor::RendezvousRoot() + "/plain-pong");
    // The child writes one byte once its socket is bound, which keeps the parent from connecting
    // too early. Fork and setup stay outside the measured time.
    int ready[2];
    if (pipe(ready) != 0) Fail("cannot create a pipe");
    const pid_t echo = fork();
    if (echo == 0) {
        // The path outlives the socket of the run before, and bind refuses a path that exists.
        unlink(pong.sun_path);
        const int own = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The child leaves with _exit, so table text still buffered in the stdio copy it inherited
        // is not printed a second time.
        if (bind(own, reinterpret_cast<const sockaddr*>(&pong), sizeof(pong)) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        std::vector<char> buffer(kBufferSize);
        sockaddr_un from {};
        socklen_t length = sizeof(from);
        ssize_t n;
        while ((n = recvfrom(own, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length)) > 0) {
            sendto(own, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            // recvfrom overwrites length with the size of the address it returned, so the full
            // size is restored before the next call.
            length = sizeof(from);
        }
        _exit(0);
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1) Fail("echo process did not start");
    close(ready[0]);
    close(ready[1]);
    unlink(ping.sun_path);
    const int own = BoundSocket(ping, pong);
    const std::string message = Message(GUEST_BUS_ECHO, 1, size.body);
    std::vector<char> buffer(kBufferSize);
    const auto start = Clock::now();
    for (long i = 0; i < size.rounds; ++i) {
        if (send(own, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) Fail("cannot send");
        if (recv(own, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(message.size())) Fail("cannot receive");
    }
    const double elapsed = Seconds(Clock::now() - start);
    // The empty datagram makes recvfrom return 0 and ends the child's loop. Waiting for the child
    // leaves no zombie and no second echo process beside the next run.
    send(own, "", 0, 0);
    waitpid(echo, nullptr, 0);
    close(own);
    return elapsed;
}

// MB are millions of bytes: 100000 messages of 64 bytes in 0.5 s give 200000 msg/s and 12.8 MB/s.
std::string Rate(double count, const char* unit, double bytes, double seconds) {
    char text[64];
    snprintf(text, sizeof(text), "%9.0f %s %8.1f MB/s", count / seconds, unit, bytes / seconds / 1e6);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    long runs = 5;
    ParseBenchArguments(argc, argv, "BusBench",
                        "the message bus's rates both ways and its ping-pong next to a plain datagram ping-pong",
                        {{"--quick", "a short run that only shows the program works", nullptr, &quick},
                         {"--runs", "runs of every measurement; figures are their medians", &runs, nullptr, 1}});
    // Applied after parsing, so "--quick" wins over any "--runs".
    if (quick) runs = 1;
    // A quick run divides the counts by 100: 60 KiB is left with 20 round trips and 40 messages
    // each way.
    const long scale = quick ? 100 : 1;
    const Size sizes[] = {
        {"64 B", 64, 20000 / scale, 100000 / scale},
        {"4 KiB", 4096, 10000 / scale, 40000 / scale},
        {"60 KiB", 61440, 2000 / scale, 4000 / scale},
    };

    Sandbox sandbox;
    sandbox.writeGuid("BENCH");
    Child kal = StartBenchmarkService(
        sandbox, "BusBench",
        {.kernel = QOR_TEST_GUEST_KERNEL, .bootParameters = "qor.scenario=bus", .memory = 128 << 20},
        "guest: Message receiver installed");

    Bus bus;
    printf("Host message bus with the test guest kernel (bodies; MB/s count body bytes, both ways for ping-pongs), "
           "median of %ld runs\n", runs);
    printf("%-7s %-30s %-30s %-30s %-30s %s\n", "body", "host to guest", "guest to host", "ping-pong through the guest",
           "plain datagram ping-pong", "bus/plain");
    for (const Size& size : sizes) {
        // The runs alternate between the bus and its peer, so that both see the same load; medians of the times.
        std::vector<double> ins, outs, busPingPongs, plainPingPongs;
        for (long run = 0; run < runs; ++run) {
            ins.push_back(HostToGuest(bus, size));
            outs.push_back(GuestToHost(bus, size));
            busPingPongs.push_back(BusPingPong(bus, size));
            plainPingPongs.push_back(PlainPingPong(size));
        }
        const double in = Median(ins);
        const double out = Median(outs);
        const double busPingPong = Median(busPingPongs);
        const double plainPingPong = Median(plainPingPongs);
        const double stream = static_cast<double>(size.stream);
        const double rounds = static_cast<double>(size.rounds);
        const double body = static_cast<double>(size.body);
        // The medians are times for the same number of rounds, so plain over bus equals the bus's
        // rate over the plain one: 0.2 s plain against 0.4 s on the bus prints 0.50. A round trip
        // carries its body twice, hence the factor 2; headers are not counted.
        printf("%-7s %-30s %-30s %-30s %-30s %.2f\n", size.name, Rate(stream, "msg/s", stream * body, in).c_str(),
               Rate(stream, "msg/s", stream * body, out).c_str(),
               Rate(rounds, "rt/s ", 2 * rounds * body, busPingPong).c_str(),
               Rate(rounds, "rt/s ", 2 * rounds * body, plainPingPong).c_str(), plainPingPong / busPingPong);
    }

    bus.send(Command(GUEST_BUS_QUIT, 0, 0, 0));
    const std::optional<int> status = WaitExit(kal);
    Dispose(kal);
    // The program succeeds only if the service exited by itself with status 0; no status, a death
    // by signal or another code gives 1.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
