#pragma once
// What leaves the bus: guest messages for their subscribers and the bus's replies to the peers that asked. A datagram
// goes out at once while nothing waits; once one has to wait for room in its socket, everything queues behind it,
// so datagrams leave in the order they were sent, and a subscriber that does not read never holds the bus thread.
//
// Threads: guest kernel threads call Send at any time; the bus thread calls Reply and SendQueued. One lock guards
// the queue; a guest thread holds it from looking up a channel's socket to sending on it, so RunLocked is where a
// channel's socket may be closed. A send that fails for the bus's own fault ends the service ("Cannot send message
// to peer %s"); one that fails for the peer's (gone, replaced, refused) drops the datagram, with a line where that
// is worth one.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "Core/Kal/Bus/Routes.h"
#include "Core/Shared/MessageProtocol.h"

// A datagram waiting for room in the socket's send buffer. A guest message goes to the subscriber of its target,
// looked up when it leaves; a reply of the bus goes back to the peer that asked, with the frame buffer's file
// attached to a video-attach reply.
struct HOST_MESSAGE_OUTGOING {
    QOR_MESG* message;
    bool reply;
    HOST_MESSAGE_SINK_VAL peer;
    int fd;                   // to pass along, -1 for none; closed once the datagram is sent or dropped
    const char* failureText;  // a reply's line when it cannot be sent, with the peer's path
    bool owned = true;        // false: the sender's own buffer, sent at once and never kept
};

class BusSendQueue {
public:
    explicit BusSendQueue(BusRoutes& routes) : routes_(routes) {}
    BusSendQueue(const BusSendQueue&) = delete;
    BusSendQueue& operator=(const BusSendQueue&) = delete;

    // The bus socket, before the bus thread starts.
    void UseBusSocket(int socket) { busSocket_ = socket; }

    // A guest message; the caller keeps its buffer. True when the bus thread has work it may not see otherwise: the
    // message is the first to wait, or a channel was found gone.
    bool Send(QOR_MESG* message);
    // Bus thread: a reply of size bytes to peer, with fd passed along (-1: none; closed once sent or dropped); when it
    // cannot be sent, failureText is logged with the peer's path.
    void Reply(const HOST_MESSAGE_SINK_VAL& peer, const void* bytes, size_t size, int fd, const char* failureText);
    // Bus thread: sends from the head of the queue until it is empty (nothing), or until a socket is full: then the
    // route that has to wait for room, and its datagram keeps its place at the head.
    std::optional<uint64_t> SendQueued();

    // Runs f while no guest thread sends.
    void RunLocked(const std::function<void()>& f);

private:
    // Sends one datagram; false when the socket of the route it leaves through (*through) is full.
    bool SendOne(const HOST_MESSAGE_OUTGOING& outgoing, uint64_t* through);
    ssize_t SendDatagram(const void* bytes, size_t size, const HOST_MESSAGE_SINK_VAL& peer, int fd, uint64_t* through);

    BusRoutes& routes_;
    int busSocket_ = -1;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    std::deque<HOST_MESSAGE_OUTGOING> queue_;
};
