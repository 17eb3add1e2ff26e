/*
 * A background thread rereads the resolver file once per period and stores the first entry that
 * parses as IPv4 in the stack's DNS word. The starter blocks on a semaphore until the first pass
 * ends, even if that pass found no server.
 */
#include "Core/Network/NetworkDns.h"

#include <arpa/inet.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Core/Network/NetworkStack.h"
#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"

namespace {

constexpr char kResolverFile[] = "/etc/resolv.conf";
constexpr char kServerPrefix[] = "nameserver ";
constexpr time_t kUpdatePeriodSeconds = 30;

sem_t FirstUpdateDone;

}  // namespace

void NetworkDnsStart() {
    sem_init(&FirstUpdateDone, 0, 0);
    HelperChildThreadStart(NetworkDnsUpdateThreadEntry);
    while (sem_wait(&FirstUpdateDone) != 0 && errno == EINTR) {
    }
}

void NetworkDnsUpdateThreadEntry() {
    LoggerPrint("Starting DNS update thread");
    bool first = true;
    for (;;) {
        timespec next {};
        clock_gettime(CLOCK_MONOTONIC, &next);
        // The deadline is fixed before the update, so the update's own duration does not lengthen
        // the period.
        next.tv_sec += kUpdatePeriodSeconds;
        NetworkDnsUpdateOnce();
        if (first) sem_post(&FirstUpdateDone);
        first = false;
        // An interrupted sleep resumes towards the same absolute deadline.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

std::vector<std::string> NetworkDnsGetServers(const char* path) {
    std::vector<std::string> servers;
    FILE* file = fopen(path, "re");
    if (file == nullptr) return servers;
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strncmp(line, kServerPrefix, sizeof(kServerPrefix) - 1) != 0) continue;
        const char* server = line + sizeof(kServerPrefix) - 1;
        servers.emplace_back(server, strcspn(server, "\r\n"));
    }
    fclose(file);
    return servers;
}

void NetworkDnsUpdateOnce() {
    for (const std::string& server : NetworkDnsGetServers(kResolverFile)) {
        in_addr address {};
        // IPv6 entries fail to parse and are skipped; if none parses, the previous address stays.
        if (inet_aton(server.c_str(), &address) == 0) continue;
        if (address.s_addr != NetworkStack::cached_dns_addr()) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &address, text, sizeof(text));
            LoggerPrint("Switching to DNS server %s", text);
        }
        NetworkStack::set_cached_dns_addr(address.s_addr);
        return;
    }
}
