#pragma once
// What the library needs of the platform: the computer's name, sleeping, a millisecond clock, non-blocking sockets
// and IPv4 address texts.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Pelloravin::Host {

// Nothing to prepare on Linux; answers true.
bool Init();

// The computer's user-visible name: PRETTY_HOSTNAME of the machine information file (/etc/machine-info), else the
// host name. UTF-8, unchecked: the beacon makes it safe to send.
std::string GetName();
// The same from another machine information file (tests).
std::string GetName(const char* machineInfoPath);

// Sleeps that many milliseconds of the monotonic clock; a signal does not cut the sleep short.
void Sleep(unsigned milliseconds);

// Milliseconds of the monotonic clock: intervals and expiry must not jump when the wall clock is set.
uint64_t GetTimeStamp();
// Puts a clock of the test's own in place of the monotonic clock; an empty function restores it.
void SetClock(std::function<uint64_t()> clock);

// Adds O_NONBLOCK; false (logged) on failure.
bool SetSocketNonBlocking(int fd);

// The dotted form of an IPv4 address in network order; "0.0.0.0" (logged) when it cannot be converted.
std::string InetAddrToString(in_addr_t address);

// A zeroed IPv4 socket address with port and address, both already in network order.
void SockaddrInInit(sockaddr_in* record, in_port_t port, in_addr_t address);

}  // namespace Pelloravin::Host
