#pragma once
// Connects a host process to the service's message bus: a datagram socket of its own, connected to the bus socket,
// then (when the service grants it) replaced by a private channel to the bus on the same descriptor, with the
// process's endpoints subscribed. The functions never log and never stop the process: failures come back as the
// result with errno set; where a caller logs each step's failure in its own words (the front-end's Monitor), the
// result also says which step failed.
//
// The functions keep no state but the list of the helpers' own socket paths (MessageClientConnectToKal, under its
// lock): any of them may run on any thread, and threads may share a socket (every message goes out as one whole
// datagram).

#include <cstddef>
#include <cstdint>
#include <string>

struct iovec;

#include "Core/Shared/MessageProtocol.h"
#include "Platform/DescriptorPassing.h"

struct MESSAGE_CLIENT_ENDPOINT {
    uint32_t type;
    int32_t id;
};

inline constexpr int kMessageClientDefaultBufferSize = 0x20000;
inline constexpr int kMessageClientReceiveTimeoutMs = 5000;

// The step at which opening a client failed (MessageClientOpen).
enum class MessageClientStep {
    kSocket,         // creating the socket
    kSendBuffer,     // setting its send buffer size
    kReceiveBuffer,  // setting its receive buffer size
    kBind,           // binding it at its own path (ENAMETOOLONG: the path does not fit; EPERM: another user's entry)
    kConnect,        // reaching the bus: its path, its owner (this user's socket in this user's private directory)
    kGetFlags,       // reading the socket's flags
    kSetFlags,       // making it non-blocking
    kChannel,        // asking for a private channel: the bus did not answer (ETIMEDOUT) or could not be reached
};

// Opens a client with its own socket at ownPath: the bus is checked first (nothing is bound for a bus that is not
// this user's own), then the socket is made (close-on-exec, bufferSize-byte send and receive buffers), bound at
// ownPath (mode 0600, replacing what this user left there, never another user's entry; a path that does not fit is
// refused, not cut), connected to the bus, made non-blocking and moved to a private channel when the bus grants one
// (a bus that refuses leaves it on its own socket). Nothing is subscribed. The socket, or -1 with errno set and the
// failed step in *failed; nothing stays open then (the bound path stays).
int MessageClientOpen(const std::string& ownPath, int bufferSize, MessageClientStep* failed);

// Closes a socket of MessageClientOpen. A channel is given back to the bus first, which then ends it with its
// subscriptions (a channel that is merely closed lives on in the bus until the process ends or the bus next sends
// to it). The bound path stays.
void MessageClientClose(int socket);

// A helper's connection: MessageClientOpen at "<private directory>/device-helper-<clientName>" with every endpoint
// subscribed in order; the path is unlinked at exit (MessageClientCleanup). The socket, or -1 with errno set;
// MessageClientConnectToKal uses buffers of kMessageClientDefaultBufferSize bytes.
int MessageClientConnectToKal(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints, int count);
int MessageClientConnectToKalWithBufferSize(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints,
                                            int count, int bufferSize);

// How a send or a receive that may wait ended.
enum class MessageClientResult {
    kDone,
    kTimedOut,    // no room, or no datagram, within the time
    kWaitFailed,  // waiting for the socket failed (errno set)
    kFailed,      // the send or the receive itself failed (errno set)
};

// Sends one datagram, waiting while the socket is full: without limit (timeoutMs -1) or up to timeoutMs in all.
MessageClientResult MessageClientSend(int socket, const void* buffer, size_t length, int timeoutMs);

// Receives one datagram into buffer, waiting up to timeoutMs for it (a wait starts again when a datagram that
// was reported went to another reader). *length receives the datagram's whole length, which may exceed size (only
// size bytes are stored).
MessageClientResult MessageClientReceive(int socket, void* buffer, size_t size, int timeoutMs, size_t* length);

// MessageClientReceive that takes a descriptor passed with the datagram (DescriptorPassing::Receive, room for one:
// every other descriptor is closed). kDone with what came in *received, which the caller owns.
MessageClientResult MessageClientReceiveDescriptor(int socket, void* buffer, size_t size, int timeoutMs,
                                                   DescriptorPassing::Received* received);

// The requests the bus answers itself, as a client sends them (source 'host' 0).
QOR_SUBSCRIBE_MESG_REQUEST MessageClientSubscribeRequest(uint32_t code, uint32_t type, int32_t id);
VRX_VIDEO_MESG_ATTACH_REQUEST MessageClientVideoAttachRequest();

// What a subscribe reply of length bytes (its whole length) says.
enum class MessageClientReply { kSubscribed, kBadSize, kBadCode, kRefused };
MessageClientReply MessageClientCheckSubscribeReply(const QOR_SUBSCRIBE_MESG_RESPONSE& reply, size_t length);

// 1 on success; 0 with errno EPROTO (bad reply) or ENODEV (refused), or the transport's errno.
int MessageClientSubscribe(int socket, uint32_t type, int32_t id);

// Sends one datagram, waiting without limit while the socket is full. 1 on success, 0 with errno set.
int MessageClientSendSync(int socket, const void* buffer, size_t length, size_t* sent);

// Sends count datagrams in order, as few system calls as the socket's room allows, waiting without limit while it
// is full. 1 on success, 0 with errno set.
int MessageClientSendBatchSync(int socket, const struct iovec* datagrams, size_t count);

// Receives what is waiting, without waiting: up to count datagrams, the i-th into buffers[i] (size bytes each), its
// length into lengths[i]. The number received (0 when none waits), or -1 with errno set.
int MessageClientRecvBatch(int socket, unsigned char* const* buffers, size_t size, size_t* lengths, size_t count);

// Receives one datagram, waiting up to 5 s for each try. 1 on success with the bytes stored in *received, 0 with
// errno set (ETIMEDOUT when quiet).
int MessageClientRecvSync(int socket, void* buffer, size_t size, size_t* received);

using MessageClientHandler = void (*)(void* user, const QOR_MESG_HEADER* message);

// Calls handler once per whole message in buffer, in order (messages follow each other without padding, so the
// header the handler gets may be unaligned: copy it out before reading fields). 1 when the buffer held only whole messages, 0 when the
// last one was cut.
int MessageClientProcessBuffer(const void* buffer, size_t length, MessageClientHandler handler, void* user);

// Unlinks every own socket path of MessageClientConnectToKal that still holds this process's socket (registered at
// exit by the first connection).
void MessageClientCleanup();
