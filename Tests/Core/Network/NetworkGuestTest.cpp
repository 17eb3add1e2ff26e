// The network helper with a real network stack as its guest: the Linux kernel behind a TAP device in a network
// namespace of its own, whose frames this test relays to and from the helper as the service's bus does. The guest
// leases its address with udhcpc, fetches from the host with curl, resolves names with nslookup and serves the
// host through an inbound forward.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "Platform/Constants.h"
#include "Tests/Core/Network/NetworkRig.h"

using namespace TestSupport;

namespace {

class Guest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { NetworkRig::IsolateProcess(); }

    void SetUp() override {
        if (const std::optional<std::string> reason = NetworkRig::IsolateProcess()) GTEST_SKIP() << *reason;
        if (const std::optional<std::string> reason = NetworkRig::GuestLink::Unavailable()) GTEST_SKIP() << *reason;
        // The host's first IPv4 name server is the test's own DNS server.
        NetworkRig::WriteResolverFile("nameserver fe80::1\nnameserver 127.0.0.1\n");
    }

    void TearDown() override {
        for (Child& peer : peers_) Dispose(peer);
    }

    // Starts the helper with these network settings and links the guest to it.
    void startHelper(const std::string& network) {
        sandbox_.writePreferences("{'Guests': {'Android': {'Network': {'0': " + network + "}}}}");
        sandbox_.writeGuid("guid");
        ASSERT_TRUE(bus_.startHelper(RuntimeProgram(Qor::kNetworkProgram))) << ReadFile(sandbox_.coreLog());
        guest_.emplace();
        relay_.emplace(bus_, guest_->tap());
    }

    // Starts a long-running peer and returns the first line it prints (its port, or "ready").
    std::string startPeer(const std::vector<std::string>& argv) {
        SpawnOptions options;
        options.captureStderr = false;
        peers_.push_back(Spawn(argv, options));
        return NetworkRig::ReadLine(peers_.back().stdoutFd);
    }

    std::string webServerOnHost() {
        return startPeer({NetworkRig::kPython, NetworkRig::PeerScript("http_server.py"), "127.0.0.1", "0"});
    }

    RunResult curlInGuest(const std::string& url) {
        return guest_->run({"curl", "-sS", "--max-time", HangLimitSeconds(), url});
    }

    bool helperRunning() {
        pollfd entry {bus_.helper().pidfd, POLLIN, 0};
        return poll(&entry, 1, 0) == 0;
    }

    Sandbox sandbox_;
    BusRig bus_;
    std::optional<NetworkRig::GuestLink> guest_;
    std::optional<NetworkRig::FrameRelay> relay_;
    std::vector<Child> peers_;
};

TEST_F(Guest, LeasesFetchesFromTheHostAndResolvesThroughTheStack) {
    startHelper("{'InboundRules': []}");
    EXPECT_EQ(guest_->lease(sandbox_.root()),
              "ip=10.0.2.15 subnet=255.255.255.0 router=10.0.2.2 dns=10.0.2.3 lease=86400");

    const std::string port = webServerOnHost();
    ASSERT_FALSE(port.empty());
    const RunResult fetched = curlInGuest("http://10.0.2.2:" + port + "/");
    EXPECT_EQ(fetched.out, "hello 127.0.0.1\n") << fetched.err;
    // A host port nobody listens on refuses at once instead of leaving the guest to time out.
    const RunResult refused = curlInGuest("http://10.0.2.2:1/");
    EXPECT_EQ(refused.status, 7) << refused.err;

    // Datagrams beyond the MTU cross in fragments both ways.
    const std::string echoPort = startPeer({NetworkRig::kPython, NetworkRig::PeerScript("udp_echo.py"), "serve"});
    const RunResult echoed = guest_->run(
        {NetworkRig::kPython, NetworkRig::PeerScript("udp_echo.py"), "send", "10.0.2.2", echoPort, "20000"});
    EXPECT_EQ(echoed.out, "20000\n") << echoed.err;

    ASSERT_EQ(
        startPeer({NetworkRig::kPython, NetworkRig::PeerScript("dns_server.py"), "guest-test.example", "192.0.2.7"}),
        "ready");
    const RunResult lookup = guest_->run({"busybox", "nslookup", "guest-test.example", "10.0.2.3"});
    EXPECT_NE(lookup.out.find("Address: 192.0.2.7"), std::string::npos) << lookup.out << lookup.err;
}

TEST_F(Guest, InboundForwardReachesAGuestServerFromTheGatewayAddress) {
    // 9999 is taken on the host, so the forward moves to the first fallback port.
    NetworkRig::PortHolder taken(SOCK_STREAM, 9999);
    startHelper("{'InboundRules': ['tcp:9999']}");
    EXPECT_EQ(ReadFile(Qor::NetworkRedirectFile("tcp", 9999)), "10001\n");
    ASSERT_FALSE(guest_->lease(sandbox_.root()).empty());
    ASSERT_EQ(
        startPeer(guest_->inGuest({NetworkRig::kPython, NetworkRig::PeerScript("http_server.py"), "0.0.0.0", "9999"})),
        "9999");

    const RunResult fetched =
        RunProgram({"/usr/bin/curl", "-sS", "--max-time", HangLimitSeconds(), "http://127.0.0.1:10001/"});
    EXPECT_EQ(fetched.out, "hello 10.0.2.2\n") << fetched.err;
}

TEST_F(Guest, MalformedFramesNeverStopTheHelper) {
    startHelper("{'InboundRules': []}");
    ASSERT_FALSE(guest_->lease(sandbox_.root()).empty());
    const std::string url = "http://10.0.2.2:" + webServerOnHost() + "/";
    ASSERT_EQ(curlInGuest(url).out, "hello 127.0.0.1\n");

    // The stack's Ethernet address as the guest's kernel learned it; frames beyond the stack's MTU need a link
    // that carries them.
    const RunResult neighbour = guest_->run({"ip", "neigh", "show", "10.0.2.2", "dev", "qor0"});
    const size_t at = neighbour.out.find("lladdr ");
    ASSERT_NE(at, std::string::npos) << neighbour.out;
    const std::string gatewayMac = neighbour.out.substr(at + 7, 17);
    ASSERT_EQ(guest_->run({"ip", "link", "set", "qor0", "mtu", "9000"}).status, 0);

    const RunResult sent =
        guest_->run({NetworkRig::kPython, NetworkRig::PeerScript("malformed_frames.py"), "qor0", gatewayMac});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_GT(std::stoi(sent.out), 600) << sent.out;

    EXPECT_EQ(curlInGuest(url).out, "hello 127.0.0.1\n");
    EXPECT_TRUE(helperRunning());
    // The state dump walks the stack's tables after all that.
    kill(bus_.helper().pid, Qor::kSigInfo);
    EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), "Protocol[State]"));
    const std::string log = ReadFile(sandbox_.coreLog());
    EXPECT_EQ(log.find("Caught Fatal Signal"), std::string::npos) << log;
}

}  // namespace
