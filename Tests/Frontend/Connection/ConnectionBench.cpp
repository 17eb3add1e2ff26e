// Prints what the front-end's connection layer costs next to a plain peer measured in the same run, with the real
// service and the test guest kernel:
// - touch messages per second as the guest counts them, sent with MonitorSendTouchState and with a plain send loop
//   on a blocking socket of the same bus;
// - GET /ping round trips per second through the network helper's forward to the guest's agent, made with the
//   agent client (one after the other, as the state machine makes them) and by curl fetching the same URLs in one
//   run.
// Ratios are rates over the plain peer's (higher is better, 1 is as fast). "--quick" shortens every run (a smoke run
// for the test suite).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "Common/GuestNetwork.h"
#include "Common/Logger.h"
#include "Frontend/Connection/GuestAgent.h"
#include "Frontend/Connection/Monitor.h"
#include "Platform/Constants.h"
#include "Tests/Guest/GuestBus.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "ConnectionBench: %s: %s\n", what, strerror(errno));
    exit(1);
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The guest's count of input messages, once every message sent before (on any socket) has reached it.
uint32_t InputCount(int control) {
    const GUEST_BUS_COMMAND command {GUEST_BUS_INPUT_REPORT, 0, 0, 0, 0};
    char message[sizeof(QOR_MESG_HEADER) + sizeof(command)];
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {GUEST_BUS_CONTROL, 0}, sizeof(command), 0};
    memcpy(message, &header, sizeof(header));
    memcpy(message + sizeof(header), &command, sizeof(command));
    if (MonitorSend(control, reinterpret_cast<const QOR_MESG_HEADER*>(message)) != 0) Fail("cannot ask the guest");
    char reply[256];
    for (;;) {
        pollfd entry {control, POLLIN, 0};
        if (poll(&entry, 1, 60000) != 1) Fail("no report from the guest");
        const ssize_t n = recv(control, reply, sizeof(reply), 0);
        GUEST_BUS_ACK ack;
        if (n != static_cast<ssize_t>(sizeof(QOR_MESG_HEADER) + sizeof(ack))) continue;
        memcpy(&ack, reply + sizeof(QOR_MESG_HEADER), sizeof(ack));
        if (ack.operation == GUEST_BUS_INPUT_REPORT) return ack.sinkMessages;
    }
}

// Seconds until the guest has counted count more messages that send put on the bus.
double Touches(int control, long count, const std::function<void()>& send) {
    const uint32_t before = InputCount(control);
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) send();
    if (InputCount(control) != before + count) Fail("the guest missed touches");
    return Seconds(Clock::now() - start);
}

// A blocking datagram socket bound of its own and connected to the bus, as a plain client would make it.
int PlainSocket(const std::string& path) {
    sockaddr_un own {}, bus {};
    own.sun_family = bus.sun_family = AF_UNIX;
    snprintf(own.sun_path, sizeof(own.sun_path), "%s", path.c_str());
    snprintf(bus.sun_path, sizeof(bus.sun_path), "%s", Qor::InstanceSocketPath().c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 131072;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0) Fail("cannot bind");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&bus), sizeof(bus)) != 0) Fail("cannot connect");
    return fd;
}

double ClientPings(long count) {
    long answered = 0;
    QEventLoop loop;
    std::function<void()> next = [&] {
        GuestAgentBlocks blocks;
        blocks.success = [&](const QString& text) {
            if (text != "pong") Fail("unexpected answer");
            if (++answered == count) {
                loop.quit();
            } else {
                next();
            }
        };
        blocks.error = [&](const QString&) { Fail("a ping failed"); };
        if (!GuestAgentGet(kGuestAgentPing, GuestAgentQuery(), GuestAgentLines(), std::move(blocks))) {
            Fail("cannot ping");
        }
    };
    const auto start = Clock::now();
    next();
    loop.exec();
    return Seconds(Clock::now() - start);
}

double CurlPings(int port, long count) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-m", "60"};
    for (long i = 0; i < count; ++i) argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/ping");
    const auto start = Clock::now();
    const RunResult result = RunProgram(argv);
    const double elapsed = Seconds(Clock::now() - start);
    std::string expected;
    for (long i = 0; i < count; ++i) expected += "pong";
    if (result.status != 0 || result.out != expected) Fail("curl failed");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    ParseBenchArguments(argc, argv, "ConnectionBench",
                        "what the front-end's connection layer costs next to a plain send loop and curl",
                        {{"--quick", "a short run that only shows the program works", nullptr, &quick}});
    const long touches = quick ? 2000 : 200000;
    const long pings = quick ? 10 : 300;
    QCoreApplication application(argc, argv);

    Sandbox sandbox;
    sandbox.writeGuid("BENCH");
    LoggerInit(Qor::kFrontendLogName);
    Child kal = StartBenchmarkService(sandbox, "ConnectionBench",
                                      {.kernel = QOR_TEST_GUEST_KERNEL,
                                       .bootParameters = "qor.scenario=boot qor.input=quiet",
                                       .memory = 128 << 20,
                                       .inboundRules = "['tcp:9999']"},
                                      "guest: Network up at 10.0.2.15");

    const int monitor = MonitorConnect(Qor::FrontendRendezvousPath("Console").c_str());
    if (monitor == -1 || MonitorSubscribe(monitor, GUEST_BUS_CONTROL) != 0) Fail("cannot connect the Monitor");
    const int plain = PlainSocket(sandbox.rendezvous() + "/plain");
    const MONITOR_TOUCH_POINT points[2] = {{0.25f, 0.5f, 1}, {0.75f, 0.5f, 1}};
    unsigned char message[sizeof(QOR_MESG_HEADER) + kTouchBody];
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {kEndpointTouch, 0}, kTouchBody, 0};
    memcpy(message, &header, sizeof(header));
    memset(message + sizeof(header), 0xff, kTouchBody);
    const auto viaMonitor = [&] {
        if (MonitorSendTouchState(monitor, points, 2) != 0) Fail("the Monitor cannot send");
    };
    const auto viaPlain = [&] {
        if (send(plain, message, sizeof(message), 0) != static_cast<ssize_t>(sizeof(message))) Fail("cannot send");
    };
    // Alternating rounds, the best of each: a busy machine slows both alike.
    double monitorBest = 1e9, plainBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        monitorBest = std::min(monitorBest, Touches(monitor, touches, viaMonitor));
        plainBest = std::min(plainBest, Touches(monitor, touches, viaPlain));
    }
    const double count = static_cast<double>(touches);
    printf("Touch messages counted by the guest: Monitor %.0f msg/s, plain send loop %.0f msg/s, ratio %.2f (higher is "
           "better)\n",
           count / monitorBest, count / plainBest, plainBest / monitorBest);

    const int port = GuestNetworkGetHostPort(0, Qor::kGuestAgentPort);
    if (port == -1) Fail("no forward for the agent");
    double clientBest = 1e9, curlBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        clientBest = std::min(clientBest, ClientPings(pings));
        curlBest = std::min(curlBest, CurlPings(port, pings));
    }
    const double rounds = static_cast<double>(pings);
    printf("GET /ping through the forward: agent client %.0f rt/s, curl %.0f rt/s, ratio %.2f (higher is better)\n", rounds / clientBest,
           rounds / curlBest, curlBest / clientBest);

    MonitorClose(monitor);
    close(plain);
    kill(kal.pid, SIGUSR1);
    const std::optional<int> status = WaitExit(kal);
    Dispose(kal);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
