#pragma once
// The Qn IPC library against its real peer: Qor-Kal in a sandbox of its own with the test guest kernel, whose Qn IPC
// peer (GuestQnIpc.h) is driven through 'ctrl' commands, and the library connected to the service's bus. One per
// process, as the library is: the tests of a program share it.

#include <chrono>
#include <cstdint>
#include <string>

#include "Tests/Guest/GuestQnIpc.h"
#include "Tests/Support/TestSupport.h"

namespace QnIpcRig {

using namespace std::chrono_literals;

// The guest's port that echoes and logs nothing, and one that also logs the size of every DATA.
inline constexpr int kGuestEchoPort = 9000;
inline constexpr int kGuestLoggingPort = 9001;

class GuestPeer {
public:
    // Starts the service and the library; started() says whether both came up.
    GuestPeer();
    // Ends the guest and waits for the service.
    ~GuestPeer();
    GuestPeer(const GuestPeer&) = delete;
    GuestPeer& operator=(const GuestPeer&) = delete;

    bool started() const { return started_; }
    // The service's record (the guest's lines start "guest: ") and the library's log.
    std::string coreLog() const;
    std::string hostLog() const;
    bool waitGuestLine(const std::string& text, size_t count = 1) const;
    bool waitHostLine(const std::string& text, size_t count = 1) const;

    // A guest command (GuestQnIpc.h), carried out once it returns.
    void command(uint32_t operation, uint32_t type, int32_t id, uint32_t count, uint32_t size = 0);
    void connectSlot(uint32_t slot, int hostPort, uint32_t clientId) {
        command(GUEST_QNIPC_CONNECT_SLOT, clientId, static_cast<int32_t>(slot), static_cast<uint32_t>(hostPort));
    }
    void sendPattern(uint32_t slot, uint32_t bytes, uint32_t piece = 0) {
        command(GUEST_QNIPC_SEND, 0, static_cast<int32_t>(slot), bytes, piece);
    }
    void closeSlot(uint32_t slot) { command(GUEST_QNIPC_CLOSE_SLOT, 0, static_cast<int32_t>(slot), 0); }
    // Logs the slot's line and answers it ("guest: Qn IPC slot S: sent N, back M bytes, pattern P").
    std::string report(uint32_t slot);

    // Returns once the library has dispatched every message the guest sent before: a round trip through the
    // guest's echo on a connection of its own comes after them on the bus.
    void sync();

private:
    // One command on the control endpoint, without waiting for its acknowledgement; whether it went out.
    bool sendCommand(const GUEST_BUS_COMMAND& body);

    TestSupport::Sandbox sandbox_;
    TestSupport::Child kal_;
    int control_ = -1;
    int syncSocket_ = -1;
    bool started_ = false;
};

// The rig of the program, started on first use.
GuestPeer& Peer();

// The bytes the guest's slot sends from offset on.
std::string Pattern(uint32_t slot, uint64_t offset, size_t length);

}  // namespace QnIpcRig
