/*
 * Maps message endpoints to their subscribers and channel ids to sockets, under one mutex that
 * sending threads and the bus thread share. Find hands out a copy of a route, which can outlive
 * its channel; ChannelSocket then answers -1. Ids reported through ChannelGone wait in a list
 * until TakeGoneChannels collects them.
 */
#include "Core/Kal/Bus/Routes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Core/Shared/Logger.h"

HOST_MESSAGE_PEER_PATH PeerPath(const HOST_MESSAGE_SINK_VAL& peer) {
    HOST_MESSAGE_PEER_PATH path {};
    if (peer.length > offsetof(sockaddr_un, sun_path)) {
        memcpy(path.text, peer.address.sun_path, peer.length - offsetof(sockaddr_un, sun_path));
    }
    return path;
}

void BusRoutes::Lock() {
    if (pthread_mutex_lock(&lock_) != 0) LoggerDie("Cannot acquire host message sink map lock");
}

void BusRoutes::Unlock() {
    if (pthread_mutex_unlock(&lock_) != 0) LoggerDie("Cannot release host message sink map lock");
}

namespace {

// More endpoints than any guest sends to; past it the misses are forgotten, and each is news once more.
constexpr size_t kMissedLimit = 1024;

}  // namespace

void BusRoutes::Subscribe(const HOST_MESSAGE_SINK_KEY& key, const HOST_MESSAGE_SINK_VAL& subscriber) {
    Lock();
    sinks_[key] = subscriber;
    // The endpoints it serves: one id, or every id of the type.
    if (key.id == -1) {
        auto first = missed_.lower_bound({key.type, 0});
        // For the highest type, key.type + 1 would wrap to 0 and put the range's end before its
        // start.
        auto last = key.type == UINT32_MAX ? missed_.end() : missed_.lower_bound({key.type + 1, 0});
        missed_.erase(first, last);
    } else {
        missed_.erase(key);
    }
    Unlock();
}

std::optional<HOST_MESSAGE_SINK_VAL> BusRoutes::Find(const QOR_MESG_ENDPOINT& target, bool* firstMiss) {
    std::optional<HOST_MESSAGE_SINK_VAL> found;
    Lock();
    // A subscription to the whole type (id -1) wins over an exact one: with {5, -1} and {5, 7}
    // present, target 5/7 goes to the first.
    for (int32_t id : {-1, target.id}) {
        auto sink = sinks_.find({target.type, id});
        if (sink != sinks_.end()) {
            found = sink->second;
            break;
        }
    }
    // firstMiss is written only on a miss; otherwise the caller's value stands.
    if (!found) {
        if (missed_.size() >= kMissedLimit) missed_.clear();
        *firstMiss = missed_.insert({target.type, target.id}).second;
    }
    Unlock();
    return found;
}

int BusRoutes::ChannelSocket(uint64_t id) {
    Lock();
    auto channel = channelSockets_.find(id);
    const int socket = channel != channelSockets_.end() ? channel->second : -1;
    Unlock();
    return socket;
}

void BusRoutes::AddChannel(uint64_t id, int socket) {
    Lock();
    channelSockets_[id] = socket;
    Unlock();
}

void BusRoutes::RemoveChannel(uint64_t id) {
    Lock();
    channelSockets_.erase(id);
    for (auto sink = sinks_.begin(); sink != sinks_.end();) {
        sink = sink->second.channel == id ? sinks_.erase(sink) : std::next(sink);
    }
    Unlock();
}

void BusRoutes::ChannelGone(uint64_t id) {
    Lock();
    goneChannels_.push_back(id);
    Unlock();
    // Set only once the id is listed: set earlier, a taker could clear the flag, find the list
    // empty and strand the id until the next report.
    channelGone_ = true;
}

std::vector<uint64_t> BusRoutes::TakeGoneChannels() {
    std::vector<uint64_t> gone;
    if (!channelGone_.exchange(false)) return gone;
    Lock();
    gone.swap(goneChannels_);
    Unlock();
    return gone;
}
