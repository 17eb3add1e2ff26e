// Prints TCP throughput (iperf3) through the network helper, guest to host and host to guest, next to iperf3 over
// plain loopback in the same run, and the helper's idle wake-ups per second. The guest is the Linux kernel behind
// a TAP device, its frames relayed by this program as the service's bus would. Needs root; not a test.

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "Platform/Constants.h"
#include "Tests/Core/Network/NetworkRig.h"

using namespace TestSupport;

namespace {

constexpr char kIperf[] = "/usr/bin/iperf3";
constexpr int kSeconds = 3;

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
    return {kIperf, "-c", address, "-p", std::to_string(port), "-t", std::to_string(kSeconds), "-J"};
}

std::vector<std::string> Server(const std::string& address, int port) {
    std::vector<std::string> argv = {kIperf, "-s", "-1", "--forceflush", "-p", std::to_string(port)};
    if (!address.empty()) argv.insert(argv.end(), {"-B", address});
    return argv;
}

// Context switches of every thread of the process so far: each one is a wake-up after a wait.
long ContextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    closedir(folder);
    return total;
}

void Print(const char* path, double bitsPerSecond) { printf("%-34s %10.1f Mbit/s\n", path, bitsPerSecond / 1e6); }

}  // namespace

int main() {
    if (const std::optional<std::string> reason = NetworkRig::IsolateProcess()) {
        printf("skipped: %s\n", reason->c_str());
        return 0;
    }
    if (const std::optional<std::string> reason = NetworkRig::GuestLink::Unavailable()) {
        printf("skipped: %s\n", reason->c_str());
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

        Child loopback = StartServer(Server("127.0.0.1", 5301));
        Print("plain loopback", ReceivedBitsPerSecond(Client("127.0.0.1", 5301)));
        Dispose(loopback);

        Child host = StartServer(Server("127.0.0.1", 5302));
        Print("guest to host through the helper", ReceivedBitsPerSecond(guest.inGuest(Client("10.0.2.2", 5302))));
        Dispose(host);

        Child inGuest = StartServer(guest.inGuest(Server("", 5201)));
        Print("host to guest through the helper", ReceivedBitsPerSecond(Client("127.0.0.1", forwarded)));
        Dispose(inGuest);

        const long before = ContextSwitches(bus.helper().pid);
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const long after = ContextSwitches(bus.helper().pid);
        printf("%-34s %10.1f per second\n", "helper idle wake-ups", static_cast<double>(after - before) / kSeconds);
    } catch (const std::exception& error) {
        fprintf(stderr, "NetworkBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
