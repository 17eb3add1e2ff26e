#include "Frontend/Connection/Monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Platform/DescriptorPassing.h"
#include "Platform/Rendezvous.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMonitorBufferSize = 131072;
constexpr std::chrono::milliseconds kMonitorTimeout {5000};

// Waits for events until deadline: 1 ready, 0 timed out, -1 failed (errno set). Signals do not cut the wait.
int PollUntil(int socket, short events, Clock::time_point deadline) {
    pollfd entry {socket, events, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready >= 0) return ready;
        if (errno != EINTR) return -1;
    }
}

// Where a function's lines go: straight to the log, or, for a caller that retries every second, the failure's line
// into a text the caller logs when it changes (the lines that describe an attach then follow only one that
// succeeded).
class Report {
public:
    explicit Report(std::string* failure) : failure_(failure) {}

    void note(const char* format, ...) QOR_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        if (failure_ == nullptr) {
            LoggerPrintV(format, args);
        } else {
            notes_.push_back(Format(format, args));
        }
        va_end(args);
    }
    // error 0: no error text.
    void fail(int error, const char* format, ...) QOR_PRINTF(3, 4) {
        va_list args;
        va_start(args, format);
        if (failure_ == nullptr) {
            if (error != 0) {
                LoggerPrintErrnoV(error, format, args);
            } else {
                LoggerPrintV(format, args);
            }
        } else {
            *failure_ = Format(format, args) + (error != 0 ? std::string(": ") + strerror(error) : std::string());
        }
        va_end(args);
    }
    void succeeded() {
        for (const std::string& line : notes_) LoggerPrint("%s", line.c_str());
        notes_.clear();
    }

private:
    static std::string Format(const char* format, va_list args) QOR_PRINTF(1, 0) {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        return text;
    }

    std::string* failure_;
    std::vector<std::string> notes_;
};

int Fail(Report& report, int socket, int error, const char* text) {
    report.fail(error, "%s", text);
    close(socket);
    return -1;
}

uint16_t Scaled(float value) { return static_cast<uint16_t>(MonitorClampUnitInterval(value) * 32768.0f); }

// Sends one message of type with body to the guest.
int SendBody(int socket, uint32_t type, const void* body, uint32_t length) {
    unsigned char message[sizeof(QOR_MESG_HEADER) + kMonitorTouchBody];
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {type, 0}, length, 0};
    memcpy(message, &header, sizeof(header));
    memcpy(message + sizeof(header), body, length);
    return MonitorSend(socket, reinterpret_cast<const QOR_MESG_HEADER*>(message));
}

// A refused attach keeps nothing open.
void* Refused(int fd) {
    if (fd != -1) close(fd);
    return nullptr;
}

}  // namespace

int MonitorConnect(const char* path, std::string* failure) {
    Report report(failure);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        report.fail(errno, "Cannot create socket");
        return -1;
    }
    const int size = kMonitorBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        return Fail(report, fd, errno, "Cannot set socket send buffer size");
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        return Fail(report, fd, errno, "Cannot set socket receive buffer size");
    }
    const int bound = Rendezvous::BindOwnSocket(fd, path);
    if (bound != 0) return Fail(report, fd, bound, "Cannot bind address to socket");
    sockaddr_un bus {};
    if (!Rendezvous::FillSocketAddress(&bus, Qor::InstanceSocketPath())) {
        return Fail(report, fd, ENAMETOOLONG, "Cannot connect to peer");
    }
    // Anyone could bind a socket at the bus's path before the service does and read what we send.
    const int ownership = Rendezvous::CheckInstanceBus();
    if (ownership != 0) return Fail(report, fd, ownership, "Cannot connect to peer");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&bus), sizeof(bus)) != 0) {
        return Fail(report, fd, errno, "Cannot connect to peer");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return Fail(report, fd, errno, "Cannot get socket flags");
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        return Fail(report, fd, errno, "Cannot set socket to non-blocking mode");
    }
    return fd;
}

void MonitorClose(int socket) { close(socket); }

int MonitorSend(int socket, const QOR_MESG_HEADER* message) {
    const size_t length = sizeof(QOR_MESG_HEADER) + message->length;
    // The first send is tried at once: a socket with room takes the datagram without a poll. The limit covers the
    // whole send, however often a full bus makes it try again.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        if (send(socket, message, length, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
            LoggerPrintErrno(errno, "Cannot send message to KAL");
            return -1;
        }
        if (errno == ENOBUFS) {
            // Short of kernel memory, not of room at the peer: nothing would wake a poll.
            const timespec pause {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (!deadline) deadline = Clock::now() + kMonitorTimeout;
        const int ready = PollUntil(socket, POLLOUT, *deadline);
        if (ready < 0) {
            LoggerPrintErrno(errno, "Cannot poll monitor %d", socket);
            return -1;
        }
        if (ready == 0 || Clock::now() >= *deadline) {
            LoggerPrint("Timeout polling monitor %d", socket);
            return -1;
        }
    }
}

int MonitorReceive(int socket, void* buffer, int size) {
    const int ready = PollUntil(socket, POLLIN, Clock::now() + kMonitorTimeout);
    if (ready < 0) {
        LoggerPrintErrno(errno, "Cannot poll for subscription response");
        return -1;
    }
    if (ready == 0) {
        LoggerPrint("Timeout while polling for subscription response");
        return -1;
    }
    ssize_t received;
    do {
        received = recv(socket, buffer, size > 0 ? static_cast<size_t>(size) : 0, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        LoggerPrintErrno(errno, "Cannot receive subscription response");
        return -1;
    }
    return received > INT_MAX ? INT_MAX : static_cast<int>(received);
}

int MonitorSubscribe(int socket, uint32_t type) {
    QOR_SUBSCRIBE_MESG_REQUEST request {};
    request.header = {{kEndpointHost, 0}, {kEndpointSubscribe, 0}, sizeof(request) - sizeof(request.header), 0};
    request.code = kMessageRequest;
    request.type = type;
    request.id = 0;
    if (MonitorSend(socket, &request.header) != 0) {
        LoggerPrint("Cannot send subscription request");
        return -1;
    }
    QOR_SUBSCRIBE_MESG_RESPONSE response {};
    const int received = MonitorReceive(socket, &response, sizeof(response));
    if (received == -1) {
        LoggerPrint("Cannot receive subscription response");
        return -1;
    }
    if (received != sizeof(response)) {
        LoggerPrint("Received subscription response with invalid size");
        return -1;
    }
    if (response.code != kMessageResponse) {
        LoggerPrint("Received subscription response with invalid type: %d", static_cast<int>(response.code));
        return -1;
    }
    if (response.status != 0) {
        LoggerPrint("Cannot subscribe to message class %x: %d", type, static_cast<int>(response.status));
        return -1;
    }
    return 0;
}

MONITOR_FRAME_BUFFER_CHECK MonitorCheckFrameBuffer(const void* frameBuffer, int length,
                                                   MONITOR_FRAME_BUFFER_MODE* mode) {
    *mode = {};
    if (length < static_cast<int>(sizeof(FrameBufferHeader))) return kMonitorFrameBufferBadExtent;
    // Each field once: the guest writes the header while we look.
    const auto* header = static_cast<const FrameBufferHeader*>(frameBuffer);
    mode->magic = __atomic_load_n(&header->magic, __ATOMIC_RELAXED);
    mode->pixelOffset = __atomic_load_n(&header->pixelOffset, __ATOMIC_RELAXED);
    const uint32_t word = __atomic_load_n(&header->mode, __ATOMIC_RELAXED);
    mode->width = word >> 19;
    mode->height = (word >> 6) & 0x1FFF;
    mode->depth = word & 0x3F;
    if (mode->magic != kFrameBufferMagic) return kMonitorFrameBufferBadMagic;
    if (mode->width == 0 || mode->height == 0 || mode->depth == 0) return kMonitorFrameBufferBadMode;
    const uint64_t pixelBytes = uint64_t {mode->width} * mode->height * ((mode->depth + 7) / 8);
    if (mode->pixelOffset < sizeof(FrameBufferHeader) || mode->pixelOffset + pixelBytes > uint64_t(length)) {
        return kMonitorFrameBufferBadExtent;
    }
    return kMonitorFrameBufferValid;
}

void* MonitorVideoAttach(int socket, int* length, std::string* failure) {
    Report report(failure);
    VRX_VIDEO_MESG_ATTACH_REQUEST request {};
    request.header = {{kEndpointHost, 0}, {kEndpointVideo, 0}, sizeof(request) - sizeof(request.header), 0};
    request.code = kMessageRequest;
    if (MonitorSend(socket, &request.header) != 0) {
        report.fail(0, "Cannot send video attach request message");
        return nullptr;
    }
    const int ready = PollUntil(socket, POLLIN, Clock::now() + kMonitorTimeout);
    if (ready < 0) {
        report.fail(errno, "Cannot poll for video attach message");
        return nullptr;
    }
    if (ready == 0) {
        report.fail(0, "Timeout waiting for video attach response");
        return nullptr;
    }

    // Room for the one descriptor: whatever else a peer passes is cut off, and closed.
    VRX_VIDEO_MESG_ATTACH_RESPONSE response {};
    const DescriptorPassing::Received received = DescriptorPassing::Receive(socket, &response, sizeof(response), 1);
    if (received.length < 0) {
        report.fail(static_cast<int>(-received.length), "Cannot receive video attach response");
        return nullptr;
    }
    if (received.length != sizeof(response) || response.code != kMessageResponse) {
        report.fail(0, "Invalid video attach response message");
        return Refused(received.fd);
    }
    if (response.status != 0) {
        report.fail(0, "Video attach request returned %d", response.status);
        return Refused(received.fd);
    }
    if (received.cut) {
        report.fail(0, "Video attach response carries more control data than expected");
        return Refused(received.fd);
    }
    if (received.count != 1) {
        report.fail(0, "Video attach response carries %d descriptors", received.count);
        return Refused(received.fd);
    }

    const int fd = received.fd;
    report.note("Received video FD %d", fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        report.fail(errno, "Cannot stat video file descriptor");
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        report.fail(0, "Video file descriptor is not a regular file");
        close(fd);
        return nullptr;
    }
    if (st.st_size < static_cast<off_t>(sizeof(FrameBufferHeader)) || st.st_size > INT_MAX) {
        report.fail(0, "Invalid frame buffer size %lld", static_cast<long long>(st.st_size));
        close(fd);
        return nullptr;
    }
    const int size = static_cast<int>(st.st_size);
    report.note("Frame buffer size is %d bytes", size);
    void* memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapError = errno;
    close(fd);
    if (memory == MAP_FAILED) {
        report.fail(mapError, "Cannot map frame buffer");
        return nullptr;
    }
    report.note("Frame buffer memory is at %p", memory);

    MONITOR_FRAME_BUFFER_MODE mode;
    const MONITOR_FRAME_BUFFER_CHECK check = MonitorCheckFrameBuffer(memory, size, &mode);
    if (check == kMonitorFrameBufferBadMagic) {
        report.fail(0, "Video magic is incorrect: 0x%08x", mode.magic);
    } else {
        report.note("Video mode is %dx%dx%d", static_cast<int>(mode.width), static_cast<int>(mode.height),
                    static_cast<int>(mode.depth));
        if (check == kMonitorFrameBufferBadMode) report.fail(0, "Video mode is incorrect");
        if (check == kMonitorFrameBufferBadExtent) {
            report.fail(0, "Video pixels at offset %u do not fit into the frame buffer", mode.pixelOffset);
        }
    }
    if (check != kMonitorFrameBufferValid) {
        munmap(memory, static_cast<size_t>(size));
        return nullptr;
    }
    *length = size;
    report.succeeded();
    return memory;
}

int MonitorSendScanCode(int socket, uint8_t scanCode) {
    return SendBody(socket, kEndpointKeyboard, &scanCode, kMonitorKeyboardBody);
}

int MonitorSendMouseState(int socket, float x, float y, bool left, bool right, bool middle) {
    unsigned char body[kMonitorMouseBody];
    const uint16_t scaledX = Scaled(x);
    const uint16_t scaledY = Scaled(y);
    memcpy(body, &scaledX, 2);
    memcpy(body + 2, &scaledY, 2);
    body[4] = static_cast<unsigned char>((left ? 1 : 0) | (right ? 2 : 0) | (middle ? 4 : 0));
    return SendBody(socket, kEndpointMouse, body, sizeof(body));
}

int MonitorSendTouchState(int socket, const MONITOR_TOUCH_POINT* points, int count) {
    unsigned char body[kMonitorTouchBody];
    for (int slot = 0; slot < kMonitorTouchSlots; ++slot) {
        uint16_t x = kMonitorTouchFree;
        uint16_t y = kMonitorTouchFree;
        if (slot < count && points[slot].Down != 0) {
            x = Scaled(points[slot].X);
            y = Scaled(points[slot].Y);
        }
        memcpy(body + 4 * slot, &x, 2);
        memcpy(body + 4 * slot + 2, &y, 2);
    }
    return SendBody(socket, kEndpointTouch, body, sizeof(body));
}

float MonitorClampUnitInterval(float value) {
    if (!(value > 0.0f)) return 0.0f;  // NaN too
    return value > 1.0f ? 1.0f : value;
}
