// Prints TCP throughput (iperf3) through the network helper, guest to host and host to guest, next to the same
// iperf3 through slirp4netns (Debian's package: the same libslirp, serving a TAP device in a network namespace of its
// own) and over plain loopback, measured in the same run; and the helper's wake-ups while idle. The guest is the
// Linux kernel behind a TAP device, its frames relayed by this program as the service's bus would. Each figure is
// the median of the runs; "helper/slirp4netns" is the helper's rate over slirp4netns's (higher is better, 1 is as
// fast). Needs root; not a test.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Platform/Constants.h"
#include "Tests/Core/Network/NetworkRig.h"
#include "Tests/Support/BenchOptions.h"

using namespace TestSupport;

namespace {

constexpr char kIperf[] = "/usr/bin/iperf3";
constexpr char kSlirp4netns[] = "/usr/bin/slirp4netns";
long Seconds = 3;
// Starts an iperf3 server (argv given) that serves one test and returns once it listens.
Child StartServer(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.captureStderr = false;
    Child server = Spawn(argv, options);
    for (std::string line;
         (line = NetworkRig::ReadLine(server.stdoutFd)).find("Server listening") == std::string::npos;) {
        if (line.empty()) throw std::runtime_error("iperf3 server did not start");
    }
    return server;
}

// Received bits per second of an iperf3 client run with -J.
double ReceivedBitsPerSecond(const std::vector<std::string>& argv) {
    const RunResult client = RunProgram(argv);
    const size_t sum = client.out.find("\"sum_received\"");
    const size_t field = client.out.find("\"bits_per_second\":", sum);
    if (client.status != 0 || sum == std::string::npos || field == std::string::npos) {
        throw std::runtime_error("iperf3 client failed: " + client.out + client.err);
    }
    return std::stod(client.out.substr(field + 18));
}

std::vector<std::string> Client(const std::string& address, int port) {
    return {kIperf, "-c", address, "-p", std::to_string(port), "-t", std::to_string(Seconds), "-J"};
}

std::vector<std::string> Server(const std::string& address, int port) {
    std::vector<std::string> argv = {kIperf, "-s", "-1", "--forceflush", "-p", std::to_string(port)};
    if (!address.empty()) argv.insert(argv.end(), {"-B", address});
    return argv;
}

// Wake-ups after a wait so far: voluntary context switches of the main thread (the event loop), and of every thread.
std::pair<long, long> VoluntarySwitches(pid_t pid) {
    std::pair<long, long> counts {0, 0};
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return counts;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
            const long count = std::stol(line.substr(line.find(':') + 1));
            counts.second += count;
            if (std::to_string(pid) == entry->d_name) counts.first = count;
        }
    }
    closedir(folder);
    return counts;
}

// slirp4netns serving a TAP device "tap0" in a network namespace of its own (10.0.2.100, host at 10.0.2.2), with
// host port hostPort forwarded to the namespace's guestPort.
class SlirpPeer {
public:
    SlirpPeer(const std::string& folder, int hostPort, int guestPort) {
        SpawnOptions quiet;
        quiet.captureStdout = false;
        quiet.captureStderr = false;
        holder_ = Spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "infinity"}, quiet);
        const std::string api = folder + "/slirp4netns.sock";
        unlink(api.c_str());
        // The holder's namespace exists once unshare has replaced itself by sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile("/proc/" + std::to_string(holder_.pid) + "/comm") != "sleep\n") {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("unshare did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Its chatter goes into a pipe that nobody reads (it says little).
        slirp_ = Spawn({kSlirp4netns, "--configure", "--mtu=1500", "--api-socket", api, std::to_string(holder_.pid),
                        "tap0"});
        while (run({"/usr/sbin/ip", "-4", "addr", "show", "tap0"}).out.find("10.0.2.100") == std::string::npos ||
               access(api.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("slirp4netns did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string reply = Call(api, "{\"execute\": \"add_hostfwd\", \"arguments\": {\"proto\": \"tcp\", "
                                            "\"host_addr\": \"127.0.0.1\", \"host_port\": " +
                                                 std::to_string(hostPort) + ", \"guest_port\": " +
                                                 std::to_string(guestPort) + "}}");
        if (reply.find("\"return\"") == std::string::npos) throw std::runtime_error("slirp4netns: " + reply);
    }

    ~SlirpPeer() {
        Dispose(slirp_);
        Dispose(holder_);
    }

    std::vector<std::string> inGuest(const std::vector<std::string>& argv) const {
        std::vector<std::string> line = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_.pid) + "/ns/net"};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

    RunResult run(const std::vector<std::string>& argv) const { return RunProgram(inGuest(argv)); }

private:
    // One request on slirp4netns's API socket; its reply.
    static std::string Call(const std::string& path, const std::string& request) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            shutdown(fd, SHUT_WR);
            reply = ReadBytes(fd, 4096, std::chrono::seconds(30));
        }
        close(fd);
        return reply;
    }

    Child holder_;
    Child slirp_;
};

}  // namespace

int main(int argc, char** argv) {
    long runs = 3;
    long idleSeconds = 10;
    ParseBenchArguments(argc, argv, "NetworkBench",
                        "TCP throughput through the network helper next to slirp4netns and loopback, and the helper's "
                        "idle wake-ups",
                        {{"--seconds", "seconds of every iperf3 run", &Seconds, nullptr, 1},
                         {"--runs", "iperf3 runs of every path; figures are their medians", &runs, nullptr, 1},
                         {"--idle", "seconds over which idle wake-ups are counted", &idleSeconds, nullptr, 1}});
    if (const std::optional<std::string> reason = NetworkRig::IsolateProcess()) {
        printf("skipped: %s\n", reason->c_str());
        return 0;
    }
    if (const std::optional<std::string> reason = NetworkRig::GuestLink::Unavailable()) {
        printf("skipped: %s\n", reason->c_str());
        return 0;
    }
    if (access(kSlirp4netns, X_OK) != 0) {
        printf("skipped: slirp4netns is not installed\n");
        return 0;
    }
    try {
        Sandbox sandbox;
        sandbox.writePreferences("{'Guests': {'Android': {'Network': {'0': {'InboundRules': ['tcp:5201']}}}}}");
        sandbox.writeGuid("guid");
        BusRig bus;
        if (!bus.startHelper(RuntimeProgram(Qor::kNetworkProgram))) {
            throw std::runtime_error("the helper did not start");
        }
        NetworkRig::GuestLink guest;
        NetworkRig::FrameRelay relay(bus, guest.tap());
        if (guest.lease(sandbox.root()).empty()) throw std::runtime_error("the guest got no lease");
        const int forwarded = std::stoi(ReadFile(Qor::NetworkRedirectFile("tcp", 5201)));
        SlirpPeer slirp(sandbox.root(), 5401, 5202);

        std::map<std::string, std::vector<double>> figures;
        for (long run = 0; run < runs; ++run) {
            Child loopback = StartServer(Server("127.0.0.1", 5301));
            figures["loopback"].push_back(ReceivedBitsPerSecond(Client("127.0.0.1", 5301)));
            Dispose(loopback);

            Child host = StartServer(Server("127.0.0.1", 5302));
            figures["out helper"].push_back(ReceivedBitsPerSecond(guest.inGuest(Client("10.0.2.2", 5302))));
            Dispose(host);
            host = StartServer(Server("127.0.0.1", 5302));
            figures["out slirp"].push_back(ReceivedBitsPerSecond(slirp.inGuest(Client("10.0.2.2", 5302))));
            Dispose(host);

            Child inGuest = StartServer(guest.inGuest(Server("", 5201)));
            figures["in helper"].push_back(ReceivedBitsPerSecond(Client("127.0.0.1", forwarded)));
            Dispose(inGuest);
            inGuest = StartServer(slirp.inGuest(Server("", 5202)));
            figures["in slirp"].push_back(ReceivedBitsPerSecond(Client("127.0.0.1", 5401)));
            Dispose(inGuest);
        }

        printf("TCP through the network helper and through slirp4netns (same libslirp), iperf3 %ld s, median of %ld "
               "runs; ratios are rates, higher is better\n",
               Seconds, runs);
        printf("%-16s %16s %16s %20s\n", "direction", "helper Mbit/s", "slirp4netns", "helper/slirp4netns");
        for (const char* direction : {"out", "in"}) {
            const double helper = Median(figures[std::string(direction) + " helper"]);
            const double peer = Median(figures[std::string(direction) + " slirp"]);
            printf("%-16s %16.1f %16.1f %20.2f\n", direction[0] == 'o' ? "guest to host" : "host to guest",
                   helper / 1e6, peer / 1e6, helper / peer);
        }
        printf("%-16s %16.1f\n", "plain loopback", Median(figures["loopback"]) / 1e6);

        // Idle: the guest's link is quiet (its addresses are set, nothing runs there).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto before = VoluntarySwitches(bus.helper().pid);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const auto after = VoluntarySwitches(bus.helper().pid);
        printf("helper idle wake-ups over %ld s: %.1f per second in the event loop, %.1f in all threads\n", idleSeconds,
               static_cast<double>(after.first - before.first) / static_cast<double>(idleSeconds),
               static_cast<double>(after.second - before.second) / static_cast<double>(idleSeconds));
    } catch (const std::exception& error) {
        fprintf(stderr, "NetworkBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
