/*
 * Runs the device side of the library as a single-threaded loop around one UDP socket. Each turn
 * queues the mode notification when it is due, waits in poll, dispatches incoming datagrams by
 * type, sends what is queued and then removes clients. A connect message creates a client, and the
 * other messages look it up by sender. A disconnect or a hard send error only marks the client;
 * ExpireClients alone erases it. Each client keeps its last sequence numbers and buttons, which
 * turn repeated Input states into single events. Other threads touch only the pending mode text,
 * under its lock, and the stop flag.
 */
#include "Frontend/Pelloravin/Native/Server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"

namespace Pelloravin {

namespace P = Protocol;

namespace {

// The text and port of a sender for the log.
struct Peer {
    explicit Peer(const sockaddr_in& address)
        : text(Host::InetAddrToString(address.sin_addr.s_addr)), port(ntohs(address.sin_port)) {}
    std::string text;
    int port;
};

constexpr char kControllerCodes[P::kControllerBits] = {'u', 'd', 'l', 'r', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};

}  // namespace

// Copies the bytes, so the caller may reuse its buffer at once. RunNotificationTimer depends on
// this: it rewrites mModeNotify while older copies may still be queued. A negative size gives an
// empty datagram.
Server::Datagram::Datagram(const void* bytes, int size) {
    if (size > kCapacity) {
        Log("Datagram length %d is too large", size);
        size = kCapacity;
    }
    length = size < 0 ? 0 : size;
    memcpy(data, bytes, static_cast<size_t>(length));
}

// Compares the raw network-order values, so this need not be the numeric order of the addresses;
// the map only needs it to be consistent. Two senders with one address and different ports are
// different clients.
bool Server::SockaddrInCmp::operator()(const sockaddr_in& a, const sockaddr_in& b) const {
    if (a.sin_addr.s_addr != b.sin_addr.s_addr) return a.sin_addr.s_addr < b.sin_addr.s_addr;
    return a.sin_port < b.sin_port;
}

Server::Server(const PELLORAVIN_CALLBACKS& callbacks)
    : mCallbacks(callbacks), mPendingMode(std::make_unique<std::string>("Default")) {
    P::WriteHeader(mModeNotify, P::kModeNotify);
    // The first notification goes out as version 2, because the pending "Default" text raises the
    // 1 written here.
    P::WriteU32(mModeNotify + P::ModeNotify::kVersion, 1);
}

Server::~Server() {
    if (mSocket != -1) close(mSocket);
}

// Stores the descriptor only after every step has succeeded. Until then a failure closes it
// through the lambda below, and mSocket stays -1, which the destructor skips.
int Server::Init(int port) {
    Log("%s()", "Init");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        Log("Cannot create socket: %s", strerror(errno));
        return -1;
    }
    const auto fail = [fd] {
        close(fd);
        return -1;
    };
    // ReadDatagrams reads until the socket has nothing left, so a blocking socket would stall the
    // whole loop there.
    if (!Host::SetSocketNonBlocking(fd)) {
        Log("Cannot set socket to non-blocking");
        return fail();
    }
    sockaddr_in address {};
    Host::SockaddrInInit(&address, htons(static_cast<uint16_t>(port)), htonl(INADDR_ANY));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        Log("Cannot bind socket: %s", strerror(errno));
        return fail();
    }
    // Asks the system for the bound port, since for port 0 the address still holds 0.
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Log("Cannot get socket name: %s", strerror(errno));
        return fail();
    }
    mSocket = fd;
    mPort = ntohs(address.sin_port);
    Log("Started server on port %d", mPort);
    return mPort;
}

void Server::Run() {
    Log("Starting server thread");
    while (!mStopping.load()) {
        // poll fails only for want of memory here: wait a turn and serve on rather than give up remote input.
        if (!RunOnce()) Host::Sleep(kWaitMs);
    }
    Log("Stopping server thread");
}

bool Server::AnyQueued() const {
    for (const auto& [address, client] : mClients) {
        if (!client->sendQueue.empty()) return true;
    }
    return false;
}

bool Server::RunOnce(int waitMs) {
    RunNotificationTimer();
    // POLLOUT is asked for only while something is queued: a UDP socket is writable nearly all the
    // time, so poll would otherwise return at once and the loop would spin. The timer runs before
    // this line so that a notification it queues can leave in the same turn.
    pollfd wait {mSocket, static_cast<short>(POLLIN | (AnyQueued() ? POLLOUT : 0)), 0};
    int ready;
    do {
        ready = poll(&wait, 1, waitMs);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1) {
        Log("Cannot select: %s", strerror(errno));
        return false;
    }
    if (wait.revents & POLLIN) ReadDatagrams();
    if (wait.revents & POLLOUT) WriteDatagrams();
    ExpireClients();
    return true;
}

// Texts set between two notifications replace each other, so only the last one is sent. Null
// becomes an empty text. The string is built before the spin lock is taken, which keeps the
// allocation out of it.
void Server::SetMode(const char* text) {
    auto mode = std::make_unique<std::string>(text != nullptr ? text : "");
    {
        Locked locked(mModeLock);
        mPendingMode.swap(mode);
    }
    // The replaced text, if any, is freed here, outside the lock.
}

void Server::RunNotificationTimer() {
    const uint64_t now = Host::GetTimeStamp();
    // mNotified lets the first turn through whatever the clock says. With a clock that starts at
    // 300 ms, the time test alone would hold the first notification back until 1000.
    if (mNotified && now < mLastNotify + kNotifyIntervalMs) return;
    mNotified = true;
    mLastNotify = now;
    // The packet itself holds the counters, which are read back and raised in place. The sequence
    // rises with each notification, the version only with a new text.
    P::WriteU32(mModeNotify + P::ModeNotify::kSequence, P::ReadU32(mModeNotify + P::ModeNotify::kSequence) + 1);

    std::unique_ptr<std::string> mode;
    {
        Locked locked(mModeLock);
        mode.swap(mPendingMode);
    }
    if (mode) {
        P::WriteU32(mModeNotify + P::ModeNotify::kVersion, P::ReadU32(mModeNotify + P::ModeNotify::kVersion) + 1);
        if (mode->size() > P::kModeTextSize) Log("WARNING: Sending truncated mode");
        const size_t length = std::min(mode->size(), P::kModeTextSize);
        P::WriteU16(mModeNotify + P::ModeNotify::kTextLength, static_cast<uint16_t>(length));
        // Clears the whole field first, so that no tail of a longer former text follows a shorter
        // one.
        memset(mModeNotify + P::ModeNotify::kText, 0, P::kModeTextSize);
        memcpy(mModeNotify + P::ModeNotify::kText, mode->data(), length);
    }
    for (auto& [address, client] : mClients) {
        // With 16 waiting, the oldest goes and the new one makes 16 again. Each notification
        // carries the full mode text, so the newer ones replace what is dropped.
        if (client->sendQueue.size() >= kMaxQueuedDatagrams) client->sendQueue.pop_front();
        client->sendQueue.push_back(std::make_unique<Datagram>(mModeNotify, static_cast<int>(sizeof(mModeNotify))));
    }
}

void Server::ReadDatagrams() {
    for (int i = 0; i < kMaxReadsPerTurn; ++i) {
        sockaddr_in sender {};
        socklen_t senderLength = sizeof(sender);
        // A datagram longer than the 1500-byte buffer arrives cut to 1500, a length that no
        // message type accepts. Length 0 is a real, empty datagram in UDP, so only a negative
        // result ends the loop.
        const ssize_t received = recvfrom(mSocket, mReceiveBuffer, sizeof(mReceiveBuffer), 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
                LogLimited("Cannot receive from socket: %s", strerror(errno));
            }
            return;
        }
        if (senderLength < sizeof(sender) || sender.sin_family != AF_INET) continue;
        DispatchMessage(mReceiveBuffer, static_cast<size_t>(received), sender);
    }
}

void Server::WriteDatagrams() {
    for (auto& [address, client] : mClients) {
        while (!client->sendQueue.empty()) {
            const Datagram& datagram = *client->sendQueue.front();
            const ssize_t sent = sendto(mSocket, datagram.data, static_cast<size_t>(datagram.length), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&client->address), sizeof(client->address));
            if (sent >= 0) {
                client->sendQueue.pop_front();
                continue;
            }
            // All clients share the socket, so when it is full for one it is full for the rest.
            // The datagram stays at the front of its queue for a later turn.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return;
            LogLimited("Cannot send to socket: %s", strerror(errno));
            // Only marked, because erasing here would break the iteration over the map. Datagrams
            // of the clients after this one wait for the next turn.
            client->closing = true;
            return;
        }
    }
}

void Server::ExpireClients() {
    const uint64_t now = Host::GetTimeStamp();
    for (auto it = mClients.begin(); it != mClients.end();) {
        Client& client = *it->second;
        // A client last heard at 5000 is kept while the clock reads up to 25000 and is closed from
        // 25001 on.
        if (!client.closing && now <= client.lastActivity + kClientTimeoutMs) {
            ++it;
            continue;
        }
        const Peer peer(client.address);
        LogLimited("Closing connection with peer %s:%d", peer.text.c_str(), peer.port);
        // Copied before the erase frees the client. The callback then gets the count without this
        // client.
        const int identity = client.identity;
        it = mClients.erase(it);
        if (mCallbacks.connect != nullptr) {
            mCallbacks.connect(mCallbacks.connectContext, identity, 0, static_cast<int>(mClients.size()));
        }
    }
}

Server::Client* Server::Find(const sockaddr_in& sender) {
    sockaddr_in key {};
    Host::SockaddrInInit(&key, sender.sin_port, sender.sin_addr.s_addr);
    const auto found = mClients.find(key);
    return found != mClients.end() ? found->second.get() : nullptr;
}

int Server::QueuedDatagrams(const sockaddr_in& address) const {
    const auto found = mClients.find(address);
    return found != mClients.end() ? static_cast<int>(found->second->sendQueue.size()) : -1;
}

void Server::DispatchMessage(const uint8_t* data, size_t length, const sockaddr_in& sender) {
    const Peer peer(sender);
    if (length < P::kHeaderSize) {
        LogLimited("Received truncated header from peer %s:%d", peer.text.c_str(), peer.port);
        return;
    }
    if (memcmp(data, P::kMagic, sizeof(P::kMagic)) != 0) {
        LogLimited("Received invalid magic 0x%08x from peer %s:%d", P::ReadU32(data), peer.text.c_str(),
                   peer.port);
        return;
    }
    const uint32_t type = P::ReadU32(data + 4);
    bool handled = false;
    switch (type) {
        case P::kConnect: handled = DispatchConnect(length, sender); break;
        case P::kDisconnect: handled = DispatchDisconnect(length, sender); break;
        case P::kInput: handled = DispatchInput(data, length, sender); break;
        case P::kModeAck: handled = DispatchModeAck(data, length, sender); break;
        default: LogLimited("Cannot handle message type %d", static_cast<int>(type)); break;
    }
    if (!handled) LogLimited("Cannot handle message from peer %s:%d", peer.text.c_str(), peer.port);
}

bool Server::DispatchConnect(size_t length, const sockaddr_in& sender) {
    if (length != P::kConnectSize) {
        LogLimited("%s invalid message size", "DispatchConnectMessage");
        return false;
    }
    if (Find(sender) != nullptr) {
        LogLimited("%s client already connected", "DispatchConnectMessage");
        return false;
    }
    const Peer peer(sender);
    LogLimited("Got connect request from peer %s:%d", peer.text.c_str(), peer.port);
    // Finds the lowest free identity: with 0 and 2 in use, a new device gets 1. A client marked
    // closing keeps its identity and its place until ExpireClients erases it.
    bool taken[kMaxClients] = {};
    for (const auto& [address, client] : mClients) taken[client->identity] = true;
    int identity = 0;
    while (identity < kMaxClients && taken[identity]) ++identity;
    if (identity == kMaxClients) {
        LogLimited("%s too many clients connected", "DispatchConnectMessage");
        return false;
    }
    auto client = std::make_unique<Client>();
    Host::SockaddrInInit(&client->address, sender.sin_port, sender.sin_addr.s_addr);
    client->identity = identity;
    client->lastActivity = Host::GetTimeStamp();
    mClients.emplace(client->address, std::move(client));
    if (mCallbacks.connect != nullptr) {
        mCallbacks.connect(mCallbacks.connectContext, identity, 1, static_cast<int>(mClients.size()));
    }
    return true;
}

bool Server::DispatchDisconnect(size_t length, const sockaddr_in& sender) {
    if (length != P::kDisconnectSize) {
        LogLimited("%s invalid message size", "DispatchDisconnectMessage");
        return false;
    }
    Client* client = Find(sender);
    if (client == nullptr) {
        LogLimited("%s client not connected", "DispatchDisconnectMessage");
        return false;
    }
    const Peer peer(sender);
    LogLimited("Got disconnect request from peer %s:%d", peer.text.c_str(), peer.port);
    client->closing = true;  // closed by the expiry at the end of this turn, with the usual Connect callback
    return true;
}

// Compares the datagram with the state kept from earlier ones. Movement and accelerometer readings
// are reported as they come, gestures and buttons when they change, and touch, key and special
// command when their sequence number differs from the stored one. A repeated datagram therefore
// does not type a key twice, but it does repeat its movement.
bool Server::DispatchInput(const uint8_t* data, size_t length, const sockaddr_in& sender) {
    // The last field read below ends at 80 + 4 = 84, so this one test covers all the reads.
    if (length != P::kInputSize) {
        LogLimited("%s invalid message size, %d != %d", "DispatchInputMessage", static_cast<int>(P::kInputSize),
                   static_cast<int>(length));
        return false;
    }
    Client* client = Find(sender);
    if (client == nullptr) {
        LogLimited("%s client not connected", "DispatchInputMessage");
        return false;
    }
    const PELLORAVIN_CALLBACKS& c = mCallbacks;
    const int id = client->identity;
    namespace I = P::Input;

    // Cursor: end the gesture that stops, begin the one that starts, then report the movement.
    const uint16_t previous = client->lastCursorType;
    const uint16_t type = P::ReadU16(data + I::kCursorType);
    const float dx = P::ReadS16(data + I::kCursorDx);
    const float dy = P::ReadS16(data + I::kCursorDy);
    const int16_t dz = P::ReadS16(data + I::kCursorDz);
    // Ends come before begins, so two gestures are not open at once. Going from type 1 to type 2
    // with dx 5 gives click 0, scroll begin and then a scroll update of (5, 0).
    if (previous == 1 && type != 1 && c.trackPadClick) c.trackPadClick(c.trackPadClickContext, id, 0);
    if (previous == 2 && type != 2 && c.trackPadScroll) c.trackPadScroll(c.trackPadScrollContext, id, 0, 0, 2);
    if (previous == 3 && type != 3 && c.trackPadZoom) c.trackPadZoom(c.trackPadZoomContext, id, 0, 2);
    if (type != previous) {
        if (type == 1 && c.trackPadClick) c.trackPadClick(c.trackPadClickContext, id, 1);
        if (type == 2 && c.trackPadScroll) c.trackPadScroll(c.trackPadScrollContext, id, 0, 0, 0);
        if (type == 3 && c.trackPadZoom) c.trackPadZoom(c.trackPadZoomContext, id, 0, 0);
    }
    client->lastCursorType = type;
    const bool moved = dx != 0 || dy != 0;
    if ((type == 0 || type == 1) && moved && c.trackPadMove) c.trackPadMove(c.trackPadMoveContext, id, dx, dy, 0);
    if (type == 2 && moved && c.trackPadScroll) c.trackPadScroll(c.trackPadScrollContext, id, dx, dy, 1);
    if (type == 3 && dz != 0 && c.trackPadZoom) c.trackPadZoom(c.trackPadZoomContext, id, dz / 1000.0f, 1);

    const uint32_t touchSequence = P::ReadU32(data + I::kTouchSequence);
    // The stored number starts at 0, so a first datagram with touch sequence 0 reports nothing.
    // The keyboard and special sequences below work the same way.
    if (touchSequence != client->lastTouchSequence) {
        // All four points are passed each time. One whose state is not 1 stays zero with down 0,
        // which is how a lifted finger shows. A raw x of 500 becomes 0.5.
        PELLORAVIN_TOUCH_POINT points[P::kTouchPoints] = {};
        for (int i = 0; i < P::kTouchPoints; ++i) {
            const uint8_t* point = data + I::kTouchPoint + static_cast<size_t>(i) * I::kTouchPointSize;
            if (P::ReadU16(point) != 1) continue;
            points[i] = {P::ReadU16(point + 2) / 1000.0f, P::ReadU16(point + 4) / 1000.0f, 1};
        }
        if (c.touch) c.touch(c.touchContext, id, points, P::kTouchPoints);
        client->lastTouchSequence = touchSequence;
    }

    // Has no sequence of its own, so each datagram with the flag set is reported. Y changes sign:
    // a raw 1000 becomes -1.0. The minus works on an int, so -32768 does not overflow.
    if (P::ReadU16(data + I::kAccelerometerFlag) == 1 && c.accelerometer) {
        c.accelerometer(c.accelerometerContext, id, P::ReadS16(data + I::kAccelerometerX) / 1000.0f,
                        -P::ReadS16(data + I::kAccelerometerY) / 1000.0f,
                        P::ReadS16(data + I::kAccelerometerZ) / 1000.0f);
    }

    const uint32_t buttons = P::ReadU32(data + I::kButtons);
    for (int bit = 0; bit < P::kControllerBits; ++bit) {
        const uint32_t mask = 1u << bit;
        // Only changed bits are reported. Going from 0x01 to 0x11 presses 'A' (bit 4); going on to
        // 0x10 releases 'u' (bit 0).
        if ((buttons & mask) == (client->lastButtons & mask) || c.controller == nullptr) continue;
        c.controller(c.controllerContext, id, kControllerCodes[bit], (buttons & mask) != 0 ? 1 : 0);
    }
    client->lastButtons = buttons;

    const uint32_t keyboardSequence = P::ReadU32(data + I::kKeyboardSequence);
    if (keyboardSequence != client->lastKeyboardSequence) {
        const char character = static_cast<char>(P::ReadU32(data + I::kKeyboardCharacter) & 0xFF);
        if (c.keyboard) c.keyboard(c.keyboardContext, id, character);
        client->lastKeyboardSequence = keyboardSequence;
    }

    const uint32_t specialSequence = P::ReadU32(data + I::kSpecialSequence);
    if (specialSequence != client->lastSpecialSequence) {
        static const char* const kCommands[] = {nullptr, "Back", "Menu", "Home"};
        const uint32_t command = P::ReadU32(data + I::kSpecialCommand);
        // The range test keeps the null entry 0 and indexes past the table away from the callback.
        // An unknown command still stores its sequence below, so it is not looked at again.
        if (command >= 1 && command <= 3 && c.special) c.special(c.specialContext, id, kCommands[command]);
        client->lastSpecialSequence = specialSequence;
    }

    Received("Input", P::ReadU32(data + I::kSequence), &client->lastInputSequence, &client->hasInputSequence, *client);
    return true;
}

// Serves to show that the device is alive. Its sequence is compared with the device's previous
// ModeAck, not with the notification last sent.
bool Server::DispatchModeAck(const uint8_t* data, size_t length, const sockaddr_in& sender) {
    if (length != P::kModeAckSize) {
        LogLimited("%s invalid message size", "DispatchModeAckMessage");
        return false;
    }
    Client* client = Find(sender);
    if (client == nullptr) {
        LogLimited("%s client not connected", "DispatchModeAckMessage");
        return false;
    }
    Received("ModeAck", P::ReadU32(data + P::kModeAckSequence), &client->lastAckSequence, &client->hasAckSequence,
             *client);
    return true;
}

void Server::Received(const char* kind, uint32_t sequence, uint32_t* last, bool* seen, Client& client) {
    // A gap, a repeat or a late datagram is only logged (negative for the latter two): the datagram counts all the
    // same.
    if (*seen && sequence != *last + 1) {
        // After 5, a sequence of 8 logs 2, a repeated 5 logs -1 and a late 3 logs -3. The
        // arithmetic is unsigned and wraps, so 0 directly after 0xFFFFFFFF counts as the next one
        // and logs nothing.
        const Peer peer(client.address);
        LogLimited("Detected %s packet loss with peer %s:%d, %d packets", kind, peer.text.c_str(), peer.port,
                   static_cast<int>(sequence - *last - 1));
    }
    *last = sequence;
    *seen = true;
    client.lastActivity = Host::GetTimeStamp();
}

}  // namespace Pelloravin
