// A helper built on the helper frame, as the device helpers are: it subscribes ('smpl', -1) on the bus, echoes
// every message back, dumps its counters on the state-dump signal, reopens its log on SIGHUP and stops on SIGUSR1 or
// when its parent is gone. A message whose body is "crash" makes it dereference a null pointer, one whose body is
// "die" takes the fatal path.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Core/Shared/Config.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"

namespace {

constexpr uint32_t kSampleEndpoint = FourCharCode("smpl");

int WakeupPipe[2];
int BusSocket = -1;
std::atomic<unsigned> MessagesReceived {0};

void RequestShutdown() {
    const char byte = 0;
    const ssize_t ignored = write(WakeupPipe[1], &byte, 1);
    (void)ignored;
}

void DumpTables() { LoggerPrint("Sample helper tables: %u messages received", MessagesReceived.load()); }

void HandleMessage(void*, const QOR_MESG_HEADER* unaligned) {
    QOR_MESG_HEADER header;
    memcpy(&header, unaligned, sizeof(header));
    const auto* body = reinterpret_cast<const char*>(unaligned) + sizeof(header);
    ++MessagesReceived;
    if (header.length == 5 && memcmp(body, "crash", 5) == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (header.length == 3 && memcmp(body, "die", 3) == 0) LoggerDie("Sample helper was asked to die");

    unsigned char reply[65536];
    QOR_MESG_HEADER replyHeader {{kEndpointHost, 0}, header.target, header.length, 0};
    memcpy(reply, &replyHeader, sizeof(replyHeader));
    memcpy(reply + sizeof(replyHeader), body, header.length);
    size_t sent = 0;
    if (!MessageClientSendSync(BusSocket, reply, sizeof(replyHeader) + header.length, &sent)) {
        LoggerDieErrno(errno, "Cannot send sample reply");
    }
}

int SampleHelperMain() {
    LoggerSetExitHook(HelperChildDumpStack);
    LoggerPrint("Starting sample helper");
    ConfigInit();
    if (pipe2(WakeupPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create wakeup pipe");

    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kSampleEndpoint, -1}};
    BusSocket = MessageClientConnectToKal("Sample", endpoints, 1);
    if (BusSocket == -1) LoggerDieErrno(errno, "Cannot connect to KAL");

    HelperChildServe(DumpTables, RequestShutdown);

    static unsigned char buffer[0x20000];
    for (;;) {
        pollfd entries[2] = {{BusSocket, POLLIN, 0}, {WakeupPipe[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LoggerDieErrno(errno, "Cannot poll");
        }
        if (entries[1].revents != 0) break;
        if (entries[0].revents != 0) {
            const ssize_t n = recv(BusSocket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) LoggerDieErrno(errno, "Cannot receive message");
            if (n > 0 && !MessageClientProcessBuffer(buffer, static_cast<size_t>(n), HandleMessage, nullptr)) {
                LoggerPrint("Dropping truncated message of %zd bytes", n);
            }
        }
    }
    LoggerPrint("Sample helper stopped");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 0);
    return HelperChildMain(SampleHelperMain);
}
