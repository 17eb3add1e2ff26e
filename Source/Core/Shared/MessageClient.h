#pragma once
// Connects a host process to the service's message bus: a datagram socket of its own in the service's private
// directory, connected to the bus socket, then (when the service grants it) replaced by a private channel to the bus
// on the same descriptor, with the process's endpoints subscribed. The functions never log and
// never stop the process: failures come back as the result with errno set.

#include <cstddef>
#include <cstdint>

struct iovec;

#include "Core/Shared/MessageProtocol.h"

struct MESSAGE_CLIENT_ENDPOINT {
    uint32_t type;
    int32_t id;
};

inline constexpr int kMessageClientDefaultBufferSize = 0x20000;
inline constexpr int kMessageClientReceiveTimeoutMs = 5000;

// A connected, non-blocking socket with every endpoint subscribed, or -1 with errno set.
int MessageClientConnectToKal(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints, int count);
int MessageClientConnectToKalWithBufferSize(const char* clientName, const MESSAGE_CLIENT_ENDPOINT* endpoints,
                                            int count, int bufferSize);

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

// Receives one datagram, waiting up to 5 s for each try. 1 on success, 0 with errno set (ETIMEDOUT when quiet).
int MessageClientRecvSync(int socket, void* buffer, size_t size, size_t* received);

using MessageClientHandler = void (*)(void* user, const QOR_MESG_HEADER* message);

// Calls handler once per whole message in buffer, in order (messages follow each other without padding, so the
// header the handler gets may be unaligned: copy it out before reading fields). 1 when the buffer held only whole messages, 0 when the
// last one was cut.
int MessageClientProcessBuffer(const void* buffer, size_t length, MessageClientHandler handler, void* user);

// Unlinks every own socket path that still holds this process's socket (registered at exit by the first connection).
void MessageClientCleanup();
