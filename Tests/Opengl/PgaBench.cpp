// What the renderer's command stream costs, next to the plain socket it runs on, measured in the same run: packets
// per second for a small command, the round trip of a synchronous query, and MB/s for a 16 MB texture upload, all
// through the test client, the renderer socket, the packet loop and the decoders (the recording backend does no
// GL work); then a plain Unix-socket ping-pong and a plain 16 MB socket copy.
//
//   PgaBench [--smoke]     (--smoke: a tiny run that only shows the program works)

#include <GLES2/gl2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Tests/Opengl/Client/PgaClient.h"
#include "Tests/Opengl/PgaTestServer.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr size_t kImageSide = 2048;  // 2048 x 2048 RGBA: 16 MiB
constexpr size_t kImageBytes = kImageSide * kImageSide * 4;

// A full socket pair: n round trips of 8 bytes.
double PlainPingPong(int rounds) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([&] {
        char message[8];
        for (int i = 0; i < rounds; ++i) {
            if (recv(fds[1], message, sizeof(message), MSG_WAITALL) != 8) break;
            send(fds[1], message, 4, 0);
        }
    });
    const auto start = Clock::now();
    char message[8] = {};
    for (int i = 0; i < rounds; ++i) {
        send(fds[0], message, 8, 0);
        recv(fds[0], message, 4, MSG_WAITALL);
    }
    const double seconds = Seconds(start);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    return seconds;
}

// count copies of 16 MiB through a socket pair with the renderer socket's buffer sizes.
double PlainCopy(int count) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const int size = 0x40000;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::vector<char> data(kImageBytes, 'x');
    std::thread reader([&] {
        std::vector<char> buffer(kImageBytes);
        for (int i = 0; i < count; ++i) recv(fds[1], buffer.data(), buffer.size(), MSG_WAITALL);
        send(fds[1], "k", 1, 0);
    });
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t sent = send(fds[0], data.data() + done, data.size() - done, 0);
            if (sent <= 0) break;
            done += static_cast<size_t>(sent);
        }
    }
    char ack;
    recv(fds[0], &ack, 1, 0);
    const double seconds = Seconds(start);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    ParseBenchArguments(argc, argv, "PgaBench",
                        "the renderer stream's packet rate, query round trip and upload rate next to a plain Unix "
                        "socket",
                        {{"--smoke", "a tiny run that only shows the program works", nullptr, &smoke}});
    const int packets = smoke ? 1000 : 1000000;
    const int queries = smoke ? 100 : 100000;
    const int uploads = smoke ? 2 : 40;

    TestSupport::Sandbox sandbox;
    PgaRecorder::SetKeepInputs(false);
    double small, query, upload;
    {
        PgaTestServer server;
        if (!server.Listening()) {
            fprintf(stderr, "PgaBench: the renderer socket cannot be made\n");
            return 1;
        }
        std::thread client([&] {
            auto start = Clock::now();
            for (int i = 0; i < packets; ++i) {
                glClear(GL_COLOR_BUFFER_BIT);
                if (i % 4096 == 4095) PgaRecorder::Reset();  // the recorder is not what is measured
            }
            glGetError();  // everything sent before has been decoded
            small = Seconds(start);
            PgaRecorder::Reset();

            start = Clock::now();
            for (int i = 0; i < queries; ++i) {
                glGetError();
                if (i % 4096 == 4095) PgaRecorder::Reset();
            }
            query = Seconds(start);
            PgaRecorder::Reset();

            std::vector<unsigned char> pixels(kImageBytes, 0x5A);
            start = Clock::now();
            for (int i = 0; i < uploads; ++i) {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kImageSide, kImageSide, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             pixels.data());
            }
            glGetError();
            upload = Seconds(start);
            PgaClient::Disconnect();
        });
        client.join();
    }
    const double pingPong = PlainPingPong(queries);
    const double copy = PlainCopy(uploads);

    printf("renderer stream, small command (glClear)    %12.0f packets/s\n", packets / small);
    printf("renderer stream, synchronous query          %12.2f us per round trip (glGetError)\n", query / queries * 1e6);
    printf("plain Unix socket ping-pong                 %12.2f us per round trip\n", pingPong / queries * 1e6);
    printf("  query rate over the plain ping-pong rate  %12.2f (higher is better, 1 is as fast)\n", pingPong / query);
    printf("renderer stream, 16 MiB texture upload      %12.0f MB/s\n", uploads * (kImageBytes / 1e6) / upload);
    printf("plain Unix socket, 16 MiB copy              %12.0f MB/s\n", uploads * (kImageBytes / 1e6) / copy);
    printf("  upload rate over the plain copy rate      %12.2f (higher is better, 1 is as fast)\n", copy / upload);
    return 0;
}
