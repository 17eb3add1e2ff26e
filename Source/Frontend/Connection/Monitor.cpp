/*
 * Talks to the guest over a message socket: connects, subscribes, maps the frame buffer, and sends
 * keyboard, mouse and touch input. The socket from MonitorConnect goes into every later exchange.
 * Input passes through SendBody, which puts a header before the body, to MonitorSend; subscribing
 * and attaching send a request and then wait for its reply. No state is kept here between calls,
 * so the caller holds on to the socket and to the mapping with its length. Failures come back as
 * -1 or null, with the reason logged or, for connecting and attaching, put into the caller's text
 * if one is given.
 */
#include "Frontend/Connection/Monitor.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Logger.h"
#include "Core/Shared/MessageClient.h"

namespace {

constexpr int kMonitorBufferSize = 131072;
// Given to each send and each receive separately, so a request with a reply can use it twice.
constexpr int kMonitorTimeoutMs = 5000;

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
            // Formatted at once, because the arguments are gone by the time succeeded() logs the
            // line. If the attach fails, the notes are dropped with the Report.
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
        // The list is empty when there is no failure text, since note() has then logged directly.
        for (const std::string& line : notes_) LoggerPrint("%s", line.c_str());
        notes_.clear();
    }

private:
    static std::string Format(const char* format, va_list args) QOR_PRINTF(1, 0) {
        // A longer line is cut to 511 characters plus the terminating zero.
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        return text;
    }

    std::string* failure_;
    std::vector<std::string> notes_;
};

// Maps 0..1 to 0..32768, so 0.5 becomes 16384. The clamp comes before the cast because converting
// a float outside the range of uint16_t is undefined.
uint16_t Scaled(float value) { return static_cast<uint16_t>(MonitorClampUnitInterval(value) * 32768.0f); }

// Sends one message of type with body to the guest.
int SendBody(int socket, uint32_t type, const void* body, uint32_t length) {
    // The buffer has room for a touch body, so length must not exceed kTouchBody. Header and body
    // are copied into one block because MonitorSend reads the body directly behind the header.
    unsigned char message[sizeof(QOR_MESG_HEADER) + kTouchBody];
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {type, 0}, length, 0};
    memcpy(message, &header, sizeof(header));
    memcpy(message + sizeof(header), body, length);
    return MonitorSend(socket, reinterpret_cast<const QOR_MESG_HEADER*>(message));
}

// A refused attach keeps nothing open.
void* Refused(int fd) {
    // -1 stands for a reply that brought no descriptor.
    if (fd != -1) close(fd);
    return nullptr;
}

const char* ConnectFailure(MessageClientStep step) {
    switch (step) {
        case MessageClientStep::kSocket: return "Cannot create socket";
        case MessageClientStep::kSendBuffer: return "Cannot set socket send buffer size";
        case MessageClientStep::kReceiveBuffer: return "Cannot set socket receive buffer size";
        case MessageClientStep::kBind: return "Cannot bind address to socket";
        case MessageClientStep::kGetFlags: return "Cannot get socket flags";
        case MessageClientStep::kSetFlags: return "Cannot set socket to non-blocking mode";
        // A bus that does not answer the ask for a channel is no bus to talk to.
        case MessageClientStep::kConnect:
        case MessageClientStep::kChannel: break;
    }
    return "Cannot connect to peer";
}

}  // namespace

int MonitorConnect(const char* path, std::string* failure) {
    MessageClientStep failed;
    const int fd = MessageClientOpen(path, kMonitorBufferSize, &failed);
    // errno still has to be the one MessageClientOpen left, so nothing may come between the two
    // calls.
    if (fd == -1) Report(failure).fail(errno, "%s", ConnectFailure(failed));
    return fd;
}

void MonitorClose(int socket) { MessageClientClose(socket); }

int MonitorSend(int socket, const QOR_MESG_HEADER* message) {
    // The header's length field counts the body alone, so the header's own size is added. The
    // caller must have that many bytes readable at message.
    const size_t length = sizeof(QOR_MESG_HEADER) + message->length;
    switch (MessageClientSend(socket, message, length, kMonitorTimeoutMs)) {
        case MessageClientResult::kDone:
            return 0;
        case MessageClientResult::kFailed:
            LoggerPrintErrno(errno, "Cannot send message to KAL");
            break;
        case MessageClientResult::kWaitFailed:
            LoggerPrintErrno(errno, "Cannot poll monitor %d", socket);
            break;
        case MessageClientResult::kTimedOut:
            LoggerPrint("Timeout polling monitor %d", socket);
            break;
    }
    return -1;
}

int MonitorReceive(int socket, void* buffer, int size) {
    size_t length = 0;
    // A negative size becomes 0 rather than a huge size_t.
    switch (MessageClientReceive(socket, buffer, size > 0 ? static_cast<size_t>(size) : 0, kMonitorTimeoutMs,
                                 &length)) {
        case MessageClientResult::kDone:
            // The length is capped so that it cannot turn negative in the int result and be taken
            // for the -1 of a failure.
            return length > INT_MAX ? INT_MAX : static_cast<int>(length);
        case MessageClientResult::kFailed:
            LoggerPrintErrno(errno, "Cannot receive subscription response");
            break;
        case MessageClientResult::kWaitFailed:
            LoggerPrintErrno(errno, "Cannot poll for subscription response");
            break;
        case MessageClientResult::kTimedOut:
            LoggerPrint("Timeout while polling for subscription response");
            break;
    }
    return -1;
}

int MonitorSubscribe(int socket, uint32_t type) {
    // The request names the message class in type. The reply is read from the same socket right
    // after it, so the next message to arrive is taken as the answer.
    const QOR_SUBSCRIBE_MESG_REQUEST request = MessageClientSubscribeRequest(kMessageRequest, type, 0);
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
    // The cast to size_t is sound only because -1 has been handled above.
    switch (MessageClientCheckSubscribeReply(response, static_cast<size_t>(received))) {
        case MessageClientReply::kSubscribed:
            return 0;
        case MessageClientReply::kBadSize:
            LoggerPrint("Received subscription response with invalid size");
            break;
        case MessageClientReply::kBadCode:
            LoggerPrint("Received subscription response with invalid type: %d", static_cast<int>(response.code));
            break;
        case MessageClientReply::kRefused:
            LoggerPrint("Cannot subscribe to message class %x: %d", type, static_cast<int>(response.status));
            break;
    }
    return -1;
}

// Checks in the order size, magic, mode, extent, and returns the first failure. The fields are
// stored in mode before they are judged, so a caller can log the values that were refused; only a
// mapping too short for a header leaves mode all zero.
MONITOR_FRAME_BUFFER_CHECK MonitorCheckFrameBuffer(const void* frameBuffer, int length,
                                                   MONITOR_FRAME_BUFFER_MODE* mode) {
    *mode = {};
    if (length < static_cast<int>(sizeof(FrameBufferHeader))) return kMonitorFrameBufferBadExtent;
    // Each field once: the guest writes the header while we look.
    const auto* header = static_cast<const FrameBufferHeader*>(frameBuffer);
    mode->magic = __atomic_load_n(&header->magic, __ATOMIC_RELAXED);
    mode->pixelOffset = __atomic_load_n(&header->pixelOffset, __ATOMIC_RELAXED);
    const uint32_t word = __atomic_load_n(&header->mode, __ATOMIC_RELAXED);
    // The word packs 13 bits of width, 13 of height and 6 of depth, from the top down. For
    // 1024x768x32 it is 536920096: shifted right by 19 it gives 1024, by 6 and masked 768, and its
    // low six bits are 32.
    mode->width = word >> 19;
    mode->height = (word >> 6) & 0x1FFF;
    mode->depth = word & 0x3F;
    if (mode->magic != kFrameBufferMagic) return kMonitorFrameBufferBadMagic;
    if (mode->width == 0 || mode->height == 0 || mode->depth == 0) return kMonitorFrameBufferBadMode;
    // Depth is rounded up to whole bytes, so 15 bits take 2. 1024x768x32 needs 3145728 bytes. The
    // 64-bit product cannot overflow, as the largest mode is 8191x8191 at 8 bytes, and neither can
    // the sum with the offset below.
    const uint64_t pixelBytes = uint64_t {mode->width} * mode->height * ((mode->depth + 7) / 8);
    if (mode->pixelOffset < sizeof(FrameBufferHeader) || mode->pixelOffset + pixelBytes > uint64_t(length)) {
        return kMonitorFrameBufferBadExtent;
    }
    return kMonitorFrameBufferValid;
}

// Asks for the frame buffer's descriptor, checks the reply and the file behind it, maps the file
// and checks its header. Each way out on failure releases what is held by then: the descriptor
// before the mapping is made, the mapping after. On success the caller gets the mapping, and
// length is written only then.
void* MonitorVideoAttach(int socket, int* length, std::string* failure) {
    Report report(failure);
    const VRX_VIDEO_MESG_ATTACH_REQUEST request = MessageClientVideoAttachRequest();
    if (MonitorSend(socket, &request.header) != 0) {
        report.fail(0, "Cannot send video attach request message");
        return nullptr;
    }
    // Room for the one descriptor: whatever else a peer passes is cut off, and closed.
    VRX_VIDEO_MESG_ATTACH_RESPONSE response {};
    DescriptorPassing::Received received;
    switch (MessageClientReceiveDescriptor(socket, &response, sizeof(response), kMonitorTimeoutMs, &received)) {
        case MessageClientResult::kDone:
            break;
        case MessageClientResult::kFailed:
            report.fail(errno, "Cannot receive video attach response");
            return nullptr;
        case MessageClientResult::kWaitFailed:
            report.fail(errno, "Cannot poll for video attach message");
            return nullptr;
        case MessageClientResult::kTimedOut:
            report.fail(0, "Timeout waiting for video attach response");
            return nullptr;
    }
    // Size and code come before status: response starts zeroed, so a short reply could otherwise
    // pass for status 0.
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
    // The lower limit lets the header be read after mapping; the upper one keeps the size within
    // the int that length returns.
    if (st.st_size < static_cast<off_t>(sizeof(FrameBufferHeader)) || st.st_size > INT_MAX) {
        report.fail(0, "Invalid frame buffer size %lld", static_cast<long long>(st.st_size));
        close(fd);
        return nullptr;
    }
    const int size = static_cast<int>(st.st_size);
    report.note("Frame buffer size is %d bytes", size);
    // Shared and writable, so that the guest's drawing shows up here and a reset of the dirty flag
    // reaches the guest.
    void* memory = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved because close() may overwrite errno. The mapping stays valid after the descriptor is
    // closed.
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
        // The mode is noted even when it is about to be refused, so that a direct log shows the
        // offending numbers.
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
    report.succeeded();
    *length = size;
    return memory;
}

int MonitorSendScanCode(int socket, uint8_t scanCode) {
    return SendBody(socket, kEndpointKeyboard, &scanCode, kKeyboardBody);
}

int MonitorSendMouseState(int socket, float x, float y, bool left, bool right, bool middle) {
    unsigned char body[kMouseBody];
    const uint16_t scaledX = Scaled(x);
    const uint16_t scaledY = Scaled(y);
    memcpy(body, &scaledX, 2);
    memcpy(body + 2, &scaledY, 2);
    // One bit per button: left and middle together give 1 + 4 = 5. The coordinates before it take
    // two bytes each, in host byte order.
    body[4] = static_cast<unsigned char>((left ? 1 : 0) | (right ? 2 : 0) | (middle ? 4 : 0));
    return SendBody(socket, kEndpointMouse, body, sizeof(body));
}

// Sends the state of every slot each time, not just changes. Points beyond kTouchSlots are left
// out.
int MonitorSendTouchState(int socket, const MONITOR_TOUCH_POINT* points, int count) {
    unsigned char body[kTouchBody];
    for (int slot = 0; slot < kTouchSlots; ++slot) {
        uint16_t x = kTouchFree;
        uint16_t y = kTouchFree;
        // The count is tested first, so points is not read past its end and may be null for a
        // count of 0. Slots without a finger down carry kTouchFree in both coordinates.
        if (slot < count && points[slot].Down != 0) {
            x = Scaled(points[slot].X);
            y = Scaled(points[slot].Y);
        }
        // Four bytes per slot, x then y: slot 2 has x at byte 8 and y at byte 10.
        memcpy(body + 4 * slot, &x, 2);
        memcpy(body + 4 * slot + 2, &y, 2);
    }
    return SendBody(socket, kEndpointTouch, body, sizeof(body));
}

float MonitorClampUnitInterval(float value) {
    // Written as a negated comparison because each comparison with NaN is false; "value <= 0"
    // would let NaN through to the cast in Scaled.
    if (!(value > 0.0f)) return 0.0f;  // NaN too
    return value > 1.0f ? 1.0f : value;
}
