#pragma once
// Qn IPC: stream sockets between this process and the guest that travel over the service's host message bus, one
// Qn IPC message per bus message, addressed to the endpoint type 'ipcd'. Each side has 128 sockets (numbers 0-127)
// and the ports 9000-9127. A connection is open as soon as its CONNECT has been sent: nothing answers it.
//
// Every call refuses a socket number outside 0-127 or a socket in the wrong state with -1 (errno EBADF), and logs
// its failures with the tag "QnIpc" (priority 1 unless its comment says otherwise). Nothing is fatal.

#include <cstddef>
#include <cstdint>

// The 44-byte header of every Qn IPC message, followed by its data bytes; 32-bit fields in host byte order. On the
// bus it is the whole body of one message from {'host', 0} to {'ipcd', 0}; the guest's messages have the same body.
struct qn_ipc_message {
    uint32_t next;  // queue links of the receiving side in the original layout: sent as 0, ignored on receipt
    uint32_t prev;
    uint32_t new_socket;  // receiving side only: the socket made for an accepted CONNECT; 0 on the wire
    uint32_t operation;
    uint32_t client_id_low;  // the process that opened the connection
    uint32_t client_id_high;
    uint32_t sender_port;    // the sending socket's local port
    uint32_t receiver_port;  // the port the message is for
    uint32_t length;  // on the wire: data bytes that follow; receiving side: read offset into the data
    uint32_t remaining;  // on the wire: 0; receiving side: data bytes not yet read
    uint32_t sequence;   // the sender's message count, stamped by its transport
};
static_assert(sizeof(qn_ipc_message) == 44);

enum qn_ipc_operation { QN_OP_CONNECT = 0, QN_OP_DATA = 2, QN_OP_CLOSE = 4, QN_OP_SHUTDOWN = 6 };

enum qn_ipc_socket_state {
    QN_SOCK_FREE = 0,
    QN_SOCK_OPEN = 1,
    QN_SOCK_CONNECTED = 3,
    QN_SOCK_CLOSED = 7,  // by the peer or by a shutdown: reads drain what is queued, then report the end
    QN_SOCK_LISTENING = 8,
};

inline constexpr int kQnIpcSocketCount = 128;
inline constexpr uint32_t kQnIpcFirstPort = 9000;
inline constexpr uint32_t kQnIpcPortCount = 128;
// The most data one message carries: every piece stays within the peer's receive buffers.
inline constexpr uint32_t kQnIpcMaxData = 32768;
inline constexpr uint32_t kQnIpcMaxMessage = sizeof(qn_ipc_message) + kQnIpcMaxData;

inline uint64_t qn_ipc_message_client_id(const qn_ipc_message& message) {
    return static_cast<uint64_t>(message.client_id_high) << 32 | message.client_id_low;
}

// Once per process: connects to the bus (retrying every 100 ms until the service is there) and starts the library's
// threads. 0, or -1 when the transport cannot start. Later calls answer 0.
int qn_ipc_lib_init();
// The receiver ends after the message it is handling; sockets are not closed.
void qn_ipc_lib_fini();

// A new socket in state OPEN, or -1 when all 128 are taken.
int qn_ipc_socket();
// Binds an OPEN socket to a free port of 9000-9127: it listens from then on.
int qn_ipc_bind(int socket, int port);
// Does nothing: a bound socket already listens. 0 for any socket number of the table.
int qn_ipc_listen(int socket);
// Waits for a connection on a bound socket and answers the socket made for it; -1 at once for any other socket, or
// when the socket is closed while waiting.
int qn_ipc_accept(int socket);
// Connects an OPEN socket to the peer's port, from the next free port after the one the last connect took (a port
// just given back is taken again only after all others). 0, or the transport's negative result when
// the CONNECT could not be sent (the socket then stays connected until it is closed).
int qn_ipc_connect(int socket, int port);
// Sends size bytes (at most 32768) as one DATA message; size on success. An empty send sends nothing and answers 0.
int qn_ipc_send(int socket, const void* data, int size);
// Copies what the oldest queued DATA holds, up to length bytes (one call never spans two messages); waits while
// nothing is queued. 0 at the end of the stream: after the peer's CLOSE or SHUTDOWN once the queue is drained, or
// when the socket is closed while waiting.
int qn_ipc_recv(int socket, void* buffer, int length);
// As qn_ipc_recv, each wait bounded by timeoutMicroseconds; a wait that times out is simply repeated.
int qn_ipc_recv_timed(int socket, void* buffer, int length, uint64_t timeoutMicroseconds);
// Closes the socket in any state: a connected socket sends CLOSE and gives its port back; a bound socket gives its
// port back and closes the connections nobody accepted (their peers get CLOSE). Threads waiting in accept or recv on
// it return first. Queued data is dropped.
int qn_ipc_close(int socket);
// Do nothing. 0 for any socket number of the table.
int qn_ipc_flush(int socket);
int qn_ipc_setsockopt(int socket, int level, int option, const void* value, size_t length);
