#pragma once
// The three messages between the service, the launcher and each forked child, byte for byte in their designed
// layout (a 24-byte header, then the body), and the bootstrap names they travel over.
//
// A bootstrap name is a sequenced-packet socket "<directory>/<name>" in the service's private directory: checking
// a name in binds and listens, looking it up connects. Port-name fields carry 0; the rights they stood for travel
// as descriptors (SCM_RIGHTS) in the order of the message's port descriptors, and the reply direction of the
// connection plays the message's local port.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace LauncherProtocol {

inline constexpr uint32_t kBitsSimple = 0x1413;       // remote copy-send, local make-send
inline constexpr uint32_t kBitsComplex = 0x80001413;  // the same, with port descriptors in the body
inline constexpr uint8_t kDispositionCopySend = 0x13;
inline constexpr size_t kReplyNameSize = 128;

struct MessageHeader {
    uint32_t bits;
    uint32_t size;
    uint32_t remotePort;
    uint32_t localPort;
    uint32_t reserved;
    uint32_t id;
};
static_assert(sizeof(MessageHeader) == 24);

struct PortDescriptor {
    uint32_t name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;
};
static_assert(sizeof(PortDescriptor) == 12);

// Launcher to service: the launcher's own task travels as its pidfd.
struct HelloMessage {
    MessageHeader header;
    uint32_t descriptorCount;
    PortDescriptor task;
};
static_assert(sizeof(HelloMessage) == 40);

// Service to launcher, on the hello's connection.
struct ForkRequest {
    MessageHeader header;
    uint32_t zero;
    char replyName[kReplyNameSize];
};
static_assert(sizeof(ForkRequest) == 156);

// New child to service: the child's task travels as the service's end of the stub's control socket.
struct ForkResponse {
    MessageHeader header;
    uint32_t descriptorCount;
    PortDescriptor task;
    uint32_t pid;
};
static_assert(sizeof(ForkResponse) == 44);

// Receive buffers as designed: the message plus room for an 8-byte trailer.
inline constexpr size_t kHelloReceiveSize = 48;
inline constexpr size_t kForkRequestReceiveSize = 164;
inline constexpr size_t kForkResponseReceiveSize = 52;

HelloMessage MakeHello();
ForkRequest MakeForkRequest(const std::string& replyName);
ForkResponse MakeForkResponse(pid_t pid);

// Checks of received messages (their exact length, header and descriptor fields); false for anything else.
bool IsValidHello(const void* data, size_t length);
bool IsValidForkRequest(const void* data, size_t length);
bool IsValidForkResponse(const void* data, size_t length);
// The request's reply name, usable as a bootstrap name (NUL-terminated, no '/', not "." or ".."); empty if not.
std::string ReplyName(const ForkRequest& request);

// Bootstrap names in a directory. Each returns 0 or an errno value.
int CheckIn(const std::string& directory, const std::string& name, int* listener);
int LookUp(const std::string& directory, const std::string& name, int* connection);
void Remove(const std::string& directory, const std::string& name);

// One packet with at most one descriptor. SendPacket passes fd when it is not -1. ReceivePacket returns the
// packet's length (0 at end of file) or -errno, and the descriptor in *fd (-1 when none came; extra descriptors are
// closed). Received descriptors are close-on-exec.
int SendPacket(int socket, const void* data, size_t length, int fd);
ssize_t ReceivePacket(int socket, void* buffer, size_t size, int* fd);

}  // namespace LauncherProtocol
