#pragma once
// The user-mode TCP/IP stack with NAT, DHCP and DNS forwarding (libslirp), seen through the operations the network
// helper uses. Only the helper's event-loop thread calls these, except the DNS address word, which the DNS thread
// replaces while the loop runs.
//
// The guest network: 10.0.2.0/24, the host side at 10.0.2.2, DNS at 10.0.2.3, DHCP from 10.0.2.15 (16 leases of a
// day), MTU 1500.

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <vector>

namespace NetworkStack {

inline constexpr in_addr_t kGuestNetwork = 0x0a000200;  // 10.0.2.0, host byte order
inline constexpr in_addr_t kHostAddress = 0x0a000202;
inline constexpr in_addr_t kDnsAddress = 0x0a000203;
inline constexpr in_addr_t kGuestAddress = 0x0a00020f;
inline constexpr int kLinkMtu = 1500;

// The descriptors one round of the event loop waits on: the stack's sockets first, then whatever the caller adds.
using PollSet = std::vector<pollfd>;

// A frame the stack sends to the guest.
using OutputFunction = void (*)(const uint8_t* frame, int length);

// Creates the stack (fatal when it cannot); output receives every frame for the guest.
void slirp_init(OutputFunction output);
// One frame from the guest.
void slirp_input(const uint8_t* frame, int length);
// Clears the set and adds the stack's sockets; returns how long the loop may wait before the stack's next timer is
// due, in milliseconds (-1: no timer is armed).
int slirp_select_fill(PollSet& set);
// Serves the stack's sockets after the wait (selectError set when the wait failed), then its due timers.
void slirp_select_poll(const PollSet& set, int selectError);
// Opens a host listener that forwards to guestAddress:guestPort (host byte order), on every address when
// anyAddress or the process-wide policy is set, else on 127.0.0.1. 0 on success.
int slirp_redir(int isUdp, int hostPort, in_addr_t guestAddress, int guestPort, int anyAddress);
// Writes the stack's connection and neighbour tables to the log, one line each.
void slirp_debug_dump();

// The stack's clock, in milliseconds.
int64_t NowMs();

// The upstream DNS server as an IPv4 address in network byte order (0: none known yet).
uint32_t cached_dns_addr();
void set_cached_dns_addr(uint32_t address);

// Process-wide: every forward listener accepts remote hosts.
extern int accept_remote_connections;

}  // namespace NetworkStack
