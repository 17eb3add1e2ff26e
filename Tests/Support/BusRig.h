#pragma once
// Stands where the service's bus stands, for tests of a single helper: binds the bus socket in the current
// sandbox, answers subscriptions, starts a helper program as the service does (its own name as argv[0], standard
// output on a pipe, ready when it wrote 'O', 'K', NUL) and exchanges messages with it the way the guest would.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/Shared/MessageProtocol.h"
#include "Tests/Support/TestSupport.h"

namespace TestSupport {

struct BusMessage {
    QOR_MESG_HEADER header;
    std::string body;
};

class BusRig {
public:
    BusRig();  // within a Sandbox: creates the private directory and binds the bus socket
    ~BusRig();
    BusRig(const BusRig&) = delete;
    BusRig& operator=(const BusRig&) = delete;

    // Starts programPath and answers its subscriptions until it is ready. False (and the child is reaped) when it
    // ends or writes anything but the ready bytes.
    bool startHelper(const std::string& programPath, const SpawnOptions& options = {});
    Child& helper() { return helper_; }
    // SIGUSR1, then the wait status.
    std::optional<int> stopHelper(std::chrono::milliseconds timeout = kHangLimit);

    // Sends a message from {'gust', 0} to the subscriber of (type, -1), else of (type, id), as the service routes
    // guest messages. False when there is no subscriber.
    bool send(uint32_t type, int32_t id, const std::string& body);
    // Sends several messages as send does, with as few system calls as the socket's room allows.
    bool sendAll(uint32_t type, int32_t id, const std::vector<std::string>& bodies);
    // Sends raw bytes to the subscriber of the type (malformed-message tests).
    bool sendRaw(uint32_t type, int32_t id, const std::string& bytes);
    // The next message a helper sent (subscriptions are answered on the way), or nothing after timeout.
    std::optional<BusMessage> receive(std::chrono::milliseconds timeout = kHangLimit);
    // Runs work on a thread of its own while the rig answers requests on the subscribe endpoint, until work returns:
    // a client that connects (a front-end Monitor's) asks for a private channel and waits for the answer (the rig
    // grants none). Other messages that come meanwhile wait for receive.
    void serveWhile(const std::function<void()>& work);

    // From now on the rig serves one helper only, the subscriber of (type, id), as a guest device that a single helper
    // serves: the socket is connected to it, so that sends skip the look-up of its address and only it is heard,
    // and receive sleeps in the receive itself instead of in poll first. False when there is no such subscriber.
    bool connectTo(uint32_t type, int32_t id);

    bool subscribed(uint32_t type, int32_t id) const { return subscribers_.count({type, id}) != 0; }
    int socket() const { return socket_; }
    // The subscriber's address for a routed message, as send uses it.
    std::optional<sockaddr_un> route(uint32_t type, int32_t id) const;

private:
    // The next message that waits, without waiting (with MSG_WAITFORONE on the connected socket: sleeping in the
    // receive until one comes): every datagram the socket holds is read at once (as the service's bus thread reads
    // them, so that a helper's burst of replies is not let in one by one); subscriptions are answered on the way.
    std::optional<BusMessage> serviceOne(int flags = MSG_DONTWAIT);
    // The address a send to target gives the kernel: none when the socket is connected to it.
    const sockaddr* address(const sockaddr_un& target) const;

    int socket_ = -1;
    std::string path_;
    Child helper_;
    std::map<std::pair<uint32_t, int32_t>, sockaddr_un> subscribers_;
    std::deque<BusMessage> pending_;
    std::optional<sockaddr_un> peer_;
};

}  // namespace TestSupport
