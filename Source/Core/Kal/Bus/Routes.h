#pragma once
// Where the bus sends what the guest sends: the subscriptions (an endpoint's subscriber and the route that reaches
// it) and the socket of each private channel that a route may lead through. Any thread may look a route up or report
// a channel gone; the bus thread alone subscribes and adds or removes channels. One lock guards everything here; a
// failure of that lock ends the service ("Cannot acquire host message sink map lock").

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Core/Shared/MessageProtocol.h"

// The route id of the bus socket; a channel's route id is the channel's id, never reused.
inline constexpr uint64_t kBusSocketRoute = 0;

struct HOST_MESSAGE_SINK_KEY {
    uint32_t type;
    int32_t id;

    // Type, then id, both as unsigned numbers.
    bool operator<(const HOST_MESSAGE_SINK_KEY& other) const {
        if (type != other.type) return type < other.type;
        return static_cast<uint32_t>(id) < static_cast<uint32_t>(other.id);
    }
};

// A route to a peer: its socket address as the kernel reported it (pathname or abstract), reached through the bus
// socket, or the peer's private channel (then the address is only for the log).
struct HOST_MESSAGE_SINK_VAL {
    sockaddr_un address;
    socklen_t length;
    uint64_t channel = kBusSocketRoute;
};

// A peer's path for the log, always terminated ("" for an unnamed or abstract address).
struct HOST_MESSAGE_PEER_PATH {
    char text[sizeof(sockaddr_un::sun_path) + 1];
};
HOST_MESSAGE_PEER_PATH PeerPath(const HOST_MESSAGE_SINK_VAL& peer);

// The four characters of an endpoint type, most significant byte first.
inline char TypeChar(uint32_t type, int index) { return static_cast<char>(type >> (24 - 8 * index)); }

class BusRoutes {
public:
    BusRoutes() = default;
    BusRoutes(const BusRoutes&) = delete;
    BusRoutes& operator=(const BusRoutes&) = delete;

    // Records the subscriber of key, replacing an earlier one of the same key.
    void Subscribe(const HOST_MESSAGE_SINK_KEY& key, const HOST_MESSAGE_SINK_VAL& subscriber);
    // The subscriber of (type, -1), else of (type, id). Without one, *firstMiss says whether that is news: the first
    // miss of the endpoint, or the first since a subscriber that would have served it came (and went).
    std::optional<HOST_MESSAGE_SINK_VAL> Find(const QOR_MESG_ENDPOINT& target, bool* firstMiss);

    // The socket of a channel's route, or -1 when the channel has ended.
    int ChannelSocket(uint64_t id);
    void AddChannel(uint64_t id, int socket);
    // The channel's socket and every subscription through it go (the caller closes the socket).
    void RemoveChannel(uint64_t id);

    // A channel that any thread found gone (its client closed its end, or gave it back); the bus thread ends it.
    void ChannelGone(uint64_t id);
    bool AnyChannelGone() const { return channelGone_.load(); }
    // The channels found gone since the last call.
    std::vector<uint64_t> TakeGoneChannels();

private:
    void Lock();
    void Unlock();

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    std::map<HOST_MESSAGE_SINK_KEY, HOST_MESSAGE_SINK_VAL> sinks_;
    // Endpoints that found no subscriber since their last subscriber came, so that each miss is news once: the guest
    // may send to an endpoint that nobody serves with every input event.
    std::set<HOST_MESSAGE_SINK_KEY> missed_;
    std::map<uint64_t, int> channelSockets_;
    std::vector<uint64_t> goneChannels_;
    std::atomic<bool> channelGone_ {false};
};
