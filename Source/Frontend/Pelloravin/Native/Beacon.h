#pragma once
// The discovery beacon: at each interval one text datagram to 255.255.255.255 and the beacon port from every IPv4
// interface that is up and broadcasts (loopback and point-to-point links excepted), naming the computer, its device
// type and the advertised services:
//   "Beacon-v1|<host name>|<device type>\n" then "<service>|<port>\n" per service in byte-wise name order.
// The host name and the device type are made safe to send once, at construction: "|" and control characters become
// "_" and each is cut to 64 bytes (at a character boundary), so neither can forge or break a line.
//
// Threads: Run on the beacon thread; Advertise from any thread.

#include <netinet/in.h>

#include <map>
#include <set>
#include <string>

#include "Frontend/Pelloravin/Native/Lock.h"

namespace Pelloravin {

class Beacon {
public:
    static constexpr int kDefaultPort = 10505;
    static constexpr int kDefaultIntervalMs = 5000;
    static constexpr size_t kMaxFieldBytes = 64;

    Beacon(int port, int intervalMs, const std::string& hostName, const std::string& deviceType);

    // Logs the settings; answers 0.
    int Init();
    // Sets a service's port; 0 removes the service.
    void Advertise(const std::string& service, int port);
    // The beacon thread's body: a beacon at once, then one per interval. Never returns.
    [[noreturn]] void Run();
    // One beacon from every suitable interface.
    void Send();
    // The IPv4 addresses to send from, each once.
    std::set<in_addr_t> GetHostAddressSet();
    // A socket bound to the address and connected to the broadcast address and the beacon port, or -1 (logged).
    int SetupSocket(in_addr_t address);
    // The datagram's text as it stands now.
    std::string Text();

    const std::string& HostName() const { return mHostName; }
    const std::string& DeviceType() const { return mDeviceType; }

    // text with "|" and control characters replaced by "_", cut to 64 bytes without splitting a UTF-8 character.
    static std::string SafeField(const std::string& text);

private:
    void SendOne(int socket, in_addr_t address);

    int mPort;
    int mInterval;
    std::string mHostName;
    std::string mDeviceType;
    std::map<std::string, int> mServices;
    Lock mLock;
};

}  // namespace Pelloravin
