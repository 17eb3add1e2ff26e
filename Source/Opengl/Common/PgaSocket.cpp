/*
 * Moves exact byte counts between the client library and the renderer over one of three
 * transports, and opens, accepts and closes the sockets for it. PgaSocketLibInit stores the
 * transport in a process-wide atomic that later calls branch on, so it has to run first and the
 * value must not change while sockets are open. A server goes through PgaSocketInitServer and
 * PgaSocketAccept, a client through PgaSocketInit and PgaSocketInitClient. Both then use
 * PgaSocketWriteAll and PgaSocketReadAll, which add completed transfers to two shared counters.
 */
#include "Opengl/Common/PgaSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"
#include "QnIpc/QnIpc.h"
#include "QnLog/QnLog.h"

namespace {

// Zero is none of the PgaTransport values, so until PgaSocketLibInit has run, creating, accepting,
// writing and reading all answer failure.
std::atomic<int> PgaSocketTransport {0};
// Sums over all connections; being atomic, they let threads that serve different sockets add
// without a lock.
std::atomic<uint64_t> PgaSocketTotalBytesRead {0};
std::atomic<uint64_t> PgaSocketTotalBytesWritten {0};

#define PGA_LOG_ERROR(...) QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, __VA_ARGS__)
#define PGA_LOG_WARNING(...) QnLogPrint(QN_LOG_WARNING, kQnLogTagPga, __VA_ARGS__)

// Returns false when the renderer's path does not fit. The test is >= because one byte must stay
// for the NUL: with the 108-byte sun_path of Linux, 107 characters is the longest path accepted.
// The memset supplies that NUL, which callers need because they use sun_path as a C string.
bool UnixAddress(sockaddr_un* address) {
    const std::string path = Qor::RendererSocketPath();
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// A Qn IPC socket number is not a file descriptor, so close() on it could hit an unrelated file;
// the current transport picks the call. Setting fd to -1 turns a later PgaSocketDestroy into a
// no-op.
void CloseSocket(PgaSocket* socket) {
    if (PgaSocketTransport.load() == PGA_TRANSPORT_QNIPC) {
        qn_ipc_close(socket->fd);
    } else {
        close(socket->fd);
    }
    socket->fd = -1;
}

// unixPath names the socket file of a Unix-domain server: only its owner may connect.
int BindAndListen(PgaSocket* socket, const sockaddr* address, socklen_t length, const char* unixPath) {
    if (bind(socket->fd, address, length) != 0) {
        // Saved at once, because logging and closing may both overwrite errno.
        const int error = errno;
        PGA_LOG_ERROR("Failed to bind server socket: port %d: err %d\n", kPgaServerPort, error);
        CloseSocket(socket);
        return error;
    }
    // Runs after bind, which creates the file, and before listen: until listen a connect is
    // refused, so the mode is changed before the first client can get in.
    if (unixPath != nullptr) chmod(unixPath, 0600);
    if (listen(socket->fd, kPgaServerBacklog) != 0) {
        const int error = errno;
        PGA_LOG_ERROR("Failed to listen server socket: port %d: err %d\n", kPgaServerPort, error);
        CloseSocket(socket);
        return error;
    }
    return 0;
}

int InitServerTcp(PgaSocket* socket) {
    int error = PgaSocketInit(socket);
    if (error != 0) {
        PGA_LOG_ERROR("Failed to create server socket: err %d\n", error);
        return error;
    }
    const int on = 1;
    // Without this option a restarted server can fail to bind with EADDRINUSE while connections of
    // the previous run are still in TIME_WAIT.
    if (setsockopt(socket->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        error = errno;
        PGA_LOG_ERROR("Failed to set option SO_REUSEADDR on server socket: err %d\n", error);
        CloseSocket(socket);
        return error;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPgaServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return BindAndListen(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address), nullptr);
}

// A stale socket of our own user is removed first; a path that is anything else (another user's socket, a file, a
// link) is left alone and the server does not start.
int InitServerUnix(PgaSocket* socket) {
    int error = PgaSocketInit(socket);
    if (error != 0) {
        PGA_LOG_ERROR("Failed to create server socket: err %d\n", error);
        return error;
    }
    sockaddr_un address;
    if (!UnixAddress(&address)) {
        PGA_LOG_ERROR("Failed to bind server socket: port %d: err %d\n", kPgaServerPort, ENAMETOOLONG);
        CloseSocket(socket);
        return ENAMETOOLONG;
    }
    // ENOENT means the path is free and bind can create it. A leftover socket has to be unlinked
    // because bind fails with EADDRINUSE on a path that exists.
    error = Rendezvous::CheckOwnedSocket(address.sun_path);
    if (error == 0) {
        unlink(address.sun_path);
    } else if (error != ENOENT) {
        PGA_LOG_ERROR("Failed to bind server socket: port %d: err %d: '%s' is not a socket of this user\n",
                      kPgaServerPort, error, address.sun_path);
        CloseSocket(socket);
        return error;
    }
    return BindAndListen(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address), address.sun_path);
}

// The Qn IPC library numbers its sockets itself; the port is the one every transport serves on.
int InitServerQnipc(PgaSocket* socket) {
    const int error = PgaSocketInit(socket);
    if (error != 0) {
        PGA_LOG_ERROR("Failed to create QNIPC server socket: err %d\n", error);
        return error;
    }
    // No listen step follows on this transport: PgaSocketAccept goes from here straight to
    // qn_ipc_accept.
    const int result = qn_ipc_bind(socket->fd, kPgaServerPort);
    if (result != 0) {
        PGA_LOG_ERROR("Failed to bind QNIPC server socket: port %d, err %d\n", kPgaServerPort, result);
        // Kept, it would hold one of the library's 128 sockets for good.
        CloseSocket(socket);
        return result;
    }
    return 0;
}

int AcceptQnipc(PgaSocket* server) {
    for (;;) {
        const int accepted = qn_ipc_accept(server->fd);
        if (accepted >= 0) return accepted;
        // An interrupted wait starts over, so a signal does not look like a broken server socket.
        if (errno == EINTR) continue;
        PGA_LOG_ERROR("Failed to accept on QNIPC server socket\n");
        return -1;
    }
}

int AcceptConnection(PgaSocket* server) {
    for (;;) {
        const int fd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // Neither case harms the listener: a signal cut the wait short, or a client hung up before
        // it was accepted. Returning -1 here would make the caller take one lost client for the
        // end of the server.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // A listener shut down to stop its server is no longer listening: an orderly end, not a failure.
        if (errno == EINVAL) return -1;
        PGA_LOG_ERROR("Failed to accept on server socket: err %d\n", errno);
        return -1;
    }
}

// First line of the host file, or the default guest-side address of the host.
std::string ClientHostName() {
    // This stays the answer when the file is missing, unreadable, empty or begins with a newline.
    std::string host = kPgaDefaultHost;
    if (access(kPgaHostIpFile, R_OK) != 0) return host;
    FILE* file = fopen(kPgaHostIpFile, "re");
    if (file == nullptr) return host;
    char text[201] = {};
    // Reading 200 bytes into 201 leaves room for the NUL; a longer first line is cut there.
    const size_t length = fread(text, 1, 200, file);
    fclose(file);
    text[length] = '\0';
    // strcspn gives the index of the newline, or the text's length when there is none, so the
    // write stays inside the text.
    text[strcspn(text, "\n")] = '\0';
    return text[0] != '\0' ? std::string(text) : host;
}

// Sends at most this much at once: what one Qn IPC message carries.
constexpr int kQnipcPiece = 32768;

int WriteAllQnipc(PgaSocket* socket, const char* bytes, int length) {
    for (int done = 0; done < length;) {
        // A write of 70000 bytes goes out as 32768, 32768 and 4464.
        const int piece = length - done < kQnipcPiece ? length - done : kQnipcPiece;
        if (qn_ipc_send(socket->fd, bytes + done, piece) < 1) {
            PGA_LOG_ERROR("%s: qn_ipc_send() failed\n", "PgaSocketWriteAllQnipc");
            return -1;
        }
        done += piece;
    }
    return 0;
}

// 0, -1 when the peer closed first, or an errno value.
int ReadAllQnipc(PgaSocket* socket, char* bytes, unsigned length) {
    for (unsigned done = 0; done < length;) {
        const unsigned left = length - done;
        // The call takes an int, so a larger request is clamped to INT32_MAX and the loop fetches
        // the rest.
        const int got = qn_ipc_recv(socket->fd, bytes + done, left < INT32_MAX ? static_cast<int>(left) : INT32_MAX);
        if (got == 0) return -1;
        if (got < 0) {
            const int error = errno;
            PGA_LOG_ERROR("%s: qn_ipc_recv() failed (err = %d)\n", "PgaSocketReadAllQnipc", got);
            // A failure that left errno at 0 becomes -1, since 0 would tell the caller that the
            // buffer is filled.
            return error != 0 ? error : -1;
        }
        done += static_cast<unsigned>(got);
    }
    return 0;
}

// The TCP and Unix stream: 0 or an errno value (EPIPE when the peer takes nothing more).
int WriteAllStream(PgaSocket* socket, const char* bytes, int length, int transport) {
    int done = 0;
    while (done < length) {
        // send may take only part of the data, so the loop resumes at done: if 6000 of 10000 bytes
        // go first, the next call offers 4000 from offset 6000. MSG_NOSIGNAL makes a closed peer
        // show up as EPIPE instead of a signal that ends the process by default.
        const ssize_t sent = send(socket->fd, bytes + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (sent < 1) {
            if (sent < 0 && errno == EINTR) continue;
            const int error = sent < 0 ? errno : EPIPE;
            PGA_LOG_ERROR("%s: send() failed: err %d\n",
                          transport == PGA_TRANSPORT_TCP ? "PgaSocketWriteAllTcp" : "PgaSocketWriteAllUnix", error);
            return error;
        }
        done += static_cast<int>(sent);
    }
    return 0;
}

// 0, -1 when the peer closed first, or an errno value.
int ReadAllStream(PgaSocket* socket, char* bytes, unsigned length, int transport) {
    unsigned done = 0;
    while (done < length) {
        const ssize_t got = recv(socket->fd, bytes + done, length - done, 0);
        // Zero from recv is the end of the stream, since a zero-length request never enters the
        // loop. Bytes stored before it remain in the buffer, but the caller is not told how many.
        if (got == 0) return -1;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            PGA_LOG_ERROR("%s: recv() failed: err %d\n",
                          transport == PGA_TRANSPORT_TCP ? "PgaSocketReadAllTcp" : "PgaSocketReadAllUnix", error);
            return error;
        }
        done += static_cast<unsigned>(got);
    }
    return 0;
}

// Expects a socket already made by PgaSocketInit and leaves it open on failure;
// PgaSocketInitClient closes and replaces it.
int ConnectTcp(PgaSocket* socket) {
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string port = std::to_string(kPgaServerPort);
    // The default address is tried as well when the configured name does not resolve. AF_INET in
    // the hints matches the family PgaSocketInit used, and only the first address found is
    // connected to.
    if (getaddrinfo(ClientHostName().c_str(), port.c_str(), &hints, &result) != 0 &&
        getaddrinfo(kPgaDefaultHost, port.c_str(), &hints, &result) != 0) {
        PGA_LOG_ERROR("Failed to get host\n");
        return -1;
    }
    const int on = 1;
    // Stops small writes from being held back to be merged with later ones. A failure costs only
    // latency, so connecting goes on.
    if (setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) PGA_LOG_ERROR("ERROR setting TCP_NODELAY.");
    const int status = connect(socket->fd, result->ai_addr, result->ai_addrlen);
    // Freed only after connect, which reads the address out of this list.
    freeaddrinfo(result);
    if (status != 0) {
        PGA_LOG_ERROR("ERROR connecting to the host");
        return -1;
    }
    return 0;
}

// The client checks the server as the server checks its clients: the socket and the peer are its own user's.
int ConnectUnix(PgaSocket* socket) {
    sockaddr_un address;
    // The tests run left to right and stop at the first failure. The path is checked before
    // connecting, the peer after it, because only a connected socket has a peer to ask about.
    if (!UnixAddress(&address) || Rendezvous::CheckOwnedSocket(address.sun_path) != 0 ||
        connect(socket->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !Rendezvous::PeerIsSameUser(socket->fd)) {
        PGA_LOG_ERROR("ERROR connecting to the host");
        return -1;
    }
    return 0;
}

}  // namespace

int PgaSocketLibInit(int transport) {
    PgaSocketTransport = transport;
    if (transport == PGA_TRANSPORT_QNIPC) return qn_ipc_lib_init();
    if (transport == PGA_TRANSPORT_TCP || transport == PGA_TRANSPORT_UNIX) return 0;
    return -1;
}

// Overwrites fd without closing it, so the record must not hold an open socket. After a failure fd
// is negative and PgaSocketDestroy does nothing. The Qn IPC branch and an unknown transport answer
// -1, not an errno value.
int PgaSocketInit(PgaSocket* socket) {
    socket->fd = 0;
    switch (PgaSocketTransport.load()) {
        case PGA_TRANSPORT_TCP:
            socket->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (socket->fd < 0) {
                const int error = errno;
                PGA_LOG_ERROR("Failed to create socket: err %d\n", error);
                return error;
            }
            return 0;
        case PGA_TRANSPORT_QNIPC:
            socket->fd = qn_ipc_socket();
            if (socket->fd < 0) {
                PGA_LOG_ERROR("Failed to create socket\n");
                return -1;
            }
            return 0;
        case PGA_TRANSPORT_UNIX: {
            socket->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (socket->fd < 0) {
                const int error = errno;
                PGA_LOG_ERROR("Failed to create socket: err %d\n", error);
                return error;
            }
            const int size = kPgaUnixBufferSize;
            // A refused buffer size is only a warning: the socket still works with the system's
            // default.
            if (setsockopt(socket->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
                PGA_LOG_WARNING("Failed to setsockopt for SO_SNDBUF\n");
            if (setsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
                PGA_LOG_WARNING("Failed to setsockopt for SO_RCVBUF\n");
            return 0;
        }
        default:
            socket->fd = -1;
            return -1;
    }
}

void PgaSocketDestroy(PgaSocket* socket) {
    // Descriptor 0 counts as open; only negative values are skipped.
    if (socket->fd >= 0) CloseSocket(socket);
}

int PgaSocketInitServer(PgaSocket* socket) {
    switch (PgaSocketTransport.load()) {
        case PGA_TRANSPORT_TCP: return InitServerTcp(socket);
        case PGA_TRANSPORT_QNIPC: return InitServerQnipc(socket);
        case PGA_TRANSPORT_UNIX: return InitServerUnix(socket);
        default: return -1;
    }
}

// Null stands for an orderly stop, a failure and a refused peer alike, so the caller cannot tell
// them apart. The new descriptor is configured or checked before a record is allocated, and each
// early return after that point closes it.
PgaSocket* PgaSocketAccept(PgaSocket* server) {
    const int transport = PgaSocketTransport.load();
    if (transport != PGA_TRANSPORT_TCP && transport != PGA_TRANSPORT_UNIX && transport != PGA_TRANSPORT_QNIPC) {
        return nullptr;
    }
    const int fd = transport == PGA_TRANSPORT_QNIPC ? AcceptQnipc(server) : AcceptConnection(server);
    if (fd < 0) return nullptr;
    if (transport == PGA_TRANSPORT_TCP) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            PGA_LOG_ERROR("Failed to set TCP_NODELAY for new socket: err %d\n", errno);
            close(fd);
            return nullptr;
        }
    } else if (transport == PGA_TRANSPORT_UNIX && !Rendezvous::PeerIsSameUser(fd)) {
        PGA_LOG_ERROR("Refused a connection from another user\n");
        close(fd);
        return nullptr;
    }
    PgaSocket* accepted = new (std::nothrow) PgaSocket;
    if (accepted == nullptr) {
        PGA_LOG_ERROR("Failed to allocate memory for newly accepted socket\n");
        // A temporary record lets CloseSocket choose the right call for the transport, so the
        // connection does not outlive the failed allocation.
        PgaSocket connection;
        connection.fd = fd;
        CloseSocket(&connection);
        return nullptr;
    }
    accepted->fd = fd;
    return accepted;
}

int PgaSocketInitClient(PgaSocket* socket) {
    int status = -1;
    switch (PgaSocketTransport.load()) {
        case PGA_TRANSPORT_TCP: status = ConnectTcp(socket); break;
        case PGA_TRANSPORT_QNIPC: status = qn_ipc_connect(socket->fd, kPgaServerPort) < 0 ? -1 : 0; break;
        case PGA_TRANSPORT_UNIX: status = ConnectUnix(socket); break;
        default: break;
    }
    if (status == 0) return 0;
    // A stream socket cannot be relied on after a failed connect, so a fresh one takes its place
    // and the caller can try again with the same record.
    PgaSocketDestroy(socket);
    PgaSocketInit(socket);
    return -1;
}

int PgaSocketWriteAll(PgaSocket* socket, const void* data, int length) {
    const int transport = PgaSocketTransport.load();
    const char* bytes = static_cast<const char*>(data);
    int status;
    switch (transport) {
        case PGA_TRANSPORT_QNIPC: status = WriteAllQnipc(socket, bytes, length); break;
        case PGA_TRANSPORT_TCP:
        case PGA_TRANSPORT_UNIX: status = WriteAllStream(socket, bytes, length, transport); break;
        default: return -1;
    }
    // A transfer that breaks halfway adds nothing, even if some bytes went out. The length test
    // matters for a negative length: the writers send nothing and answer 0, and adding it to the
    // unsigned total would wrap.
    if (status == 0 && length > 0) PgaSocketTotalBytesWritten.fetch_add(length, std::memory_order_relaxed);
    return status;
}

int PgaSocketReadAll(PgaSocket* socket, void* buffer, unsigned length) {
    const int transport = PgaSocketTransport.load();
    PgaSocketFlush(socket);
    char* bytes = static_cast<char*>(buffer);
    int status;
    switch (transport) {
        case PGA_TRANSPORT_QNIPC: status = ReadAllQnipc(socket, bytes, length); break;
        case PGA_TRANSPORT_TCP:
        case PGA_TRANSPORT_UNIX: status = ReadAllStream(socket, bytes, length, transport); break;
        default: return -1;
    }
    if (status == 0) PgaSocketTotalBytesRead.fetch_add(length, std::memory_order_relaxed);
    return status;
}

void PgaSocketGetGlobalStats(uint64_t* totalRead, uint64_t* totalWritten) {
    // The totals are loaded one after the other while other threads may be adding, so the pair
    // need not describe a single moment.
    if (totalRead != nullptr) *totalRead = PgaSocketTotalBytesRead.load(std::memory_order_relaxed);
    if (totalWritten != nullptr) *totalWritten = PgaSocketTotalBytesWritten.load(std::memory_order_relaxed);
}

// There is nothing to push out: the writers hand their bytes directly to send or qn_ipc_send and
// keep none back.
void PgaSocketFlush(PgaSocket*) {}

int PgaSocketAlloc() { return 0; }
