/*
 * Builds and checks the fixed-size messages between service and launcher, and carries them over
 * Unix sockets found by name in a directory. One side binds a name with CheckIn and the other
 * connects with LookUp; after that, each message is one packet with at most one descriptor beside
 * it. The Make functions and their IsValid counterparts must agree on every field that is checked,
 * so a change to one needs the same change in the other.
 */
#include "Platform/GuestProcess/LauncherProtocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/DescriptorPassing.h"
#include "Platform/Rendezvous.h"

namespace LauncherProtocol {

namespace {

MessageHeader Header(uint32_t bits, uint32_t size) { return MessageHeader {bits, size, 0, 0, 0, 0}; }

// Only a placeholder in the message body: the real descriptor travels beside the packet, through
// the fd argument of SendPacket.
PortDescriptor CopySendPort() { return PortDescriptor {0, 0, 0, kDispositionCopySend, 0}; }

// The size stated in the header must match too, not just the length received. Header fields not
// compared here are ignored.
bool HeaderIs(const MessageHeader& header, uint32_t bits, uint32_t size) {
    return header.bits == bits && header.size == size && header.reserved == 0 && header.id == 0;
}

bool PortIsCopySend(const PortDescriptor& port) {
    return port.disposition == kDispositionCopySend && port.type == 0;
}

int SocketAddress(const std::string& directory, const std::string& name, sockaddr_un* address) {
    return Rendezvous::FillSocketAddress(address, directory + "/" + name) ? 0 : ENAMETOOLONG;
}

}  // namespace

HelloMessage MakeHello() {
    HelloMessage message {};
    message.header = Header(kBitsComplex, sizeof(HelloMessage));
    message.descriptorCount = 1;
    message.task = CopySendPort();
    return message;
}

ForkRequest MakeForkRequest(const std::string& replyName) {
    // Zeroed first, so the bytes after the name's terminator are defined when the whole struct is
    // sent.
    ForkRequest request {};
    request.header = Header(kBitsSimple, sizeof(ForkRequest));
    snprintf(request.replyName, sizeof(request.replyName), "%s", replyName.c_str());
    return request;
}

ForkResponse MakeForkResponse(pid_t pid) {
    ForkResponse response {};
    response.header = Header(kBitsComplex, sizeof(ForkResponse));
    response.descriptorCount = 1;
    response.task = CopySendPort();
    response.pid = static_cast<uint32_t>(pid);
    return response;
}

bool IsValidHello(const void* data, size_t length) {
    // The exact length comes first, so the copy below never reads beyond what was received.
    // Copying also spares the caller's buffer any alignment rule.
    if (length != sizeof(HelloMessage)) return false;
    HelloMessage message;
    memcpy(&message, data, sizeof(message));
    return HeaderIs(message.header, kBitsComplex, sizeof(HelloMessage)) && message.descriptorCount == 1 &&
           PortIsCopySend(message.task);
}

bool IsValidForkRequest(const void* data, size_t length) {
    if (length != sizeof(ForkRequest)) return false;
    ForkRequest request;
    memcpy(&request, data, sizeof(request));
    // A request without a usable reply name is refused here, so ReplyName's rules are part of
    // validity.
    return HeaderIs(request.header, kBitsSimple, sizeof(ForkRequest)) && !ReplyName(request).empty();
}

bool IsValidForkResponse(const void* data, size_t length) {
    if (length != sizeof(ForkResponse)) return false;
    ForkResponse response;
    memcpy(&response, data, sizeof(response));
    // The upper bound keeps the pid positive once cast to pid_t: 0x7fffffff still fits, while
    // 0x80000000 would turn negative.
    return HeaderIs(response.header, kBitsComplex, sizeof(ForkResponse)) && response.descriptorCount == 1 &&
           PortIsCopySend(response.task) && response.pid != 0 && response.pid <= 0x7fffffff;
}

std::string ReplyName(const ForkRequest& request) {
    // The terminator must lie inside the array, or building the string below would read past its
    // end.
    const void* end = memchr(request.replyName, '\0', sizeof(request.replyName));
    if (end == nullptr) return {};
    std::string name(request.replyName);
    // The name is joined to a directory, so it must be one plain path component. "../x" fails on
    // its slash, ".." by itself on the comparison. An empty result means invalid.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return name;
}

int CheckIn(const std::string& directory, const std::string& name, int* listener) {
    sockaddr_un address;
    if (const int error = SocketAddress(directory, name, &address); error != 0) return error;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1) return errno;
    unlink(address.sun_path);  // a name left behind by an earlier service with this pid
    // Only the owner may connect: the socket is created 0600 (the directory is 0700 as well).
    const mode_t previous = umask(0177);
    // bind creates the socket file, so the narrowed umask has to cover just this call: 0777
    // without 0177 leaves 0600. The mask belongs to the whole process and is put back at once.
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bindError = errno;
    umask(previous);
    if (bound != 0 || listen(fd, 8) != 0) {
        // The error is picked before close, which could overwrite errno.
        const int error = bound != 0 ? bindError : errno;
        close(fd);
        return error;
    }
    *listener = fd;
    return 0;
}

// The listener sees the credentials of the process that connects, so whoever must be recognised
// there has to make this call itself.
int LookUp(const std::string& directory, const std::string& name, int* connection) {
    sockaddr_un address;
    if (const int error = SocketAddress(directory, name, &address); error != 0) return error;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    *connection = fd;
    return 0;
}

// A name that is already gone is no error, and connections made through it live on.
void Remove(const std::string& directory, const std::string& name) { unlink((directory + "/" + name).c_str()); }

int SendPacket(int socket, const void* data, size_t length, int fd) {
    iovec vector {const_cast<void*>(data), length};
    DescriptorPassing::OneDescriptor control;
    msghdr message {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    DescriptorPassing::Attach(&message, &control, fd);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process. An interrupted call has sent nothing, so repeating it can't duplicate the
        // packet.
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(length)) return 0;
        if (sent >= 0) return EMSGSIZE;
        if (errno != EINTR) return errno;
    }
}

ssize_t ReceivePacket(int socket, void* buffer, size_t size, int* fd) {
    const DescriptorPassing::Received received = DescriptorPassing::Receive(socket, buffer, size, 4);
    *fd = received.fd;
    // Failures come back as negative errno values and 0 means the peer closed. *fd is set before
    // these checks, so callers look at it after an error as well.
    if (received.length < 0) return received.length;
    // One descriptor per message at most, and a packet longer than the buffer is not one of ours.
    if (received.count > 1) return -EPROTO;
    if (received.cut) return -EMSGSIZE;
    return received.length;
}

}  // namespace LauncherProtocol
