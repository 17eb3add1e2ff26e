/* The test guest kernel's network: a 'netw' driver and a small Ethernet, ARP, IPv4 and TCP stack at 10.0.2.15 on
   the network helper's link (10.0.2.2 is the host, which reaches the guest through the helper's forwards).

   Everything runs on one kernel thread, the network thread: the bus receiver only queues the frames it gets and
   wakes it, and other threads hand their requests to it (the agent's outbound call). So the stack needs no lock.

   The stack is deliberately small: it answers ARP requests and learns the sender of every frame, takes IPv4
   datagrams addressed to it (no options it must act on, no fragments), and speaks TCP with in-order segments only
   (a segment that does not start at the next expected byte is dropped and acknowledged again), a fixed receive
   window, go-back-N retransmission with a doubling time-out, and no TIME_WAIT.

   Kernel command line: qor.netdrop=N drops every Nth frame the guest receives (retransmission tests). */
#ifndef QOR_TEST_GUEST_NET_H
#define QOR_TEST_GUEST_NET_H

#include "Tests/Guest/Runtime.h"

/* Addresses in host byte order. */
#define GUEST_NET_ADDRESS 0x0A00020Fu /* 10.0.2.15 */
#define GUEST_NET_HOST 0x0A000202u    /* 10.0.2.2 */
#define GUEST_NET_PREFIX 0xFFFFFF00u

#define GUEST_NET_ENDPOINT GUEST_BUS_CODE('n', 'e', 't', 'w')
#define GUEST_NET_PACKET 1 /* the only code of a 'netw' message: u32 code, u32 frame length, the frame */
#define GUEST_NET_FRAME_MAX 1514

/* Starts the network thread, which begins once the bus receiver is installed (GuestBusStart). */
void NetStart(void);
/* Bus receiver: one 'netw' message (the receiver keeps and releases it). */
void NetReceive(const QOR_MESG* message);
/* Wakes the network thread to look at requests other threads left for it. */
void NetWakeup(void);

/* On the network thread only. */
uint64_t NetNowMs(void);
/* Sends one IPv4 datagram; 0 when the next hop's hardware address is unknown yet (an ARP request went out). */
int NetSendIp(uint32_t destination, uint8_t protocol, const void* header, uint32_t headerLength, const void* data,
              uint32_t dataLength);

/* Big-endian fields. */
static inline uint16_t NetGet16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t NetGet32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void NetPut16(uint8_t* p, uint16_t value) {
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}
static inline void NetPut32(uint8_t* p, uint32_t value) {
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}
/* The Internet checksum's running sum of bytes (RFC 1071), folded and complemented by NetChecksumEnd. */
uint32_t NetChecksumAdd(uint32_t sum, const void* data, uint32_t length);
uint16_t NetChecksumEnd(uint32_t sum);

/* TCP (GuestTcp.c). A connection's callbacks run on the network thread. */
typedef struct TCP_CONNECTION TCP_CONNECTION;
typedef struct TCP_HANDLER {
    /* A listener's new connection: the user pointer for it, or NULL to refuse it (reset). */
    void* (*accept)(TCP_CONNECTION* connection);
    /* The connection is open: the handshake is done (both directions). */
    void (*opened)(TCP_CONNECTION* connection, void* user);
    /* In-order bytes from the peer. */
    void (*received)(TCP_CONNECTION* connection, void* user, const uint8_t* data, uint32_t length);
    /* The peer sent FIN: nothing more will arrive. */
    void (*peerClosed)(TCP_CONNECTION* connection, void* user);
    /* The connection is gone (both FINs acknowledged, reset, refused or timed out); the last call for it. */
    void (*closed)(TCP_CONNECTION* connection, void* user, int reset);
} TCP_HANDLER;

void TcpListen(uint16_t port, const TCP_HANDLER* handler);
/* An active open to address:port; NULL when every connection slot is taken. */
TCP_CONNECTION* TcpConnect(uint32_t address, uint16_t port, const TCP_HANDLER* handler, void* user);
/* Queues data to send; the number of bytes taken (fewer when the send buffer is full). */
uint32_t TcpSend(TCP_CONNECTION* connection, const void* data, uint32_t length);
/* Sends FIN once the queued data has gone. */
void TcpClose(TCP_CONNECTION* connection);
/* Sends RST and forgets the connection (closed runs with reset 1). */
void TcpAbort(TCP_CONNECTION* connection);
void TcpInput(uint32_t source, const uint8_t* segment, uint32_t length);
/* Retransmissions and idle connections; the milliseconds until the next deadline, or -1 for none. */
int TcpTimers(uint64_t now);

/* The HTTP agent on TCP 9999 (GuestAgent.c). */
void AgentStart(void);
/* On the network thread: starts the outbound call another thread asked for. */
void AgentPoll(void);
/* From the command thread: waits until the call is done. port 0 calls the announced front-end port. */
void AgentCall(uint16_t port, const char* payload, uint32_t length);
/* From the command thread: the answer to path from now on (status 0: close the connection unanswered). */
void AgentSetAnswer(const char* payload, uint32_t length, uint32_t status);

#endif
