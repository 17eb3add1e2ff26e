// Qor-Network: gives the guest one Ethernet link. Frames from the guest's network driver arrive as 'netw' bus
// messages and go into the user-mode NAT stack; every frame the stack has for the guest goes back the same way.
// The helper also opens the inbound forwards of the configuration and follows the host's DNS server.
//
// Each round of the event loop takes every frame that waits on the bus, lets the stack serve its sockets and timers,
// and sends the frames the stack made for the guest together; between rounds it sleeps as long as the stack's timers
// allow (idle: until a socket, the bus or a timer needs it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "Core/Network/NetworkDns.h"
#include "Core/Network/NetworkFragments.h"
#include "Core/Network/NetworkProtocol.h"
#include "Core/Network/NetworkRedirects.h"
#include "Core/Network/NetworkStack.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Platform/Constants.h"

namespace {

constexpr size_t kBufferSize = 65536;
// Datagrams taken from the bus at once, and frames for the guest sent together.
constexpr size_t kBatch = 32;
// Room for a burst of frames both ways, so the stack's output waits for the service less often.
constexpr int kSocketBufferSize = 2 << 20;

int NetworkKal = -1;
int NetworkWakeupPipe[2] = {-1, -1};
std::atomic<int> NetworkShutdownRequested {0};
std::atomic<int> NetworkInfoRequested {0};
// The frame messages on their way to the guest, back to back; each one datagram.
unsigned char NetworkOutboundBuffer[kBufferSize];
size_t NetworkOutboundUsed = 0;
iovec NetworkOutboundMessages[kBatch];
size_t NetworkOutboundCount = 0;
NetworkStack::PollSet NetworkPollSet;

void NetworkWakeup() {
    const char byte = 0;
    // A full pipe already holds a wake-up.
    const ssize_t ignored = write(NetworkWakeupPipe[1], &byte, 1);
    (void)ignored;
}

void NetworkRequestShutdown() {
    NetworkShutdownRequested = 1;
    NetworkWakeup();
}

void NetworkRequestInfo() {
    NetworkInfoRequested = 1;
    NetworkWakeup();
}

// Sends the frames queued for the guest, in order.
void NetworkFlushOutput() {
    if (NetworkOutboundCount == 0) return;
    if (!MessageClientSendBatchSync(NetworkKal, NetworkOutboundMessages, NetworkOutboundCount)) {
        LoggerDieErrno(errno, "Cannot write to KAL");
    }
    NetworkOutboundCount = 0;
    NetworkOutboundUsed = 0;
}

// Queues a frame for the guest; it leaves with the round's other frames.
void slirp_output(const uint8_t* frame, int length) {
    if (length < 0 || static_cast<size_t>(length) > kBufferSize - sizeof(VRX_NETWORK_MESG_PACKET)) {
        LoggerPrint("Dropping oversized frame of %d bytes for the guest", length);
        return;
    }
    const size_t size = sizeof(VRX_NETWORK_MESG_PACKET) + static_cast<size_t>(length);
    if (NetworkOutboundCount == kBatch || NetworkOutboundUsed + size > kBufferSize) NetworkFlushOutput();
    VRX_NETWORK_MESG_PACKET packet {};
    packet.header = {
        {kEndpointHost, 0}, {kEndpointNetwork, 0}, kNetworkPacketOverhead + static_cast<uint32_t>(length), 0};
    packet.code = kNetworkPacket;
    packet.length = static_cast<uint32_t>(length);
    unsigned char* message = NetworkOutboundBuffer + NetworkOutboundUsed;
    memcpy(message, &packet, sizeof(packet));
    memcpy(message + sizeof(packet), frame, static_cast<size_t>(length));
    NetworkOutboundMessages[NetworkOutboundCount++] = {message, size};
    // Messages stay 8-byte aligned, as the first one is.
    NetworkOutboundUsed += (size + 7) & ~static_cast<size_t>(7);
}

void NetworkInit() {
    signal(SIGPIPE, SIG_IGN);
    NetworkStack::slirp_init(slirp_output);
    if (pipe2(NetworkWakeupPipe, O_CLOEXEC) != 0) LoggerDieErrno(errno, "Cannot create pipe");
    const int flags = fcntl(NetworkWakeupPipe[0], F_GETFL);
    if (flags == -1) LoggerDieErrno(errno, "Cannot get pipe flags");
    if (fcntl(NetworkWakeupPipe[0], F_SETFL, flags | O_NONBLOCK) == -1) LoggerDieErrno(errno, "Cannot set pipe flags");
}

void NetworkPrepare() {
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kEndpointNetwork, 0}};
    NetworkKal = MessageClientConnectToKalWithBufferSize(Qor::kNetworkClient, endpoints, 1, kSocketBufferSize);
    if (NetworkKal == -1) LoggerDieErrno(errno, "Cannot connect to KAL");
    NetworkDnsStart();
}

void NetworkToStack(const uint8_t* frame, size_t length) { NetworkStack::slirp_input(frame, static_cast<int>(length)); }

void NetworkHandlePacket(const unsigned char* message, uint32_t bodyLength) {
    VRX_NETWORK_MESG_PACKET packet;
    memcpy(&packet, message, sizeof(packet));
    // The frame must lie inside the message; a length that claims more would read past it.
    if (packet.length > bodyLength - kNetworkPacketOverhead) {
        LoggerPrint("Dropping frame of %u bytes from a message with %u", packet.length,
                    bodyLength - kNetworkPacketOverhead);
        return;
    }
    NetworkFragmentsInput(message + sizeof(packet), packet.length, NetworkStack::NowMs(), NetworkToStack);
}

void NetworkDispatch(void*, const QOR_MESG_HEADER* unaligned) {
    QOR_MESG_HEADER header;
    memcpy(&header, unaligned, sizeof(header));
    const auto* message = reinterpret_cast<const unsigned char*>(unaligned);
    if (header.length < kNetworkPacketOverhead) {
        LoggerPrint("Dropping network message with a body of %u bytes", header.length);
        return;
    }
    uint32_t code;
    memcpy(&code, message + offsetof(VRX_NETWORK_MESG_PACKET, code), sizeof(code));
    if (code != kNetworkPacket) LoggerDie("Unknown message from guest %d", static_cast<int>(code));
    NetworkHandlePacket(message, header.length);
}

void NetworkProcessBuffer(const unsigned char* buffer, size_t length) {
    if (!MessageClientProcessBuffer(buffer, length, NetworkDispatch, nullptr)) {
        LoggerPrint("Cannot process message buffer");
    }
}

void NetworkDumpInfo() {
    in_addr address {NetworkStack::cached_dns_addr()};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof(text));
    LoggerPrint("Current DNS server is %s", text);
    LoggerPrint("Fragments from the guest dropped: %u", NetworkFragmentsDropped());
    NetworkStack::slirp_debug_dump();
}

void NetworkSelectAddRead(NetworkStack::PollSet& set, int fd) { set.push_back({fd, POLLIN | POLLPRI, 0}); }

// Whether fd is ready to read (or failed, which a read then reports); clears its mark.
bool NetworkSelectIsRead(NetworkStack::PollSet& set, int fd) {
    for (pollfd& entry : set) {
        if (entry.fd != fd) continue;
        const bool marked = (entry.revents & (POLLIN | POLLPRI | POLLERR | POLLHUP)) != 0;
        entry.revents = 0;
        return marked;
    }
    return false;
}

// 0 ends the loop.
int NetworkReadWakeupPipe() {
    char bytes[32];
    if (read(NetworkWakeupPipe[0], bytes, sizeof(bytes)) == -1 && errno != EAGAIN) {
        LoggerDieErrno(errno, "Cannot read from wakeup pipe");
    }
    if (NetworkShutdownRequested) {
        LoggerPrint("Event loop saw shutdown request");
        return 0;
    }
    if (NetworkInfoRequested.exchange(0)) NetworkDumpInfo();
    return 1;
}

// Every frame that waits on the bus. 0 ends the loop.
int NetworkReadKal() {
    static unsigned char buffers[kBatch][kBufferSize];
    unsigned char* slots[kBatch];
    for (size_t i = 0; i < kBatch; ++i) slots[i] = buffers[i];
    for (;;) {
        size_t lengths[kBatch];
        const int received = MessageClientRecvBatch(NetworkKal, slots, kBufferSize, lengths, kBatch);
        if (received == -1) {
            LoggerPrintErrno(errno, "Cannot read from KAL");
            return 0;
        }
        for (int i = 0; i < received; ++i) NetworkProcessBuffer(slots[i], lengths[i]);
        if (static_cast<size_t>(received) < kBatch) return 1;
    }
}

// One round: wait for the stack's sockets, the bus and the wake-up pipe, as long as the stack's timers allow. 0 ends
// the loop.
//
// poll stands in for select: the stack hands its sockets over as poll entries, and its descriptors can lie beyond
// what an fd_set holds.
int NetworkHandleOneEvent() {
    const int timeoutMs = NetworkStack::slirp_select_fill(NetworkPollSet);
    NetworkSelectAddRead(NetworkPollSet, NetworkKal);
    NetworkSelectAddRead(NetworkPollSet, NetworkWakeupPipe[0]);
    if (poll(NetworkPollSet.data(), NetworkPollSet.size(), timeoutMs) == -1) {
        if (errno == EINTR) return 1;
        LoggerDieErrno(errno, "Cannot select");
    }
    if (NetworkSelectIsRead(NetworkPollSet, NetworkWakeupPipe[0]) && !NetworkReadWakeupPipe()) return 0;
    if (NetworkSelectIsRead(NetworkPollSet, NetworkKal) && !NetworkReadKal()) return 0;
    NetworkStack::slirp_select_poll(NetworkPollSet, 0);
    NetworkFlushOutput();
    return 1;
}

void NetworkHandleEvents() {
    while (NetworkHandleOneEvent()) {
    }
}

int Entry() {
    LoggerSetExitHook(HelperChildDumpStack);
    LoggerPrint("Starting network helper process");
    NetworkInit();
    Config();
    NetworkPrepare();

    HelperChildServe(NetworkRequestInfo, NetworkRequestShutdown);

    NetworkHandleEvents();
    LoggerPrint("Network helper process exiting");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    // Until process control takes the state-dump signal over, its default action would end the helper.
    Qor::IgnoreInfoSignal();
    LoggerInit(argv[0], 0);
    LoggerDieUnlessSocketPathsFit(Qor::DeviceHelperSocketPaths(Qor::kNetworkClient));
    HelperChildMain(Entry);
    return 0;
}
