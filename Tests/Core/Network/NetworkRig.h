#pragma once
// What the network helper's tests stand on: a process that owns its network and its /etc/resolv.conf, a guest whose
// network stack is the Linux kernel's (a TAP device in a network namespace of its own), and the bus's side of the
// 'netw' frames between that device and the helper.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

namespace NetworkRig {

using namespace std::chrono_literals;

// Moves this process, once, into network and mount namespaces of its own with the loopback link up, so that its
// tests take fixed ports (53, 9999, ...) and name their own DNS server without touching the machine or other tests.
// Must first run while the process has one thread. Nothing when that worked, else why it cannot (not root, no
// namespaces).
std::optional<std::string> IsolateProcess();

// Replaces /etc/resolv.conf as this isolated process and its children see it.
void WriteResolverFile(const std::string& content);

// The guest: the TAP device "qor0", up, in a network namespace of its own. The test holds the device's descriptor,
// so every frame the guest's kernel sends on it comes out here and every frame written here goes in.
class GuestLink {
public:
    // Nothing when a guest can be made here, else why not (no TAP device, no namespaces).
    static std::optional<std::string> Unavailable();

    GuestLink();
    ~GuestLink();
    GuestLink(const GuestLink&) = delete;
    GuestLink& operator=(const GuestLink&) = delete;

    int tap() const { return tap_; }
    // A command line that runs argv (looked up in PATH) inside the guest's namespace.
    std::vector<std::string> inGuest(const std::vector<std::string>& argv) const;
    // Runs argv inside the guest's namespace to its end.
    TestSupport::RunResult run(const std::vector<std::string>& argv) const;
    // The guest's DHCP client leases an address and applies it to the link; returns what the lease says
    // ("ip=... subnet=... router=... dns=... lease=..."), empty when there was none. Needs a scratch folder.
    std::string lease(const std::string& folder) const;

private:
    void release();

    int namespace_ = -1;
    int tap_ = -1;
};

// Stands where the service's bus thread stands for 'netw': frames the guest sends on its link go to the helper as
// messages, messages the helper sends come out on the guest's link.
class FrameRelay {
public:
    FrameRelay(TestSupport::BusRig& bus, int tap);
    ~FrameRelay();
    FrameRelay(const FrameRelay&) = delete;
    FrameRelay& operator=(const FrameRelay&) = delete;

private:
    // Relays from source whenever it has something, until the relay stops.
    void run(int source, void (FrameRelay::*relay)());
    void toHelper();
    void toGuest();

    int bus_;
    int tap_;
    int stop_;
    sockaddr_un helper_ {};
    std::thread thread_;
    std::thread back_;
};

// A socket of the test that holds a loopback port (TCP listening or UDP bound), so the helper must look further.
class PortHolder {
public:
    PortHolder(int type, int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    int fd_;
};

// The first line a child writes (without its line end); empty when it ends or stays silent until timeout.
std::string ReadLine(int fd, std::chrono::milliseconds timeout = TestSupport::kHangLimit);

// Debian's Python, for which python3-scapy is installed, runs the peers.
inline constexpr char kPython[] = "/usr/bin/python3";

// Path of a Python peer of these tests.
std::string PeerScript(const std::string& name);

}  // namespace NetworkRig
