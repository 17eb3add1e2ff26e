#pragma once
// The user at the other end of a TCP connection made on this machine (a loopback listener's accepted connection):
// the kernel's socket table, asked through NETLINK_SOCK_DIAG, names the owner of the peer's own socket. Unix sockets
// tell this with SO_PEERCRED; TCP has nothing of the kind.

#include <sys/types.h>

class TcpPeerUser {
public:
    // Opens the netlink socket the look-ups use, in the calling thread's network namespace (where the connections
    // must be).
    TcpPeerUser();
    ~TcpPeerUser();
    TcpPeerUser(const TcpPeerUser&) = delete;
    TcpPeerUser& operator=(const TcpPeerUser&) = delete;

    // 0 when the look-ups can be made, else the errno value of opening the netlink socket.
    int error() const { return mError; }

    // 0 and the user that owns the peer's end of the connected IPv4 TCP socket, or an errno value: ENOENT when no
    // process holds that end any more (it was closed, or it was never on this machine), or the failure of the
    // look-up. One look-up at a time.
    int Find(int socket, uid_t* uid);

private:
    int mSocket = -1;
    int mError = 0;
    unsigned mSequence = 0;
};
