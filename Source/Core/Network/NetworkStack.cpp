#include "Core/Network/NetworkStack.h"

#include <glib.h>
#include <libslirp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "Core/Shared/Logger.h"

namespace NetworkStack {

int accept_remote_connections = 0;

namespace {

Slirp* Stack = nullptr;
OutputFunction Output = nullptr;

// libslirp 4.7 has no call that sets the upstream DNS server: for every query to 10.0.2.3 it reads /etc/resolv.conf
// itself (again whenever the file changed, at most once a second) and takes the first IPv4 name server, the rule
// the DNS thread follows too. This word is the helper's record of that server, for its log and its state dump.
std::atomic<uint32_t> UpstreamDns {0};

struct StackTimer {
    SlirpTimerId id;
    void* callbackOpaque;
    int64_t expireMs;  // -1: not armed
};
std::vector<std::unique_ptr<StackTimer>> Timers;

int64_t ClockNs(void*) {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

ssize_t SendPacket(const void* frame, size_t length, void*) {
    Output(static_cast<const uint8_t*>(frame), static_cast<int>(length));
    return static_cast<ssize_t>(length);
}

void GuestError(const char* message, void*) { LoggerPrint("Guest network error: %s", message); }

void* TimerNew(SlirpTimerId id, void* callbackOpaque, void*) {
    Timers.push_back(std::make_unique<StackTimer>(StackTimer {id, callbackOpaque, -1}));
    return Timers.back().get();
}

void TimerFree(void* timer, void*) {
    std::erase_if(Timers, [timer](const std::unique_ptr<StackTimer>& entry) { return entry.get() == timer; });
}

void TimerMod(void* timer, int64_t expireMs, void*) { static_cast<StackTimer*>(timer)->expireMs = expireMs; }

// The stack asks for these on Windows only; descriptors are handed over in every round here.
void RegisterPollFd(int, void*) {}
void UnregisterPollFd(int, void*) {}
// The stack has new work for its sockets (data for a host socket, say): it runs right after the input that caused
// it, and the loop fills its poll set afresh for the next wait.
void Notify(void*) {}

const SlirpCb kCallbacks = {
    .send_packet = SendPacket,
    .guest_error = GuestError,
    .clock_get_ns = ClockNs,
    .timer_new = nullptr,
    .timer_free = TimerFree,
    .timer_mod = TimerMod,
    .register_poll_fd = RegisterPollFd,
    .unregister_poll_fd = UnregisterPollFd,
    .notify = Notify,
    .init_completed = nullptr,
    .timer_new_opaque = TimerNew,
};

int AddPoll(int fd, int events, void* opaque) {
    auto* set = static_cast<PollSet*>(opaque);
    short wanted = 0;
    if (events & SLIRP_POLL_IN) wanted |= POLLIN;
    if (events & SLIRP_POLL_OUT) wanted |= POLLOUT;
    if (events & SLIRP_POLL_PRI) wanted |= POLLPRI;
    set->push_back({fd, wanted, 0});
    return static_cast<int>(set->size() - 1);
}

int GetREvents(int index, void* opaque) {
    const auto* set = static_cast<const PollSet*>(opaque);
    if (index < 0 || static_cast<size_t>(index) >= set->size()) return 0;
    const short got = (*set)[static_cast<size_t>(index)].revents;
    int events = 0;
    if (got & POLLIN) events |= SLIRP_POLL_IN;
    if (got & POLLOUT) events |= SLIRP_POLL_OUT;
    if (got & POLLPRI) events |= SLIRP_POLL_PRI;
    if (got & (POLLERR | POLLNVAL)) events |= SLIRP_POLL_ERR;
    if (got & POLLHUP) events |= SLIRP_POLL_HUP;
    return events;
}

void RunDueTimers() {
    const int64_t nowMs = NowMs();
    // A timer's callback may arm, add or free timers: collect the due ones first.
    std::vector<StackTimer> due;
    for (const auto& timer : Timers) {
        if (timer->expireMs >= 0 && timer->expireMs <= nowMs) {
            due.push_back(*timer);
            timer->expireMs = -1;
        }
    }
    for (const StackTimer& timer : due) slirp_handle_timer(Stack, timer.id, timer.callbackOpaque);
}

in_addr Address(in_addr_t hostOrder) { return in_addr {htonl(hostOrder)}; }

void LogLines(char* text) {
    if (text == nullptr) return;
    char* save = nullptr;
    for (char* line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        LoggerPrint("%s", line);
    }
    g_free(text);
}

}  // namespace

void slirp_init(OutputFunction output) {
    Output = output;
    SlirpConfig config {};
    config.version = 4;
    config.in_enabled = true;
    config.vnetwork = Address(kGuestNetwork);
    config.vnetmask = Address(0xffffff00);
    config.vhost = Address(kHostAddress);
    config.vdhcp_start = Address(kGuestAddress);
    config.vnameserver = Address(kDnsAddress);
    config.if_mtu = kLinkMtu;
    config.if_mru = kLinkMtu;
    Stack = slirp_new(&config, &kCallbacks, nullptr);
    if (Stack == nullptr) LoggerDie("Cannot create network stack");
}

void slirp_input(const uint8_t* frame, int length) { ::slirp_input(Stack, frame, length); }

int slirp_select_fill(PollSet& set) {
    set.clear();
    // The stack lowers this to what its TCP timers need; the helper's own timers for the stack count as well.
    uint32_t timeoutMs = UINT32_MAX;
    slirp_pollfds_fill(Stack, &timeoutMs, AddPoll, &set);
    int64_t wait = timeoutMs == UINT32_MAX ? -1 : static_cast<int64_t>(timeoutMs);
    const int64_t nowMs = NowMs();
    for (const auto& timer : Timers) {
        if (timer->expireMs < 0) continue;
        const int64_t left = std::max<int64_t>(0, timer->expireMs - nowMs);
        if (wait < 0 || left < wait) wait = left;
    }
    return static_cast<int>(std::min<int64_t>(wait, INT32_MAX));
}

void slirp_select_poll(const PollSet& set, int selectError) {
    slirp_pollfds_poll(Stack, selectError, GetREvents, const_cast<PollSet*>(&set));
    RunDueTimers();
}

int slirp_redir(int isUdp, int hostPort, in_addr_t guestAddress, int guestPort, int anyAddress) {
    const in_addr_t bindAddress = anyAddress || accept_remote_connections ? INADDR_ANY : INADDR_LOOPBACK;
    return slirp_add_hostfwd(Stack, isUdp, Address(bindAddress), hostPort, Address(guestAddress), guestPort);
}

void slirp_debug_dump() {
    LogLines(slirp_connection_info(Stack));
    LogLines(slirp_neighbor_info(Stack));
}

int64_t NowMs() { return ClockNs(nullptr) / 1000000; }

uint32_t cached_dns_addr() { return UpstreamDns.load(std::memory_order_relaxed); }

void set_cached_dns_addr(uint32_t address) { UpstreamDns.store(address, std::memory_order_relaxed); }

}  // namespace NetworkStack
