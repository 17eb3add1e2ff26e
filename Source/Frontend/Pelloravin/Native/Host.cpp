/*
 * Wraps the system calls behind the computer's name, sleeping, time stamps and IPv4 sockets. The
 * functions keep no state except sClock, a replaceable time source guarded by sClockLock.
 * GetTimeStamp prefers it to the monotonic clock, while Sleep always waits in real time.
 */
#include "Frontend/Pelloravin/Native/Host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Frontend/Pelloravin/Native/Log.h"

namespace Pelloravin::Host {

namespace {

std::mutex sClockLock;
std::function<uint64_t()> sClock;

// A value of the machine information file as a shell assignment writes it: bare, or in single or double quotes
// (backslash escapes inside double quotes).
std::string Unquote(const std::string& value) {
    // Single quotes keep their content as it stands. The size test stops a lone quote from
    // counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string text;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        // Skips the backslash and keeps the character after it: "a\"b" gives a"b. The bound keeps
        // a backslash just before the closing quote from swallowing that quote.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

}  // namespace

bool Init() { return true; }

std::string GetName(const char* machineInfoPath) {
    std::ifstream file(machineInfoPath);
    std::string line;
    std::string pretty;
    // Reads to the end, so the last assignment wins, as in a shell. A file that cannot be opened
    // yields no lines, which leads to the host name below.
    while (std::getline(file, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) pretty = Unquote(line.substr(strlen("PRETTY_HOSTNAME=")));
    }
    if (!pretty.empty()) return pretty;
    // The zeroed spare byte keeps the name terminated even if gethostname fills the rest without a
    // terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
    return name;
}

std::string GetName() { return GetName("/etc/machine-info"); }

void Sleep(unsigned milliseconds) {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t end = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec) +
                         static_cast<uint64_t>(milliseconds) * 1000000ull;
    // Splitting the total keeps the nanoseconds below one billion: 1500 ms from 10.7 s ends at 12
    // s and 200000000 ns.
    const timespec until {static_cast<time_t>(end / 1000000000ull), static_cast<long>(end % 1000000000ull)};
    // An absolute deadline: a sleep interrupted by a signal goes on to the same end.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

uint64_t GetTimeStamp() {
    {
        std::lock_guard<std::mutex> lock(sClockLock);
        // Runs with sClockLock held, so the installed clock must not call GetTimeStamp or SetClock
        // itself.
        if (sClock) return sClock();
    }
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// An empty function brings back the monotonic clock.
void SetClock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(sClockLock);
    sClock = std::move(clock);
}

bool SetSocketNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        Log("Cannot get socket flags: %s", strerror(errno));
        return false;
    }
    // Adds to the flags just read, since F_SETFL replaces the whole set and would clear the
    // others.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        Log("Cannot set socket flags: %s", strerror(errno));
        return false;
    }
    return true;
}

std::string InetAddrToString(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr record {};
    record.s_addr = address;
    if (inet_ntop(AF_INET, &record, text, sizeof(text)) == nullptr) {
        Log("Cannot convert address to string: %s", strerror(errno));
        return "0.0.0.0";
    }
    return text;
}

// Port and address are stored as given, so both must already be in network byte order.
void SockaddrInInit(sockaddr_in* record, in_port_t port, in_addr_t address) {
    memset(record, 0, sizeof(*record));
    record->sin_family = AF_INET;
    record->sin_port = port;
    record->sin_addr.s_addr = address;
}

}  // namespace Pelloravin::Host
