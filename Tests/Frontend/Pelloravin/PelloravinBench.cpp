// Prints how many Input datagrams per second the remote-sensor server dispatches into callbacks, next to a plain
// loop that only drains the same stream with poll and recvfrom, measured in the same run: four devices on loopback
// send 84-byte Inputs, each changing its keyboard sequence so that every datagram makes one callback. The senders
// keep at most a window of datagrams in flight, so neither receiver loses any and both see the same stream. The
// ratio is the server's rate over the plain loop's (1 is as fast). "--quick" shortens the run (a smoke run for the
// test suite).

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Frontend/Pelloravin/Native/Server.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

namespace {

constexpr int kDevices = 4;
constexpr uint64_t kWindow = 64;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "PelloravinBench: %s: %s\n", what, strerror(errno));
    exit(1);
}

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<int> DeviceSockets(int port) {
    std::vector<int> sockets;
    for (int i = 0; i < kDevices; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("device");
        sockets.push_back(fd);
    }
    return sockets;
}

// Sends count Inputs round-robin from the devices, never more than the window ahead of what the receiver counted.
void SendInputs(const std::vector<int>& devices, uint64_t count, const std::atomic<uint64_t>& received) {
    uint8_t input[84] = {'P', 'L', 'V', 'N', 0, 0, 0, 3};
    for (uint64_t n = 0; n < count; ++n) {
        while (n >= received.load(std::memory_order_acquire) + kWindow) std::this_thread::yield();
        const uint32_t sequence = static_cast<uint32_t>(n / kDevices + 1);
        Put32(input + 8, sequence);
        Put32(input + 68, sequence);  // keyboard sequence: one callback per Input
        Put32(input + 72, 'a');
        if (send(devices[n % kDevices], input, sizeof(input), 0) != sizeof(input)) Fail("send");
    }
}

void WaitFor(const std::atomic<uint64_t>& counter, uint64_t value) {
    while (counter.load(std::memory_order_acquire) < value) std::this_thread::yield();
}

// The plain peer: a non-blocking socket drained with poll and recvfrom.
double PlainRate(uint64_t count) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("plain socket");
    }
    const std::vector<int> devices = DeviceSockets(ntohs(address.sin_port));
    std::atomic<uint64_t> received {0};
    std::thread receiver([&] {
        uint8_t buffer[1500];
        while (received.load(std::memory_order_relaxed) < count) {
            pollfd wait {fd, POLLIN, 0};
            poll(&wait, 1, 100);
            for (;;) {
                sockaddr_in sender {};
                socklen_t senderLength = sizeof(sender);
                if (recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength) < 0) {
                    break;
                }
                received.fetch_add(1, std::memory_order_release);
            }
        }
    });
    const double seconds = TestSupport::SecondsOf([&] {
        SendInputs(devices, count, received);
        WaitFor(received, count);
    });
    receiver.join();
    for (const int device : devices) close(device);
    close(fd);
    return static_cast<double>(count) / seconds;
}

double ServerRate(uint64_t count) {
    std::atomic<uint64_t> dispatched {0};
    std::atomic<uint64_t> connected {0};
    PELLORAVIN_CALLBACKS callbacks {};
    callbacks.connect = [](void* c, int, int, int) { static_cast<std::atomic<uint64_t>*>(c)->fetch_add(1); };
    callbacks.connectContext = &connected;
    callbacks.keyboard = [](void* c, int, char) {
        static_cast<std::atomic<uint64_t>*>(c)->fetch_add(1, std::memory_order_release);
    };
    callbacks.keyboardContext = &dispatched;
    Pelloravin::Server server(callbacks);
    const int port = server.Init();
    if (port < 0) Fail("server");
    std::atomic<bool> stop {false};
    std::thread serverThread([&] {
        while (!stop.load()) server.RunOnce();
    });
    const std::vector<int> devices = DeviceSockets(port);
    const uint8_t connect[8] = {'P', 'L', 'V', 'N', 0, 0, 0, 1};
    for (const int device : devices) {
        if (send(device, connect, sizeof(connect), 0) != sizeof(connect)) Fail("connect");
    }
    WaitFor(connected, kDevices);
    const double seconds = TestSupport::SecondsOf([&] {
        SendInputs(devices, count, dispatched);
        WaitFor(dispatched, count);
    });
    stop = true;
    serverThread.join();
    for (const int device : devices) close(device);
    return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    long datagrams = 200000;
    long runs = 3;
    bool quick = false;
    ParseBenchArguments(argc, argv, "PelloravinBench",
                        "Input datagrams per second dispatched by the remote-sensor server next to a plain "
                        "recvfrom loop",
                        {{"--datagrams", "Inputs per run", &datagrams, nullptr, 1000},
                         {"--runs", "runs of each, the median printed", &runs, nullptr, 1},
                         {"--quick", "a short smoke run", nullptr, &quick}});
    if (quick) datagrams = 5000, runs = 1;
    std::vector<double> plain, server;
    for (long run = 0; run < runs; ++run) {
        plain.push_back(PlainRate(static_cast<uint64_t>(datagrams)));
        server.push_back(ServerRate(static_cast<uint64_t>(datagrams)));
    }
    const double plainRate = TestSupport::Median(plain);
    const double serverRate = TestSupport::Median(server);
    printf("Input datagrams (84 bytes, %d devices, loopback), %ld per run, median of %ld runs:\n", kDevices, datagrams,
           runs);
    printf("  plain poll + recvfrom loop: %12.0f per second\n", plainRate);
    printf("  server dispatch:            %12.0f per second\n", serverRate);
    printf("  ratio: %.2f (target at least 0.5)\n", serverRate / plainRate);
    return 0;
}
