#pragma once
// The service as the front-end meets it: Qor-Kal run as its job (ServiceRig) with the test guest kernel, whose boot
// scenario serves the agent on guest TCP 9999 through the network helper's forward, a Qt event loop for the
// timers and the calls to the agent, the front-end's log, and the test guest's 'ctrl' commands sent through a
// Monitor socket.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>

#include "Common/GuestNetwork.h"
#include "Common/Logger.h"
#include "Connection/Monitor.h"
#include "GuestBus.h"
#include "ListenerSupport.h"
#include "ServiceRig.h"

namespace ConnectionRig {

using namespace TestSupport;
using namespace std::chrono_literals;

inline std::string FrontendLog() {
    return ReadFile(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log"));
}

// Runs the application's event loop until done() holds; false when it still does not after limit.
inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The next datagram on a Monitor socket (non-blocking), or "" after limit.
inline std::string ReceiveDatagram(int socket, std::chrono::milliseconds limit = 30s) {
    pollfd entry {socket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return "";
    std::string data(65536, '\0');
    const ssize_t n = recv(socket, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

// The Python stand-in agent, read without blocking so that the event loop keeps running while a test waits.
class StandIn {
public:
    StandIn() {
        if (pipe2(input_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.stdinFd = input_[0];
        child_ = Spawn({QOR_PYTHON, QOR_TEST_CONNECTION_DIR "/agent_standin.py"}, options);
        fcntl(child_.stdoutFd, F_SETFL, O_NONBLOCK);
        if (!SpinUntil([&] { return count("PORT ") != 0; })) throw std::runtime_error("stand-in did not start");
        port_ = std::stoi(output_.substr(output_.find("PORT ") + 5));
    }
    ~StandIn() {
        close(input_[1]);
        close(input_[0]);
        Dispose(child_);
    }
    int port() const { return port_; }
    size_t count(const std::string& line) {
        char buffer[4096];
        for (ssize_t n; (n = read(child_.stdoutFd, buffer, sizeof(buffer))) > 0;) output_.append(buffer, n);
        return LinesContaining(output_, line).size();
    }
    bool shows(const std::string& line, size_t count) {
        return SpinUntil([&] { return this->count(line) >= count; });
    }
    void command(const std::string& text) {
        const size_t done = count("DONE");
        const std::string line = text + "\n";
        ASSERT_EQ(write(input_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(shows("DONE", done + 1));
    }

private:
    int input_[2] = {-1, -1};
    Child child_;
    std::string output_;
    int port_ = 0;
};

class Service : public ServiceRig::ServiceTools {
protected:
    void SetUp() override {
        ServiceTools::SetUp();
        ListenerSupport::EnsureQtApplication();
        LoggerInit(Qor::kFrontendLogName);
    }
    void TearDown() override {
        if (control_ != -1) MonitorClose(control_);
        ServiceTools::TearDown();
    }

    // The boot scenario with more kernel options; with forward, guest TCP 9999 is forwarded to the host.
    void configureGuest(const std::string& options = "", bool forward = true) {
        androidSettings_ = forward ? "'Network': {'0': {'InboundRules': ['tcp:9999']}}" : "";
        configure(QOR_TEST_GUEST_KERNEL, "boot " + options);
    }

    // The host port of the agent's forward, once the network helper has written it.
    int agentPort() {
        EXPECT_TRUE(WaitForFileText(Qor::NetworkRedirectFile("tcp", Qor::kGuestAgentPort), "\n"));
        return GuestNetworkGetHostPort(0, Qor::kGuestAgentPort);
    }

    // A command to the test guest (GuestBus.h), answered once it is carried out.
    GUEST_BUS_ACK control(uint32_t operation, int32_t id = 0, uint32_t count = 0, const std::string& payload = "") {
        if (control_ == -1) {
            control_ = MonitorConnect((sandbox_.rendezvous() + "/control").c_str());
            EXPECT_EQ(MonitorSubscribe(control_, GUEST_BUS_CONTROL), 0) << FrontendLog();
        }
        const GUEST_BUS_COMMAND command {operation, 0, id, count, 0};
        std::string message(sizeof(QOR_MESG_HEADER), '\0');
        const QOR_MESG_HEADER header {{kEndpointHost, 0},
                                      {GUEST_BUS_CONTROL, 0},
                                      static_cast<uint32_t>(sizeof(command) + payload.size()),
                                      0};
        memcpy(message.data(), &header, sizeof(header));
        message.append(reinterpret_cast<const char*>(&command), sizeof(command));
        message += payload;
        EXPECT_EQ(MonitorSend(control_, reinterpret_cast<const QOR_MESG_HEADER*>(message.data())), 0);
        GUEST_BUS_ACK ack {};
        for (;;) {
            const std::string reply = ReceiveDatagram(control_, 60s);
            if (reply.size() != sizeof(QOR_MESG_HEADER) + sizeof(ack)) {
                ADD_FAILURE() << "no acknowledgement for operation " << operation;
                return ack;
            }
            memcpy(&ack, reply.data() + sizeof(QOR_MESG_HEADER), sizeof(ack));
            if (ack.operation == operation) return ack;
        }
    }

    // A path and a body for the agent's commands (GUEST_BUS_AGENT_CALL, GUEST_BUS_AGENT_ANSWER).
    static std::string AgentPayload(const std::string& path, const std::string& body) {
        return path + std::string(1, '\0') + body;
    }

    // The service's own lines of the log that contain text.
    size_t guestLines(const std::string& text) { return LinesContaining(log(), text).size(); }

    int control_ = -1;
};

}  // namespace ConnectionRig
