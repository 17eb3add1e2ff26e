#pragma once
// The remote-sensor server: one non-blocking UDP socket serving up to four devices, each known by its IPv4 address
// and port. Their datagrams become the ten callbacks; every device gets the current mode text once a second.
// Anything a datagram says is checked before use: a datagram of any size or content from anyone is either applied
// within the protocol's bounds or logged and dropped, and no sender can make the server hold more than four clients
// of sixteen queued datagrams each.
//
// Threads: Run, RunOnce and every callback on the server thread; SetMode from any thread.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Frontend/Pelloravin/Native/Lock.h"
#include "Frontend/Pelloravin/Native/Pelloravin.h"
#include "Frontend/Pelloravin/Native/Protocol.h"

namespace Pelloravin {

class Server {
public:
    static constexpr int kMaxClients = 4;
    // A device that sends neither Input nor ModeAck for longer is closed.
    static constexpr uint64_t kClientTimeoutMs = 20000;
    static constexpr uint64_t kNotifyIntervalMs = 1000;
    static constexpr int kWaitMs = 100;
    // A device that does not take its datagrams loses the oldest: the queue would otherwise grow for as long as the
    // socket answers EAGAIN.
    static constexpr size_t kMaxQueuedDatagrams = 16;
    // Datagrams read in one turn before the timer, the writes and the expiry get theirs: a flood cannot starve them.
    static constexpr int kMaxReadsPerTurn = 256;

    struct Datagram {
        static constexpr int kCapacity = 1500;
        Datagram(const void* bytes, int length);
        int length = 0;
        uint8_t data[kCapacity] = {};
    };

    struct SockaddrInCmp {
        bool operator()(const sockaddr_in& a, const sockaddr_in& b) const;
    };

    struct Client {
        sockaddr_in address {};
        int identity = 0;
        std::deque<std::unique_ptr<Datagram>> sendQueue;
        uint64_t lastActivity = 0;
        uint32_t lastInputSequence = 0xFFFFFFFF;
        bool hasInputSequence = false;
        uint32_t lastAckSequence = 0xFFFFFFFF;
        bool hasAckSequence = false;
        uint16_t lastCursorType = 0;
        uint32_t lastTouchSequence = 0;
        uint32_t lastButtons = 0;
        uint32_t lastKeyboardSequence = 0;
        uint32_t lastSpecialSequence = 0;
        bool closing = false;  // Disconnect or a hard send error: expires at the end of this turn
    };

    explicit Server(const PELLORAVIN_CALLBACKS& callbacks);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket bound to any address and port (0: any port). The bound port, or -1 (logged).
    int Init(int port = 0);
    // The server thread's body; serves until Stop is called, then logs "Stopping server thread" and returns.
    void Run();
    // Asks Run to return after its current turn (at most kWaitMs). Any thread.
    void Stop() { mStopping.store(true); }
    // One turn of the loop: the notification timer, a wait of at most waitMs for the socket, then reading, writing
    // and expiry. False when the wait failed (logged).
    bool RunOnce(int waitMs = kWaitMs);
    // The text the devices get at the next notification. Any thread.
    void SetMode(const char* text);

    // Handles one datagram as if it had come from sender (the reading path's own step; fuzzing and tests).
    void DispatchMessage(const uint8_t* data, size_t length, const sockaddr_in& sender);

    int Port() const { return mPort; }
    size_t ClientCount() const { return mClients.size(); }
    // The datagrams waiting for the client at address, -1 when it is no client.
    int QueuedDatagrams(const sockaddr_in& address) const;

private:
    using ClientMap = std::map<sockaddr_in, std::unique_ptr<Client>, SockaddrInCmp>;

    void RunNotificationTimer();
    void ReadDatagrams();
    void WriteDatagrams();
    void ExpireClients();
    bool DispatchConnect(size_t length, const sockaddr_in& sender);
    bool DispatchDisconnect(size_t length, const sockaddr_in& sender);
    bool DispatchInput(const uint8_t* data, size_t length, const sockaddr_in& sender);
    bool DispatchModeAck(const uint8_t* data, size_t length, const sockaddr_in& sender);
    // An Input or ModeAck of the client with its sequence: checks it against the last one and refreshes the client.
    void Received(const char* kind, uint32_t sequence, uint32_t* last, bool* seen, Client& client);
    Client* Find(const sockaddr_in& sender);
    bool AnyQueued() const;

    PELLORAVIN_CALLBACKS mCallbacks {};
    std::atomic<bool> mStopping {false};
    int mSocket = -1;
    int mPort = -1;
    uint8_t mReceiveBuffer[Datagram::kCapacity] = {};
    ClientMap mClients;
    uint8_t mModeNotify[Protocol::kModeNotifySize] = {};
    uint64_t mLastNotify = 0;
    bool mNotified = false;
    std::unique_ptr<std::string> mPendingMode;
    Lock mModeLock;
};

}  // namespace Pelloravin
