#pragma once
// The byte stream between the guest's OpenGL ES / EGL client library and the renderer: one process-wide transport,
// chosen once, and per connection create, listen, accept, connect, write exactly n bytes and read exactly n bytes.
// Framing is the packet header of the command protocol (PgaPacket.h), not this layer's.
//
// Transports:
//   1 TCP: the server listens on 127.0.0.1 port 9000 (loopback only: the guest reaches it through the network
//     helper's 10.0.2.2); the client connects to the host named in "/system/lib/egl/pga_host_ip.cfg", else
//     "10.0.2.2", port 9000.
//   2 Qn IPC stream sockets over the host message bus (QnIpc.h): the server binds Qn port 9000, the client connects
//     to it; writes go in pieces of at most 32768 bytes. PgaSocketLibInit starts the library, which waits until the
//     service's bus is there.
//   3 Unix stream socket Qor::RendererSocketPath() ("/tmp/vrx-pga-server"), mode 0600; the server accepts only
//     peers that run as its own user and never removes a path that is not its own user's socket.
//
// Every failure is logged (tag "PGA") where it happens and returned; a closed peer is no error: reads answer -1.

#include <cstdint>

struct PgaSocket {
    int32_t fd = -1;  // descriptor of the connection, or the Qn IPC socket number; -1 when closed
};

enum PgaTransport { PGA_TRANSPORT_TCP = 1, PGA_TRANSPORT_QNIPC = 2, PGA_TRANSPORT_UNIX = 3 };

inline constexpr int kPgaServerPort = 9000;
inline constexpr int kPgaServerBacklog = 128;
inline constexpr int kPgaUnixBufferSize = 0x40000;
inline constexpr char kPgaHostIpFile[] = "/system/lib/egl/pga_host_ip.cfg";
inline constexpr char kPgaDefaultHost[] = "10.0.2.2";

// Stores the transport: 0 for TCP and Unix, the Qn IPC library's start for Qn IPC, -1 for any other value (the value
// is still stored).
int PgaSocketLibInit(int transport);
// Creates the socket of the chosen transport (Unix: with 256 KiB send and receive buffers); 0 or an errno value.
int PgaSocketInit(PgaSocket* socket);
// Closes the socket when it is open; the record itself stays.
void PgaSocketDestroy(PgaSocket* socket);
// Creates, binds and listens; 0 or an error value (the socket is closed again on failure).
int PgaSocketInitServer(PgaSocket* socket);
// Waits for one connection; a new heap record (free it with delete after PgaSocketDestroy), or null.
PgaSocket* PgaSocketAccept(PgaSocket* server);
// Connects a created socket to the server; 0, or -1 after closing and recreating the socket.
int PgaSocketInitClient(PgaSocket* socket);
// Writes all length bytes; 0 or an errno value. A closed peer never raises SIGPIPE.
int PgaSocketWriteAll(PgaSocket* socket, const void* data, int length);
// Reads exactly length bytes; 0, -1 when the peer closed before all of them arrived, or an errno value.
int PgaSocketReadAll(PgaSocket* socket, void* buffer, unsigned length);
// Bytes read and written by all connections since the start; either pointer may be null.
void PgaSocketGetGlobalStats(uint64_t* totalRead, uint64_t* totalWritten);
void PgaSocketFlush(PgaSocket* socket);
int PgaSocketAlloc();
