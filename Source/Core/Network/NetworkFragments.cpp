#include "Core/Network/NetworkFragments.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr size_t kIpv4MinimumHeader = 20;
constexpr size_t kIpv4MaximumDatagram = 65535;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1fff;
constexpr size_t kMaximumPending = 16;  // datagrams being joined at once
constexpr int64_t kLifetimeMs = 30000;  // a datagram whose fragments do not all come in time is dropped

struct Range {
    size_t begin;
    size_t end;
};

struct PendingDatagram {
    uint8_t key[11];  // source, destination, identification, protocol
    int64_t startedMs;
    std::vector<uint8_t> head;  // Ethernet and IPv4 header of the first fragment, once it came
    std::vector<uint8_t> payload;
    std::vector<Range> received;  // sorted, never overlapping
    size_t total = 0;             // payload length, known once the last fragment came
};

std::vector<PendingDatagram> Pending;
unsigned Dropped = 0;

uint16_t Read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void Write16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint16_t HeaderChecksum(const uint8_t* header, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += Read16(header + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void Discard(std::vector<PendingDatagram>::iterator datagram) {
    Dropped += static_cast<unsigned>(datagram->received.size());
    Pending.erase(datagram);
}

// The datagram the fragment belongs to; a new one (pushing the oldest out when the table is full) when none does.
std::vector<PendingDatagram>::iterator Find(const uint8_t* key, int64_t nowMs) {
    std::erase_if(Pending, [nowMs](const PendingDatagram& datagram) {
        if (nowMs - datagram.startedMs <= kLifetimeMs) return false;
        Dropped += static_cast<unsigned>(datagram.received.size());
        return true;
    });
    auto found = std::find_if(Pending.begin(), Pending.end(), [key](const PendingDatagram& datagram) {
        return memcmp(datagram.key, key, sizeof(datagram.key)) == 0;
    });
    if (found != Pending.end()) return found;
    if (Pending.size() == kMaximumPending) Discard(Pending.begin());
    PendingDatagram fresh;
    memcpy(fresh.key, key, sizeof(fresh.key));
    fresh.startedMs = nowMs;
    Pending.push_back(std::move(fresh));
    return Pending.end() - 1;
}

// Whether [begin, end), the last fragment when last is set, fits what came before: no overlap, nothing beyond the
// end, one last fragment only.
bool Fits(const PendingDatagram& datagram, size_t begin, size_t end, bool last) {
    if (datagram.total != 0 && (last || end > datagram.total)) return false;
    if (last && !datagram.received.empty() && datagram.received.back().end > end) return false;
    for (const Range& range : datagram.received) {
        if (range.begin < end && begin < range.end) return false;
    }
    return true;
}

void Receive(PendingDatagram& datagram, size_t begin, size_t end) {
    auto next = std::find_if(datagram.received.begin(), datagram.received.end(),
                             [begin](const Range& range) { return range.begin > begin; });
    datagram.received.insert(next, Range {begin, end});
}

bool Complete(const PendingDatagram& datagram) {
    if (datagram.total == 0 || datagram.head.empty()) return false;
    size_t covered = 0;
    for (const Range& range : datagram.received) {
        if (range.begin != covered) return false;
        covered = range.end;
    }
    return covered == datagram.total;
}

void Deliver(const PendingDatagram& datagram, NetworkFrameSink sink) {
    std::vector<uint8_t> frame = datagram.head;
    frame.insert(frame.end(), datagram.payload.begin(), datagram.payload.begin() + static_cast<long>(datagram.total));
    uint8_t* ip = frame.data() + kEthernetHeader;
    const size_t headerLength = datagram.head.size() - kEthernetHeader;
    Write16(ip + 2, static_cast<uint16_t>(headerLength + datagram.total));
    Write16(ip + 6, static_cast<uint16_t>(Read16(ip + 6) & ~(kMoreFragments | kOffsetMask)));
    Write16(ip + 10, 0);
    Write16(ip + 10, HeaderChecksum(ip, headerLength));
    sink(frame.data(), frame.size());
}

}  // namespace

void NetworkFragmentsInput(const uint8_t* frame, size_t length, int64_t nowMs, NetworkFrameSink sink) {
    if (length < kEthernetHeader + kIpv4MinimumHeader || Read16(frame + 12) != kTypeIpv4) {
        sink(frame, length);
        return;
    }
    const uint8_t* ip = frame + kEthernetHeader;
    const uint16_t fragment = Read16(ip + 6);
    if ((fragment & (kMoreFragments | kOffsetMask)) == 0) {
        sink(frame, length);
        return;
    }

    const size_t headerLength = (ip[0] & 0x0fu) * 4u;
    const size_t totalLength = Read16(ip + 2);
    const size_t offset = (fragment & kOffsetMask) * 8u;
    const bool last = (fragment & kMoreFragments) == 0;
    const size_t payloadLength = totalLength - headerLength;
    // Only whole, sane fragments take part: a header the stack would accept, a multiple of 8 bytes in every one but
    // the last, and nothing beyond 64 KiB.
    if ((ip[0] >> 4) != 4 || headerLength < kIpv4MinimumHeader || totalLength < headerLength ||
        kEthernetHeader + totalLength > length || HeaderChecksum(ip, headerLength) != 0 || payloadLength == 0 ||
        (!last && payloadLength % 8 != 0) || headerLength + offset + payloadLength > kIpv4MaximumDatagram) {
        ++Dropped;
        return;
    }

    uint8_t key[11];
    memcpy(key, ip + 12, 8);
    memcpy(key + 8, ip + 4, 2);
    key[10] = ip[9];
    auto datagram = Find(key, nowMs);
    const size_t end = offset + payloadLength;
    if (!Fits(*datagram, offset, end, last)) {
        ++Dropped;
        Discard(datagram);
        return;
    }
    Receive(*datagram, offset, end);
    if (last) datagram->total = end;
    if (offset == 0) datagram->head.assign(frame, frame + kEthernetHeader + headerLength);
    if (datagram->payload.size() < end) datagram->payload.resize(end);
    memcpy(datagram->payload.data() + offset, ip + headerLength, payloadLength);
    if (!Complete(*datagram)) return;
    // The first fragment's header may be longer than the others'.
    if (datagram->head.size() - kEthernetHeader + datagram->total > kIpv4MaximumDatagram) {
        Discard(datagram);
        return;
    }
    Deliver(*datagram, sink);
    Pending.erase(datagram);
}

unsigned NetworkFragmentsDropped() { return Dropped; }
