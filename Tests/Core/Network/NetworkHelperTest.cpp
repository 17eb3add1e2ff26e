// The network helper started as the service starts it, with this test as its bus: inbound rules and their redirect
// files, the frames it takes and gives on the bus, its DNS follower, its state dump and its stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "Core/Network/NetworkProtocol.h"
#include "Platform/Constants.h"
#include "Tests/Core/Network/NetworkRig.h"

using namespace TestSupport;

namespace {

// GTEST_SKIP returns from the function it stands in, so this works only directly in a test body;
// in a helper function it would leave just that function and the test would go on. It is a macro
// for that reason.
#define REQUIRE_ISOLATION()                                                       \
    if (const std::optional<std::string> reason = NetworkRig::IsolateProcess()) { \
        GTEST_SKIP() << *reason;                                                  \
    }

// The helper's listeners as "tcp 127.0.0.1:9999", seen by ss.
std::set<std::string> HelperListeners() {
    // The flags ask for no header line, listening sockets, numeric addresses, TCP and UDP, and the
    // owning process. ss looks at the network namespace it runs in, which it shares with the test.
    const RunResult ss = RunProgram({"/usr/bin/ss", "-Hlntup"});
    std::set<std::string> listeners;
    std::istringstream lines(ss.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The quotes are part of what ss prints around a process name, so the match is on the
        // whole name and the test's own port holders stay out of the set.
        if (line.find("\"Qor-Network\"") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string netid, state, receiveQueue, sendQueue, local;
        fields >> netid >> state >> receiveQueue >> sendQueue >> local;
        listeners.insert(netid + " " + local);
    }
    return listeners;
}

// Builds a message body: the code, then the length, both in host byte order, then the frame. The
// length is a parameter of its own, not taken from the frame, so that a test can claim more or
// fewer bytes than it sends.
std::string Message(uint32_t code, uint32_t length, const std::string& frame) {
    std::string body(kNetworkPacketOverhead, '\0');
    memcpy(body.data(), &code, sizeof(code));
    memcpy(body.data() + sizeof(code), &length, sizeof(length));
    return body + frame;
}

// Appends byte by byte, so zero bytes inside an address or a header are kept, where a string made
// from a literal would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

const std::string kGuestMac = Bytes({0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
const std::string kGuestIp = Bytes({10, 0, 2, 15});
const std::string kHostIp = Bytes({10, 0, 2, 2});

// "Who has 10.0.2.2? Tell 10.0.2.15", broadcast from the guest.
std::string ArpRequest() {
    // The parts add up to 42 bytes: destination 6, source 6, the ten fixed bytes from EtherType
    // 0x0806 to opcode 1 (request), sender MAC 6 and IP 4, target MAC 6 (zero, as it is the
    // question) and IP 4. Tests pass 42 as the frame length, so a change here must change them
    // too.
    return std::string(6, '\xff') + kGuestMac + Bytes({0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1}) + kGuestMac +
           kGuestIp + std::string(6, '\0') + kHostIp;
}

class NetworkHelper : public ::testing::Test {
protected:
    // Done before the first test because threads that already run would stay in the old
    // namespaces. The result is dropped here: IsolateProcess keeps it, and tests that depend on it
    // ask again through REQUIRE_ISOLATION.
    static void SetUpTestSuite() { NetworkRig::IsolateProcess(); }
    void SetUp() override { sandbox_.writeGuid("guid"); }

    // The argument is the text of a Python dictionary, spliced in as Guests/Android/Network/0.
    // Calling it again replaces the settings for the next start.
    void configure(const std::string& network) {
        sandbox_.writePreferences("{'Guests': {'Android': {'Network': {'0': " + network + "}}}}");
    }
    bool start() { return bus_.startHelper(RuntimeProgram(Qor::kNetworkProgram)); }
    std::string log() const { return ReadFile(sandbox_.coreLog()); }
    // Counts lines, not occurrences, over the whole log of the sandbox. A test that starts the
    // helper more than once must cut off the earlier part itself if the same text can come up in
    // several runs.
    size_t logLines(const std::string& text) const { return LinesContaining(log(), text).size(); }

    // The next frame the helper sends to the guest, after checking the message around it.
    std::string receiveFrame() {
        const std::optional<BusMessage> message = bus_.receive();
        // An empty string stands for "no message came", so callers check the size or the content
        // of what they get.
        if (!message) return "";
        EXPECT_EQ(message->header.source.type, kEndpointHost);
        EXPECT_EQ(message->header.source.id, 0);
        // Frames for the guest carry the network endpoint as their target, not the guest endpoint.
        // FrameRelay::toGuest filters on the same field.
        EXPECT_EQ(message->header.target.type, kEndpointNetwork);
        EXPECT_EQ(message->header.target.id, 0);
        EXPECT_EQ(message->header.reserved, 0u);
        uint32_t code = 0;
        uint32_t length = 0;
        memcpy(&code, message->body.data(), sizeof(code));
        memcpy(&length, message->body.data() + sizeof(code), sizeof(length));
        EXPECT_EQ(code, kNetworkPacket);
        // The body must end exactly where the frame ends, with no stray bytes behind it.
        EXPECT_EQ(message->body.size(), kNetworkPacketOverhead + length);
        return message->body.substr(kNetworkPacketOverhead);
    }

    Sandbox sandbox_;
    BusRig bus_;
};

TEST_F(NetworkHelper, ForwardsEveryRuleAndPublishesItsHostPort) {
    REQUIRE_ISOLATION();
    // Ports 80 and 53 are taken, as they are for a helper that may not bind ports below 1024.
    NetworkRig::PortHolder web(SOCK_STREAM, 80);
    NetworkRig::PortHolder names(SOCK_DGRAM, 53);
    // One rule is written as 'TCP' to show that the protocol's case does not matter: its redirect
    // file and its listener are expected under "tcp".
    configure("{'InboundRules': ['tcp:9999', 'TCP:5555', 'tcp:80', 'udp:53', 'udp:7777']}");
    ASSERT_TRUE(start()) << log();

    const struct {
        const char* protocol;
        int guestPort;
        const char* content;
    } expected[] = {{"tcp", 9999, "9999\n"},
                    {"tcp", 5555, "5555\n"},
                    {"tcp", 80, "10001\n"},
                    {"udp", 53, "10002\n"},
                    {"udp", 7777, "7777\n"}};
    for (const auto& file : expected) {
        const std::string path = Qor::NetworkRedirectFile(file.protocol, file.guestPort);
        EXPECT_EQ(ReadFile(path), file.content) << path;
        // lstat does not follow links, so a symbolic link at this path would fail the regular file
        // check even if it led to a good file.
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // Comparing whole sets also catches a listener that no rule asked for.
    EXPECT_EQ(HelperListeners(),
              (std::set<std::string> {"tcp 127.0.0.1:9999", "tcp 127.0.0.1:5555", "tcp 127.0.0.1:10001",
                                      "udp 127.0.0.1:10002", "udp 127.0.0.1:7777"}));
    const std::string content = log();
    // Exactly two tries for two taken ports shows that the search goes on where it left off,
    // across protocols: tcp/80 gets 10001, and udp/53 starts at 10002 although UDP port 10001 is
    // free.
    EXPECT_EQ(logLines("Trying host port "), 2u) << content;
    EXPECT_LT(content.find("Trying host port 10001"), content.find("Trying host port 10002"));
    EXPECT_EQ(logLines("Adding redirect for guest port tcp/5555"), 1u);
    EXPECT_EQ(logLines("Using host port udp/10002 for guest udp/53"), 1u);
    EXPECT_EQ(ExitCode(bus_.stopHelper()), 0);
}

TEST_F(NetworkHelper, ListenersAcceptRemoteHostsByPolicyOrWildcard) {
    REQUIRE_ISOLATION();
    const struct {
        const char* network;
        std::set<std::string> listeners;
    } cases[] = {
        {"{'InboundRules': ['tcp:9999:wildcard', 'udp:7777']}", {"tcp 0.0.0.0:9999", "udp 127.0.0.1:7777"}},
        {"{'AllowRemoteConnections': 0, 'InboundRules': ['tcp:9999:other', 'udp:7777:wildcard']}",
         {"tcp 127.0.0.1:9999", "udp 0.0.0.0:7777"}},
        {"{'AllowRemoteConnections': 1, 'InboundRules': ['tcp:9999', 'udp:7777']}",
         {"tcp 0.0.0.0:9999", "udp 0.0.0.0:7777"}},
        {"{'AllowRemoteConnections': 'yes', 'InboundRules': ['tcp:9999']}", {"tcp 127.0.0.1:9999"}},
    };
    for (const auto& example : cases) {
        configure(example.network);
        ASSERT_TRUE(start()) << example.network << log();
        EXPECT_EQ(HelperListeners(), example.listeners) << example.network;
        // The helper must be gone before the next round, because every case asks for port 9999
        // again.
        EXPECT_EQ(ExitCode(bus_.stopHelper()), 0);
    }
}

TEST_F(NetworkHelper, RulesThatCannotBeServedAreFatal) {
    REQUIRE_ISOLATION();
    // Both an empty rule and ':::' fail for want of a protocol, 'udp' alone for want of a port,
    // and 70000 because it is above 65535. The last case is a valid rule that fails only because
    // of the ports held below.
    const struct {
        const char* network;
        std::string fatal;
    } cases[] = {
        {"{}", "Cannot get redirect rules: Knob not found"},
        {"{'InboundRules': 'tcp:9999'}", "Cannot get redirect rules: Invalid type"},
        {"{'InboundRules': ['udp']}", "Redirect rule with no guest port"},
        {"{'InboundRules': ['']}", "Redirect rule with no protocol"},
        {"{'InboundRules': [':::']}", "Redirect rule with no protocol"},
        {"{'InboundRules': ['tcp:http']}", "Redirect rule with invalid guest port 'http'"},
        {"{'InboundRules': ['udp:70000']}", "Redirect rule with invalid guest port '70000'"},
        {"{'InboundRules': ['tcp:80']}", "Cannot find free host port"},
    };
    // Every fallback port is taken as well as 80.
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    // The 1001 sockets below would not fit beside the other descriptors under a soft limit of
    // 1024. The limit is raised to 4096 or the hard limit, whichever is less, and never lowered:
    // 1024 becomes 4096, 8192 stays.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    // PortHolder cannot be copied, so the vector holds pointers. The ports are freed when it goes
    // out of scope at the end of the test.
    std::vector<std::unique_ptr<NetworkRig::PortHolder>> taken;
    taken.push_back(std::make_unique<NetworkRig::PortHolder>(SOCK_STREAM, 80));
    for (int port = 10001; port <= 11000; ++port) {
        taken.push_back(std::make_unique<NetworkRig::PortHolder>(SOCK_STREAM, port));
    }

    for (const auto& example : cases) {
        // The log grows from case to case, so only what this start added is searched for the fatal
        // line.
        const std::string before = log();
        configure(example.network);
        EXPECT_FALSE(start()) << example.network;
        const std::string added = log().substr(before.size());
        EXPECT_EQ(LinesContaining(added, example.fatal).size(), 1u) << example.network << "\n" << added;
        EXPECT_EQ(LinesContaining(added, "Process terminating due to fatal error").size(), 1u) << added;
    }
    // Together these two pin the end of the search: 11000 is still tried, 11001 is not. Only the
    // 'tcp:80' case gets as far as a fallback port, so counting over the whole log is enough.
    EXPECT_EQ(logLines("Trying host port 11000"), 1u);
    EXPECT_EQ(logLines("Trying host port 11001"), 0u);
}

TEST_F(NetworkHelper, OnlyTheUserCanPlantOrReplaceRedirectFiles) {
    REQUIRE_ISOLATION();
    configure("{'InboundRules': ['tcp:9999']}");
    const std::string path = Qor::NetworkRedirectFile("tcp", 9999);
    const std::string victim = sandbox_.root() + "/victim";
    WriteFile(victim, "precious\n");
    // A link waits where the redirect file belongs. Were the helper to write through it, "9999"
    // would land in the victim; an unchanged victim and the right content at the path show that
    // the link itself was replaced.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(start()) << log();
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(ReadFile(path), "9999\n");
    EXPECT_EQ(ExitCode(bus_.stopHelper()), 0);

    // A private directory that others can enter is no place for a redirect file.
    ASSERT_EQ(chmod(Qor::InstancePrivateDir().c_str(), 0755), 0);
    // The settings are those that worked a moment ago, so the mode of the directory is the only
    // thing that can make this start fail.
    EXPECT_FALSE(start());
    EXPECT_EQ(logLines("Cannot create '" + path + "': Permission denied"), 1u) << log();
}

TEST_F(NetworkHelper, CarriesFramesAndSurvivesMalformedMessages) {
    // With no inbound rules the helper asks for no fixed port, so this test also runs where the
    // process could not be isolated.
    configure("{'InboundRules': []}");
    ASSERT_TRUE(start()) << log();

    // This first exchange is checked field by field, and its reply is then the pattern for the
    // replies after the malformed messages.
    ASSERT_TRUE(bus_.send(kEndpointNetwork, 0, Message(kNetworkPacket, 42, ArpRequest())));
    const std::string reply = receiveFrame();
    ASSERT_GE(reply.size(), 42u);  // padded to the Ethernet minimum
    EXPECT_EQ(reply.substr(0, 6), kGuestMac);
    // The stack's own MAC address is learnt from the Ethernet source and must come back as the ARP
    // sender at offset 22. The other offsets follow the request: opcode at 20, sender IP at 28,
    // target MAC at 32, target IP at 38.
    const std::string stackMac = reply.substr(6, 6);
    EXPECT_EQ(reply.substr(12, 10), Bytes({0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2}));
    EXPECT_EQ(reply.substr(22, 6), stackMac);
    EXPECT_EQ(reply.substr(28, 4), kHostIp);
    EXPECT_EQ(reply.substr(32, 6), kGuestMac);
    EXPECT_EQ(reply.substr(38, 4), kGuestIp);

    const std::string request = Message(kNetworkPacket, 42, ArpRequest());
    // An empty logLine means that no log line is looked for. The length 0xffffffff is there
    // because adding even a small overhead to it in 32 bits wraps round to a tiny number, so a
    // check on such a sum would let the frame through.
    const struct {
        const char* what;
        std::string body;  // of one message
        std::string logLine;
    } malformed[] = {
        {"body too short for the frame length", std::string(4, '\x01'),
         "Dropping network message with a body of 4 bytes"},
        {"frame longer than the message", Message(kNetworkPacket, 1000, ArpRequest()),
         "Dropping frame of 1000 bytes from a message with 42"},
        {"frame length near 4 GiB", Message(kNetworkPacket, 0xffffffffu, ArpRequest()),
         "Dropping frame of 4294967295 bytes from a message with 42"},
        {"runt frame", Message(kNetworkPacket, 1, "x"), ""},
        {"empty frame", Message(kNetworkPacket, 0, ""), ""},
        {"cut ARP request", Message(kNetworkPacket, 30, ArpRequest().substr(0, 30)), ""},
    };
    for (const auto& example : malformed) {
        ASSERT_TRUE(bus_.send(kEndpointNetwork, 0, example.body)) << example.what;
    }
    // A datagram whose last message is cut, and one shorter than a header.
    QOR_MESG_HEADER claim {{kEndpointGuest, 0}, {kEndpointNetwork, 0}, 100, 0};
    ASSERT_TRUE(bus_.sendRaw(kEndpointNetwork, 0,
                             std::string(reinterpret_cast<const char*>(&claim), sizeof(claim)) + "0123456789"));
    ASSERT_TRUE(bus_.sendRaw(kEndpointNetwork, 0, "0123456789"));

    // Two whole messages in one datagram are two frames.
    QOR_MESG_HEADER whole {{kEndpointGuest, 0}, {kEndpointNetwork, 0}, static_cast<uint32_t>(request.size()), 0};
    const std::string one = std::string(reinterpret_cast<const char*>(&whole), sizeof(whole)) + request;
    ASSERT_TRUE(bus_.sendRaw(kEndpointNetwork, 0, one + one));
    // Only the 42 bytes of ARP are compared, as the padding behind them carries no meaning.
    EXPECT_EQ(receiveFrame().substr(0, 42), reply.substr(0, 42));
    EXPECT_EQ(receiveFrame().substr(0, 42), reply.substr(0, 42));

    // The log is read only now because sending does not wait for the helper. The two replies come
    // from a datagram queued behind the malformed ones, so those have been taken off the queue by
    // then.
    for (const auto& example : malformed) {
        if (!example.logLine.empty()) {
            EXPECT_EQ(logLines(example.logLine), 1u) << example.what;
        }
    }
    // One line for the cut message and one for the datagram shorter than a header.
    EXPECT_EQ(logLines("Cannot process message buffer"), 2u);

    // An unknown code from the guest kernel is a fault of the guest, and fatal.
    ASSERT_TRUE(bus_.send(kEndpointNetwork, 0, Message(7, 0, "")));
    EXPECT_EQ(ExitCode(WaitExit(bus_.helper())), 1);
    EXPECT_EQ(logLines("Unknown message from guest 7"), 1u);
}

TEST_F(NetworkHelper, FollowsTheFirstIpv4NameServerDumpsStateAndStops) {
    REQUIRE_ISOLATION();
    const struct {
        const char* resolver;
        const char* server;  // the one in force, as the dump shows it
        bool switched;
    } cases[] = {
        {"# local\nnameserver fe80::1\nnameserver 192.168.1.1\nnameserver 10.9.9.9\n", "192.168.1.1", true},
        {"nameserver\t10.1.1.1\nnameserver fe80::1\n", "0.0.0.0", false},
    };
    for (const auto& example : cases) {
        // The file must be in place before the start, since the first update reads it before the
        // helper is ready.
        NetworkRig::WriteResolverFile(example.resolver);
        configure("{'InboundRules': []}");
        const std::string before = log();
        ASSERT_TRUE(start()) << log();
        // The first update is done before the helper reports ready.
        const std::string started = log().substr(before.size());
        EXPECT_EQ(LinesContaining(started, "Starting DNS update thread").size(), 1u) << started;
        EXPECT_EQ(LinesContaining(started, std::string("Switching to DNS server ") + example.server).size(),
                  example.switched ? 1u : 0u)
            << started;

        kill(bus_.helper().pid, Qor::kSigInfo);
        // The dump is written some time after the signal, hence the wait. The log still holds the
        // earlier run, but each case waits for a different address, so old text cannot satisfy it.
        EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), std::string("Current DNS server is ") + example.server));
        EXPECT_EQ(ExitCode(bus_.stopHelper()), 0);
        const std::string run = log().substr(before.size());
        EXPECT_LT(run.find("Starting network helper process"), run.find("Starting DNS update thread"));
        EXPECT_LT(run.find("Event loop saw shutdown request"), run.find("Network helper process exiting")) << run;
        // Counted again over the whole run: later updates that find the same server must not
        // report another switch.
        EXPECT_EQ(LinesContaining(run, "Switching to DNS server").size(), example.switched ? 1u : 0u);
    }
}

}  // namespace

// A burst of frames is served whole (every frame that waits is taken in one round), and an idle helper sleeps until
// the stack's own timers need it: at most a few wake-ups a second of its event loop.
TEST_F(NetworkHelper, ServesBurstsWholeAndSleepsWhileIdle) {
    configure("{'InboundRules': []}");
    ASSERT_TRUE(start()) << log();
    constexpr int kBurst = 50;
    // All requests are sent before any reply is read, so they can pile up in the helper's queue.
    // Each must still get its own reply below.
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(bus_.send(kEndpointNetwork, 0, Message(kNetworkPacket, 42, ArpRequest())));
    for (int i = 0; i < kBurst; ++i) ASSERT_GE(receiveFrame().size(), 42u) << "reply " << i;

    // Reads how often the helper's main thread gave up the processor to wait, which grows with
    // each sleep of its loop; /proc/<pid>/status counts that thread alone. The leading newline
    // matters: without it the search could also match inside "nonvoluntary_ctxt_switches:". The
    // result is -1 when the line is not there.
    const auto switches = [this] {
        const std::string status = ReadFile("/proc/" + std::to_string(bus_.helper().pid) + "/status");
        const size_t at = status.find("\nvoluntary_ctxt_switches:");
        return at == std::string::npos ? -1L : std::stol(status.substr(status.find(':', at) + 1));
    };
    const long before = switches();
    std::this_thread::sleep_for(3s);
    const long after = switches();
    ASSERT_GE(before, 0);
    // Fifteen in three seconds allows five wake-ups a second. A loop that polled every 10 ms would
    // show about 300.
    EXPECT_LE(after - before, 15) << "wake-ups of the idle event loop in 3 s";
}
