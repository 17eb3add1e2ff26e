#pragma once
// The bus's private channels. A channel is the service's end of a connected datagram socket pair whose other end
// went to the process that asked for it. Datagrams between two ends of a pair skip the receive-queue limit that the
// bus socket puts on every sender (net.unix.max_dgram_qlen), and need no path look-up. A channel ends when its
// process does (its pidfd becomes readable), when a send to it is refused because the client closed its end and runs
// on (a datagram pair tells neither end that the other has gone until one sends, and a stream-like pair would make
// the client's end report an end of file its callers do not expect), or when the client gives it back. At most
// kChannelLimit are open at once: more than any instance has clients, so that a client that keeps asking is refused
// rather than let take the service's descriptors.
//
// Bus thread only. Each channel's socket and pidfd are in the bus's epoll set, tagged with the channel's id
// (kProcessTag set for the pidfd); ids are never reused, so an event of a channel closed earlier in the same batch
// finds nothing. A failure to watch a channel, or to set it up once made, ends the service.

#include <sys/types.h>

#include <cstdint>
#include <map>

#include "Core/Kal/Bus/Routes.h"
#include "Core/Kal/Bus/SendQueue.h"

struct HOST_MESSAGE_CHANNEL {
    int socket;
    int process;  // pidfd of the process that asked
    HOST_MESSAGE_SINK_VAL peer;
};

class BusChannels {
public:
    static constexpr size_t kChannelLimit = 256;
    // The first channel's id; the ids below are the bus socket's (kBusSocketRoute) and the loop's own.
    static constexpr uint64_t kFirstChannel = 2;
    static constexpr uint64_t kProcessTag = uint64_t {1} << 63;

    BusChannels(BusRoutes& routes, BusSendQueue& queue) : routes_(routes), queue_(queue) {}
    BusChannels(const BusChannels&) = delete;
    BusChannels& operator=(const BusChannels&) = delete;

    // The epoll set the channels are watched in, and their sockets' buffer size, before the bus thread starts.
    void Use(int poll, int bufferBytes) {
        poll_ = poll;
        bufferBytes_ = bufferBytes;
    }

    // Answers sender's ask (a datagram of process pid) with a new channel, or with a refusal: the sender is a channel
    // itself (EINVAL) or has no address to answer (not answered), too many are open (EMFILE), or the pair cannot be
    // made (its errno). Every refusal is logged.
    void Grant(const HOST_MESSAGE_SINK_VAL& sender, pid_t pid);
    // Its subscriptions go with it; a datagram queued for it is dropped when its turn comes.
    void Close(uint64_t id);
    // The channel of an id (tag without kProcessTag), or null when it has ended.
    const HOST_MESSAGE_CHANNEL* Find(uint64_t id) const;
    bool empty() const { return channels_.empty(); }

private:
    BusRoutes& routes_;
    BusSendQueue& queue_;
    int poll_ = -1;
    int bufferBytes_ = 0;
    std::map<uint64_t, HOST_MESSAGE_CHANNEL> channels_;
    uint64_t next_ = kFirstChannel;
};

// The subscribe endpoint's answer to sender, with fd passed along (-1: none).
void BusSubscribeReply(BusSendQueue& queue, const HOST_MESSAGE_SINK_VAL& sender, uint32_t status, int fd);

// Makes fd non-blocking; a failure ends the service with the caller's texts.
void BusSetNonBlocking(int fd, const char* getText, const char* setText);
