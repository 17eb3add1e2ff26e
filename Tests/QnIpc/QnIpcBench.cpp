// Prints what a Qn IPC connection carries to the test guest kernel's echo and back inside the real service: round
// trips per second and MB/s of a stream (a writer and a reader thread) for writes of 64 B, 4 KiB and 32 KiB. Next
// to it, measured in the same run with the same bodies: the guest's bus 'echo' endpoint (the bus without Qn IPC)
// and a plain Unix stream socket to an echoing process, each the best of five turns. "--smoke" shortens every run
// (a pass for the test suite).

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/Shared/MessageClient.h"
#include "QnIpc/QnIpc.h"
#include "Tests/QnIpc/QnIpcRig.h"
#include "Tests/Support/BenchOptions.h"

namespace {

struct Size {
    const char* name;
    size_t bytes;
    long rounds;  // round trips
    long stream;  // writes of the stream
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "QnIpcBench: %s\n", what);
    exit(1);
}

// Something that echoes: write one body, read bytes of the echo.
struct Echo {
    std::function<void(const char*, size_t)> write;
    std::function<void(char*, size_t)> read;  // exactly this many bytes of echoed bodies
};

double RoundTrips(const Echo& echo, const Size& size) {
    std::string body(size.bytes, 'r');
    const double seconds = TestSupport::SecondsOf([&] {
        for (long i = 0; i < size.rounds; ++i) {
            echo.write(body.data(), body.size());
            echo.read(body.data(), body.size());
        }
    });
    return static_cast<double>(size.rounds) / seconds;
}

// MB/s of echoed bytes while one thread writes and another reads.
double Stream(const Echo& echo, const Size& size) {
    const double seconds = TestSupport::SecondsOf([&] {
        std::thread reader([&] {
            std::string body(size.bytes, '\0');
            for (long i = 0; i < size.stream; ++i) echo.read(body.data(), body.size());
        });
        const std::string body(size.bytes, 's');
        for (long i = 0; i < size.stream; ++i) echo.write(body.data(), body.size());
        reader.join();
    });
    return static_cast<double>(size.stream) * static_cast<double>(size.bytes) / seconds / 1e6;
}

Echo QnIpcEcho(int socket) {
    return {[socket](const char* data, size_t length) {
                if (qn_ipc_send(socket, data, static_cast<int>(length)) != static_cast<int>(length)) {
                    Fail("Qn IPC send failed");
                }
            },
            [socket](char* buffer, size_t length) {
                for (size_t done = 0; done < length;) {
                    const int got = qn_ipc_recv(socket, buffer + done, static_cast<int>(length - done));
                    if (got <= 0) Fail("Qn IPC stream ended");
                    done += static_cast<size_t>(got);
                }
            }};
}

// The guest's bus echo: one message out, the same message back.
Echo BusEcho(int socket) {
    return {[socket](const char* data, size_t length) {
                std::string message(sizeof(QOR_MESG_HEADER) + length, '\0');
                const QOR_MESG_HEADER header {{kEndpointHost, 0}, {GUEST_BUS_ECHO, 1}, static_cast<uint32_t>(length), 0};
                memcpy(message.data(), &header, sizeof(header));
                memcpy(message.data() + sizeof(header), data, length);
                size_t sent = 0;
                if (!MessageClientSendSync(socket, message.data(), message.size(), &sent)) Fail("bus send failed");
            },
            [socket](char* buffer, size_t length) {
                std::vector<char> message(sizeof(QOR_MESG_HEADER) + length);
                size_t received = 0;
                if (!MessageClientRecvSync(socket, message.data(), message.size(), &received) ||
                    received != message.size()) {
                    Fail("bus echo failed");
                }
                memcpy(buffer, message.data() + sizeof(QOR_MESG_HEADER), length);
            }};
}

Echo UnixEcho(int socket) {
    return {[socket](const char* data, size_t length) {
                for (size_t done = 0; done < length;) {
                    const ssize_t n = write(socket, data + done, length - done);
                    if (n <= 0) Fail("Unix write failed");
                    done += static_cast<size_t>(n);
                }
            },
            [socket](char* buffer, size_t length) {
                for (size_t done = 0; done < length;) {
                    const ssize_t n = read(socket, buffer + done, length - done);
                    if (n <= 0) Fail("Unix read failed");
                    done += static_cast<size_t>(n);
                }
            }};
}

// A process that writes back everything it reads, until the end of the stream.
pid_t StartUnixEcho(int* socket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("cannot create a socket pair");
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        std::vector<char> buffer(65536);
        ssize_t n;
        while ((n = read(pair[1], buffer.data(), buffer.size())) > 0) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t written = write(pair[1], buffer.data() + done, static_cast<size_t>(n - done));
                if (written <= 0) _exit(1);
                done += written;
            }
        }
        _exit(0);
    }
    close(pair[1]);
    *socket = pair[0];
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    ParseBenchArguments(argc, argv, "QnIpcBench",
                        "what a Qn IPC connection carries to the test guest's echo next to the bus echo and a Unix "
                        "stream socket",
                        {{"--smoke", "short runs that only show the programs work", nullptr, &smoke}});
    const long scale = smoke ? 100 : 1;
    const Size sizes[] = {
        {"64 B", 64, 20000 / scale, 100000 / scale},
        {"4 KiB", 4096, 10000 / scale, 40000 / scale},
        {"32 KiB", 32768, 3000 / scale, 10000 / scale},
    };

    QnIpcRig::GuestPeer& peer = QnIpcRig::Peer();
    if (!peer.started()) Fail("the service or the library did not start");
    const int qnSocket = qn_ipc_socket();
    if (qnSocket < 0 || qn_ipc_connect(qnSocket, QnIpcRig::kGuestEchoPort) != 0) Fail("cannot connect to the guest");
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{GUEST_BUS_ECHO, 1}};
    const int busSocket = MessageClientConnectToKal("QnIpcBench", endpoints, 1);
    if (busSocket < 0) Fail("cannot connect to the bus");
    int unixSocket = -1;
    const pid_t unixEcho = StartUnixEcho(&unixSocket);

    const Echo qn = QnIpcEcho(qnSocket);
    const Echo bus = BusEcho(busSocket);
    const Echo plain = UnixEcho(unixSocket);
    printf("Qn IPC to the test guest's echo inside the service, next to the guest's bus echo and a Unix stream socket\n");
    printf("(round trips of one write; MB/s of echoed bytes while a writer and a reader run at once)\n");
    printf("%-7s %13s %13s %13s %7s   %11s %11s %11s %7s\n", "write", "Qn IPC rt/s", "bus rt/s", "Unix rt/s",
           "Qn/bus", "Qn IPC MB/s", "bus MB/s", "Unix MB/s", "Qn/bus");
    // The three take turns in short runs and each keeps its best: on a busy machine a long run of one would
    // measure the others' neighbours as much as itself.
    const int turns = smoke ? 1 : 5;
    for (const Size& whole : sizes) {
        const Size size {whole.name, whole.bytes, whole.rounds / turns, whole.stream / turns};
        double qnRounds = 0, busRounds = 0, plainRounds = 0, qnStream = 0, busStream = 0, plainStream = 0;
        for (int turn = 0; turn < turns; ++turn) {
            qnRounds = std::max(qnRounds, RoundTrips(qn, size));
            busRounds = std::max(busRounds, RoundTrips(bus, size));
            plainRounds = std::max(plainRounds, RoundTrips(plain, size));
            qnStream = std::max(qnStream, Stream(qn, size));
            busStream = std::max(busStream, Stream(bus, size));
            plainStream = std::max(plainStream, Stream(plain, size));
        }
        printf("%-7s %13.0f %13.0f %13.0f %6.2fx   %11.1f %11.1f %11.1f %6.2fx\n", size.name, qnRounds, busRounds,
               plainRounds, qnRounds / busRounds, qnStream, busStream, plainStream, qnStream / busStream);
    }

    close(unixSocket);
    waitpid(unixEcho, nullptr, 0);
    qn_ipc_close(qnSocket);
    return 0;
}
