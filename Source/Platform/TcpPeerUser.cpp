/*
 * Finds the owner of a TCP connection's far end by asking the kernel over one netlink socket,
 * opened at construction and kept until destruction. Each look-up reads the connection's two
 * addresses, requests the socket that has them swapped, and reads replies until one carries its
 * own sequence number. A failed open is kept and returned by each later look-up. The netlink
 * socket and the counter have no lock, so overlapping look-ups could consume each other's replies.
 */
#include "Platform/TcpPeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TcpPeerUser::TcpPeerUser() {
    mSocket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (mSocket == -1) {
        mError = errno;
        return;
    }
    // The kernel answers before the request's send returns; this only bounds a look-up that went wrong.
    const timeval limit {1, 0};
    setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

TcpPeerUser::~TcpPeerUser() {
    if (mSocket != -1) close(mSocket);
}

int TcpPeerUser::Find(int socket, uid_t* uid) {
    if (mSocket == -1) return mError;
    sockaddr_in local {}, peer {};
    socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return errno;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return errno;
    // An IPv6 address is cut to fit sockaddr_in, but its family still arrives, so such a socket is
    // turned away here.
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return EAFNOSUPPORT;

    // The peer's socket: its own address and port are the connection's remote ones.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for one exact socket, not a listing.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++mSequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Both sides use network byte order, so nothing is converted. For a connection accepted on
    // port 9000 from port 40000, the request has source 40000 and destination 9000.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(mSocket, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return errno;
    }

    alignas(nlmsghdr) char reply[8192];
    for (;;) {
        const ssize_t received = recv(mSocket, reply, sizeof(reply), 0);
        // An expired SO_RCVTIMEO shows up as EAGAIN.
        if (received < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
        unsigned remaining = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // An answer to an earlier look-up that timed out is no answer to this one.
            if (header->nlmsg_seq != mSequence) continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel sends negated errno values: -2 becomes ENOENT. Zero is a bare
                // acknowledgement, which names no owner.
                return error->error != 0 ? -error->error : EPROTO;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return EPROTO;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // With no exact match the kernel may answer with a listener on that port, whose owner
            // need not be the peer.
            if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
                found->id.idiag_src[0] != peer.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr) {
                return ENOENT;
            }
            // A socket that no process holds (closed, or waiting out its time) is reported as root's: nobody is there
            // to be served.
            if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT) return ENOENT;
            *uid = found->idiag_uid;
            // Only this path writes *uid; after an error it keeps the caller's value.
            return 0;
        }
    }
}
