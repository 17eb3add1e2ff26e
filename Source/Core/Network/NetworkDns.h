#pragma once
// The DNS thread: keeps the stack's upstream DNS server equal to the host's, read from /etc/resolv.conf every 30
// seconds.

#include <string>
#include <vector>

// Starts the thread and returns once its first update is done, so that the helper is never ready without it.
void NetworkDnsStart();

void NetworkDnsUpdateThreadEntry();
void NetworkDnsUpdateOnce();
// The "nameserver " entries of the file, in file order; none when it cannot be read.
std::vector<std::string> NetworkDnsGetServers(const char* path);
