#pragma once
// The service as the front-end meets it: Qor-Kal run as its job (ServiceRig) with the test guest kernel, whose boot
// scenario serves the agent on guest TCP 9999 through the network helper's forward, a Qt application for the
// timers and the calls to the agent, the front-end's log, and the test guest's 'ctrl' commands sent through a
// Monitor socket.

#include "Common/GuestNetwork.h"
#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Core/Tools/ServiceRig.h"
#include "Tests/Frontend/Connection/ConnectionSupport.h"
#include "Tests/Guest/GuestBus.h"
#include "Tests/Support/GuestCommand.h"

namespace ConnectionRig {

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
        const std::string message = TestSupport::GuestCommandMessage({operation, 0, id, count, 0}, payload);
        EXPECT_EQ(MonitorSend(control_, reinterpret_cast<const QOR_MESG_HEADER*>(message.data())), 0);
        GUEST_BUS_ACK ack {};
        for (;;) {
            const std::string reply = ReceiveDatagram(control_);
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
