/*
 * Each round, Send collects the current broadcast addresses, opens a fresh socket for each, sends
 * the datagram and closes it, so interfaces that come or go are noticed by the next round. A
 * failure on one address does not stop the others. Advertise and Text share mServices under mLock;
 * the remaining fields stay as the constructor set them and need no lock.
 */
#include "Frontend/Pelloravin/Native/Beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"

namespace Pelloravin {

Beacon::Beacon(int port, int intervalMs, const std::string& hostName, const std::string& deviceType)
    : mPort(port), mInterval(intervalMs), mHostName(SafeField(hostName)), mDeviceType(SafeField(deviceType)) {}

std::string Beacon::SafeField(const std::string& text) {
    std::string safe;
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        safe += byte == '|' || byte < 0x20 || byte == 0x7F ? '_' : c;
    }
    if (safe.size() <= kMaxFieldBytes) return safe;
    size_t cut = kMaxFieldBytes;
    // Back up over continuation bytes so the cut falls before the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    return safe.substr(0, cut);
}

int Beacon::Init() {
    Log("Beacon port %d, interval %d, host name %s", mPort, mInterval, mHostName.c_str());
    return 0;
}

void Beacon::Advertise(const std::string& service, int port) {
    Locked locked(mLock);
    if (port == 0) {
        mServices.erase(service);
    } else {
        mServices[service] = port;
    }
}

void Beacon::Run() {
    Log("Starting beacon thread");
    for (;;) {
        // The sleep starts after the sending, so the period is the interval plus the time a round
        // takes.
        Send();
        Host::Sleep(static_cast<unsigned>(mInterval));
    }
}

std::string Beacon::Text() {
    std::string text = "Beacon-v1|" + mHostName + "|" + mDeviceType + "\n";
    Locked locked(mLock);
    for (const auto& [service, port] : mServices) text += service + "|" + std::to_string(port) + "\n";
    return text;
}

std::set<in_addr_t> Beacon::GetHostAddressSet() {
    // A set, so that an address found on two interfaces gets one beacon. It stays empty when the
    // list cannot be read, and that round sends nothing.
    std::set<in_addr_t> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        Log("Cannot get interface list: %s", strerror(errno));
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0 || (flags & IFF_BROADCAST) == 0) {
            continue;
        }
        // An interface has an entry for each of its addresses, of other families too, and an entry
        // may have no address at all. The family must be checked before the cast below.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        addresses.insert(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return addresses;
}

int Beacon::SetupSocket(in_addr_t address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        Log("Cannot create socket: %s", strerror(errno));
        return -1;
    }
    // The error text is taken before close, which could overwrite errno.
    const auto fail = [fd](const char* format) {
        Log(format, strerror(errno));
        close(fd);
        return -1;
    };
    sockaddr_in local {};
    // Port 0 lets the system choose the source port; the bound address becomes the datagram's
    // source, which tells receivers where the beacon came from.
    Host::SockaddrInInit(&local, 0, address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return fail("Cannot bind socket: %s");
    // Linux refuses to connect a socket to the broadcast address (EACCES) until broadcasting is allowed on it.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) return fail("Cannot set socket option: %s");
    sockaddr_in remote {};
    Host::SockaddrInInit(&remote, htons(static_cast<uint16_t>(mPort)), htonl(INADDR_BROADCAST));
    // Connecting fixes the destination, so SendOne can use plain send without an address.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        return fail("Cannot connect socket: %s");
    }
    return fd;
}

void Beacon::SendOne(int fd, in_addr_t address) {
    const std::string text = Text();
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0) return;
    // An interface without a usable route is passed over silently, as it would otherwise add a log
    // line at every interval.
    if (errno == ENETUNREACH || errno == EHOSTUNREACH) return;
    // Saved first because the address conversion in the Log call may change errno.
    const int error = errno;
    Log("Cannot send beacon for %s: %s", Host::InetAddrToString(address).c_str(), strerror(error));
}

void Beacon::Send() {
    for (const in_addr_t address : GetHostAddressSet()) {
        const int fd = SetupSocket(address);
        if (fd == -1) continue;
        SendOne(fd, address);
        close(fd);
    }
}

}  // namespace Pelloravin
