/* The test guest kernel's TCP (GuestNet.h): in-order segments only, go-back-N retransmission, no TIME_WAIT. */
#include "Tests/Guest/GuestNet.h"

/* Runs TCP connections out of a fixed table, driven from three sides: segments arriving in
   TcpInput, calls such as TcpConnect, TcpSend and TcpClose, and deadlines in TcpTimers. These
   update a connection's sequence numbers and buffer, and Output then decides what may go;
   SendSegment builds each segment and passes it to NetSendIp. Acknowledged removes confirmed bytes
   from the send buffer, Deliver passes the peer's bytes to the handler, and Release frees the
   slot. A callback may abort its own connection, so code that goes on after one first looks at the
   state again. */
#define TCP_CONNECTIONS 16
#define TCP_LISTENERS 4
#define TCP_SEND_BUFFER 16384
/* Advertised unchanged in every segment: Deliver hands bytes to the handler at once and stores
   none, so the window never fills. */
#define TCP_WINDOW 16384
#define TCP_MSS 1460
#define TCP_HEADER 20
#define TCP_RTO_FIRST 200 /* ms */
#define TCP_RTO_MAX 3000
#define TCP_RETRIES 12
#define TCP_IDLE_LIMIT 60000 /* ms without a segment from the peer */

#define FIN 0x01
#define SYN 0x02
#define RST 0x04
#define PSH 0x08
#define ACK 0x10

/* The signed difference keeps the order across the 32-bit wrap: for a = 0xFFFFFFF0 and b = 0x10 it
   is -32, so a comes first. It holds while the two are less than 2^31 apart. */
#define SEQ_LT(a, b) ((int32_t)((a) - (b)) < 0)
#define SEQ_LEQ(a, b) ((int32_t)((a) - (b)) <= 0)

/* TCP_FREE must stay 0, so that the static table starts out free. There is no closing state: a
   closing connection stays TCP_OPEN, and finState and peerFin tell how far each direction has got. */
enum { TCP_FREE, TCP_SYN_SENT, TCP_SYN_RECEIVED, TCP_OPEN };

struct TCP_CONNECTION {
    int state;
    uint32_t remoteAddress;
    uint16_t remotePort;
    uint16_t localPort;
    uint32_t sendUnacked; /* the oldest sequence number not acknowledged */
    uint32_t sendNext;    /* the next one to send (goes back to sendUnacked on a time-out) */
    uint32_t sendMax;     /* one past the highest ever sent */
    uint32_t sendWindow;  /* the peer's window */
    uint32_t peerMss;
    int synUnacked;       /* our SYN is not acknowledged yet */
    int finState;         /* 0 open, 1 close asked for, 2 FIN sent, 3 FIN acknowledged */
    int peerFin;
    uint32_t receiveNext;
    uint64_t retransmitAt; /* 0: nothing in flight */
    uint32_t rto;
    /* Time-outs in a row; an acknowledgement of anything new sets it back to 0. */
    int retries;
    uint64_t lastHeard;
    const TCP_HANDLER* handler;
    void* user;
    /* Counts sent and unsent bytes alike, since a byte stays in the buffer until it is
       acknowledged. */
    uint32_t buffered;
    uint8_t buffer[TCP_SEND_BUFFER]; /* data from the first unacknowledged byte on; last, so it need not be cleared */
};

static TCP_CONNECTION Connections[TCP_CONNECTIONS];
/* An entry is free while its handler is NULL; entries are never given back. */
static struct {
    uint16_t port;
    const TCP_HANDLER* handler;
} Listeners[TCP_LISTENERS];
static uint16_t NextLocalPort = 40000;

/* The result of NetSendIp is ignored: a SYN, data or FIN that could not go counts as lost on the
   way, and the retransmission time-out sends it again. */
static void SendSegment(TCP_CONNECTION* c, uint32_t sequence, uint8_t flags, const uint8_t* data, uint32_t length) {
    uint8_t header[TCP_HEADER + 4];
    const uint32_t headerLength = (flags & SYN) ? TCP_HEADER + 4 : TCP_HEADER;
    NetPut16(header, c->localPort);
    NetPut16(header + 2, c->remotePort);
    NetPut32(header + 4, sequence);
    NetPut32(header + 8, (flags & ACK) ? c->receiveNext : 0);
    /* The header length in 32-bit words, in the upper four bits: 20 bytes give 0x50, and the 24
       bytes of a SYN with its option give 0x60. */
    header[12] = (uint8_t)((headerLength / 4) << 4);
    header[13] = flags;
    NetPut16(header + 14, TCP_WINDOW);
    /* The checksum field must be zero while the sum over the header is taken. */
    NetPut16(header + 16, 0);
    NetPut16(header + 18, 0);
    if (flags & SYN) {
        header[20] = 2; /* maximum segment size */
        header[21] = 4;
        NetPut16(header + 22, TCP_MSS);
    }
    /* The pseudo header is only summed, not sent; it ties the segment to its addresses, protocol
       and length. */
    uint8_t pseudo[12];
    NetPut32(pseudo, GUEST_NET_ADDRESS);
    NetPut32(pseudo + 4, c->remoteAddress);
    pseudo[8] = 0;
    pseudo[9] = 6;
    NetPut16(pseudo + 10, (uint16_t)(headerLength + length));
    uint32_t sum = NetChecksumAdd(0, pseudo, sizeof(pseudo));
    sum = NetChecksumAdd(sum, header, headerLength);
    /* The header is even, so the data's bytes keep their positions in the sum. */
    sum = NetChecksumAdd(sum, data, length);
    NetPut16(header + 16, NetChecksumEnd(sum));
    NetSendIp(c->remoteAddress, 6, header, headerLength, data, length);
}

/* Leaves a running timer alone, so that sending more does not put off the deadline of the oldest
   segment. Whoever wants a fresh time-out sets retransmitAt to 0 first. */
static void Arm(TCP_CONNECTION* c) {
    if (c->sendNext != c->sendUnacked && c->retransmitAt == 0) c->retransmitAt = NetNowMs() + c->rto;
}

/* Sends what may go: the SYN while opening, then data within the peer's window and the FIN after it. */
static void Output(TCP_CONNECTION* c) {
    if (c->state == TCP_SYN_SENT || c->state == TCP_SYN_RECEIVED) {
        /* The SYN takes one sequence number, so once it is sent sendNext is ahead and further
           calls send nothing until a time-out or a repeated SYN sets it back. */
        if (c->sendNext == c->sendUnacked) {
            SendSegment(c, c->sendUnacked, c->state == TCP_SYN_SENT ? SYN : SYN | ACK, NULL, 0);
            c->sendNext = c->sendUnacked + 1;
            if (SEQ_LT(c->sendMax, c->sendNext)) c->sendMax = c->sendNext;
        }
        Arm(c);
        return;
    }
    const uint32_t dataStart = c->sendUnacked;
    /* The FIN's sequence number follows the last buffered byte. TcpSend takes nothing after
       TcpClose, so this place cannot move once a close is asked for. */
    const uint32_t finSequence = dataStart + c->buffered;
    for (;;) {
        const uint32_t inFlight = c->sendNext - c->sendUnacked;
        if (SEQ_LT(c->sendNext, finSequence)) {
            const uint32_t offset = c->sendNext - dataStart;
            uint32_t length = c->buffered - offset;
            if (length > c->peerMss) length = c->peerMss;
            /* What the peer's window still allows: with a window of 2000 and 1460 bytes in flight,
               540 remain. A window that shrank below what is in flight counts as 0. */
            const uint32_t window = c->sendWindow > inFlight ? c->sendWindow - inFlight : 0;
            /* A closed window still lets one segment out when nothing is in flight: the retransmission time-out
               then probes it. */
            if (length > window && (window != 0 || inFlight != 0)) length = window;
            if (length == 0) break;
            uint8_t flags = ACK;
            if (offset + length == c->buffered) flags |= PSH;
            /* The FIN rides on the segment that ends the buffer, also when that segment is
               retransmitted (finState 2). With 1000 bytes left it advances sendNext by 1001. */
            const int withFin = c->finState != 0 && c->finState != 3 && offset + length == c->buffered;
            if (withFin) flags |= FIN;
            SendSegment(c, c->sendNext, flags, c->buffer + offset, length);
            c->sendNext += length + (withFin ? 1 : 0);
            if (withFin && c->finState == 1) c->finState = 2;
        } else if (c->finState != 0 && c->finState != 3 && c->sendNext == finSequence) {
            SendSegment(c, c->sendNext, FIN | ACK, NULL, 0);
            c->sendNext += 1;
            if (c->finState == 1) c->finState = 2;
        } else {
            break;
        }
        /* After a time-out sendNext runs behind sendMax; sendMax must not go back, as Acknowledged
           accepts acknowledgements up to it. */
        if (SEQ_LT(c->sendMax, c->sendNext)) c->sendMax = c->sendNext;
    }
    Arm(c);
}

/* The slot is free before closed runs, so TcpSend, TcpClose and TcpAbort on it do nothing from
   there, and a new connection may already take the slot. */
static void Release(TCP_CONNECTION* c, int reset) {
    const TCP_HANDLER* handler = c->handler;
    void* user = c->user;
    c->state = TCP_FREE;
    if (handler->closed != NULL) handler->closed(c, user, reset);
}

/* The slot returned is still TCP_FREE; the caller must set its state before anything else can
   allocate. */
static TCP_CONNECTION* Allocate(uint32_t address, uint16_t remotePort, uint16_t localPort,
                                const TCP_HANDLER* handler) {
    for (int i = 0; i < TCP_CONNECTIONS; ++i) {
        TCP_CONNECTION* c = &Connections[i];
        if (c->state != TCP_FREE) continue;
        memset(c, 0, offsetof(TCP_CONNECTION, buffer));
        c->remoteAddress = address;
        c->remotePort = remotePort;
        c->localPort = localPort;
        c->handler = handler;
        /* Taken from the clock, so that a later connection on the same ports starts at another
           sequence number. */
        const uint32_t initial = (uint32_t)(Host->ClockRead() >> 6);
        c->sendUnacked = c->sendNext = c->sendMax = initial;
        c->synUnacked = 1;
        /* The size TCP assumes when the peer names none; ParseMss gives the real one during the
           handshake. */
        c->peerMss = 536;
        c->rto = TCP_RTO_FIRST;
        c->lastHeard = NetNowMs();
        return c;
    }
    return NULL;
}

void TcpListen(uint16_t port, const TCP_HANDLER* handler) {
    for (int i = 0; i < TCP_LISTENERS; ++i) {
        if (Listeners[i].handler == NULL) {
            Listeners[i].port = port;
            Listeners[i].handler = handler;
            return;
        }
    }
    GUEST_CHECK(!"too many listeners");
}

/* Returns with only the SYN sent; the outcome arrives later through opened or closed. */
TCP_CONNECTION* TcpConnect(uint32_t address, uint16_t port, const TCP_HANDLER* handler, void* user) {
    TCP_CONNECTION* c = Allocate(address, port, NextLocalPort, handler);
    if (c == NULL) return NULL;
    NextLocalPort = NextLocalPort == 60999 ? 40000 : (uint16_t)(NextLocalPort + 1);
    c->state = TCP_SYN_SENT;
    c->user = user;
    Output(c);
    return c;
}

/* Data is also taken while the handshake runs, but goes out only in TCP_OPEN. With 16000 bytes
   buffered, a call with 1000 takes 384 and returns that. */
uint32_t TcpSend(TCP_CONNECTION* c, const void* data, uint32_t length) {
    if (c->state == TCP_FREE || c->finState != 0) return 0;
    const uint32_t room = TCP_SEND_BUFFER - c->buffered;
    if (length > room) length = room;
    memcpy(c->buffer + c->buffered, data, length);
    c->buffered += length;
    if (c->state == TCP_OPEN) Output(c);
    return length;
}

void TcpClose(TCP_CONNECTION* c) {
    if (c->state == TCP_FREE || c->finState != 0) return;
    c->finState = 1;
    if (c->state == TCP_OPEN) Output(c);
}

/* The handler's closed callback runs before this returns. */
void TcpAbort(TCP_CONNECTION* c) {
    if (c->state == TCP_FREE) return;
    SendSegment(c, c->sendNext, RST | ACK, NULL, 0);
    Release(c, 1);
}

/* A reset for a segment that belongs to no connection (RFC 793's rules). */
static void Refuse(uint32_t source, const uint8_t* segment, uint32_t dataLength) {
    const uint8_t flags = segment[13];
    /* A reset is never answered with a reset, or two ends could go on refusing each other for
       ever. */
    if (flags & RST) return;
    /* Only carries the addresses and ports for SendSegment; it never enters the table. */
    TCP_CONNECTION c;
    memset(&c, 0, offsetof(TCP_CONNECTION, buffer));
    c.remoteAddress = source;
    c.remotePort = NetGet16(segment);
    c.localPort = NetGet16(segment + 2);
    if (flags & ACK) {
        SendSegment(&c, NetGet32(segment + 8), RST, NULL, 0);
    } else {
        /* Without an acknowledgement to take the sequence number from, the reset acknowledges all
           the segment occupied: a bare SYN at 1000 gets 1001. */
        c.receiveNext = NetGet32(segment + 4) + dataLength + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
        SendSegment(&c, 0, RST | ACK, NULL, 0);
    }
}

static uint32_t ParseMss(const uint8_t* segment, uint32_t headerLength) {
    for (uint32_t i = TCP_HEADER; i < headerLength;) {
        const uint8_t kind = segment[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        /* A length below 2 would keep the loop from advancing properly, and one past the header
           would read into the data; both end the search. */
        if (i + 1 >= headerLength || segment[i + 1] < 2 || i + segment[i + 1] > headerLength) break;
        if (kind == 2 && segment[i + 1] == 4) {
            const uint32_t mss = NetGet16(segment + i + 2);
            return mss < TCP_MSS ? mss : TCP_MSS;
        }
        i += segment[i + 1];
    }
    return 536;
}

/* The acknowledgement field of an acceptable segment: what it covers leaves the send buffer. */
static void Acknowledged(TCP_CONNECTION* c, uint32_t ack, uint32_t window) {
    /* Old or repeated acknowledgements, and those beyond anything sent, change only the window. */
    if (SEQ_LT(c->sendUnacked, ack) && SEQ_LEQ(ack, c->sendMax)) {
        /* SYN and FIN take sequence numbers but no place in the buffer. The SYN is taken off
           first; what then exceeds the buffered bytes is the FIN: with 100 bytes buffered and a
           FIN sent, 101 covered means both arrived. */
        uint32_t covered = ack - c->sendUnacked;
        if (c->synUnacked) {
            c->synUnacked = 0;
            --covered;
        }
        const uint32_t data = covered < c->buffered ? covered : c->buffered;
        memmove(c->buffer, c->buffer + data, c->buffered - data);
        c->buffered -= data;
        if (covered > data && c->finState == 2) c->finState = 3;
        c->sendUnacked = ack;
        /* After a time-out went back, an acknowledgement of the earlier transmission can overtake
           sendNext; those bytes need not go again. */
        if (SEQ_LT(c->sendNext, ack)) c->sendNext = ack;
        c->retries = 0;
        c->rto = TCP_RTO_FIRST;
        c->retransmitAt = 0;
        Arm(c);
    }
    c->sendWindow = window;
}

static void Deliver(TCP_CONNECTION* c, uint32_t sequence, uint8_t flags, const uint8_t* data, uint32_t length) {
    if (length == 0 && !(flags & FIN)) return;
    /* A retransmission may overlap what arrived already: its new part counts. */
    if (SEQ_LT(sequence, c->receiveNext) && SEQ_LT(c->receiveNext, sequence + length)) {
        /* With receiveNext at 1100, a segment of 200 bytes at 1000 loses its first 100 and
           continues as 100 bytes at 1100. */
        const uint32_t seen = c->receiveNext - sequence;
        data += seen;
        length -= seen;
        sequence = c->receiveNext;
    }
    if (sequence != c->receiveNext || c->peerFin) {
        SendSegment(c, c->sendNext, ACK, NULL, 0);
        return;
    }
    c->receiveNext += length;
    if (flags & FIN) {
        c->receiveNext += 1;
        c->peerFin = 1;
    }
    /* Acknowledged before the callbacks run, because they may abort the connection and free the
       slot. */
    SendSegment(c, c->sendNext, ACK, NULL, 0);
    if (length != 0 && c->handler->received != NULL) c->handler->received(c, c->user, data, length);
    if ((flags & FIN) && c->state != TCP_FREE && c->handler->peerClosed != NULL) c->handler->peerClosed(c, c->user);
}

void TcpInput(uint32_t source, const uint8_t* segment, uint32_t length) {
    if (length < TCP_HEADER) return;
    const uint32_t headerLength = (uint32_t)(segment[12] >> 4) * 4;
    if (headerLength < TCP_HEADER || headerLength > length) return;
    uint8_t pseudo[12];
    NetPut32(pseudo, source);
    NetPut32(pseudo + 4, GUEST_NET_ADDRESS);
    pseudo[8] = 0;
    pseudo[9] = 6;
    NetPut16(pseudo + 10, (uint16_t)length);
    /* The sum includes the checksum field itself, so an intact segment gives 0. */
    if (NetChecksumEnd(NetChecksumAdd(NetChecksumAdd(0, pseudo, sizeof(pseudo)), segment, length)) != 0) return;

    const uint16_t remotePort = NetGet16(segment);
    const uint16_t localPort = NetGet16(segment + 2);
    const uint32_t sequence = NetGet32(segment + 4);
    const uint32_t ack = NetGet32(segment + 8);
    const uint8_t flags = segment[13];
    const uint32_t window = NetGet16(segment + 14);
    const uint8_t* data = segment + headerLength;
    const uint32_t dataLength = length - headerLength;

    TCP_CONNECTION* c = NULL;
    for (int i = 0; i < TCP_CONNECTIONS && c == NULL; ++i) {
        TCP_CONNECTION* candidate = &Connections[i];
        if (candidate->state != TCP_FREE && candidate->remoteAddress == source &&
            candidate->remotePort == remotePort && candidate->localPort == localPort) {
            c = candidate;
        }
    }
    if (c == NULL) {
        const TCP_HANDLER* handler = NULL;
        for (int i = 0; i < TCP_LISTENERS; ++i) {
            if (Listeners[i].handler != NULL && Listeners[i].port == localPort) handler = Listeners[i].handler;
        }
        if (handler == NULL || (flags & (SYN | ACK | RST)) != SYN) {
            Refuse(source, segment, dataLength);
            return;
        }
        c = Allocate(source, remotePort, localPort, handler);
        if (c == NULL) {
            Refuse(source, segment, dataLength);
            return;
        }
        c->state = TCP_SYN_RECEIVED;
        /* Only the SYN is counted: data that came with it is not taken, and the peer has to send
           it again. */
        c->receiveNext = sequence + 1;
        c->peerMss = ParseMss(segment, headerLength);
        c->sendWindow = window;
        c->user = handler->accept != NULL ? handler->accept(c) : NULL;
        /* A refused connection also goes through Release, so the handler's closed callback gets a
           NULL user here. */
        if (c->user == NULL) {
            TcpAbort(c);
            return;
        }
        Output(c);
        return;
    }

    c->lastHeard = NetNowMs();
    if (flags & RST) {
        Release(c, 1);
        return;
    }
    if (c->state == TCP_SYN_SENT) {
        if ((flags & (SYN | ACK)) != (SYN | ACK) || ack != c->sendUnacked + 1) return;
        c->receiveNext = sequence + 1;
        c->peerMss = ParseMss(segment, headerLength);
        Acknowledged(c, ack, window);
        c->state = TCP_OPEN;
        SendSegment(c, c->sendNext, ACK, NULL, 0);
        if (c->handler->opened != NULL) c->handler->opened(c, c->user);
        return;
    }
    if (flags & SYN) {
        /* Our SYN-ACK or its acknowledgement went missing: say again where we are. */
        if (c->state == TCP_SYN_RECEIVED) {
            c->sendNext = c->sendUnacked;
            Output(c);
        } else {
            SendSegment(c, c->sendNext, ACK, NULL, 0);
        }
        return;
    }
    if (!(flags & ACK)) return;
    Acknowledged(c, ack, window);
    if (c->state == TCP_SYN_RECEIVED) {
        if (c->synUnacked) return;
        c->state = TCP_OPEN;
        if (c->handler->opened != NULL) c->handler->opened(c, c->user);
        /* The segment that completes the handshake may carry data already, so it goes on to
           Deliver unless opened dropped the connection. */
        if (c->state == TCP_FREE) return;
    }
    Deliver(c, sequence, flags, data, dataLength);
    if (c->state == TCP_FREE) return;
    if (c->finState == 3 && c->peerFin) {
        Release(c, 0);
        return;
    }
    /* The acknowledgement may have opened the window, or a callback queued data. */
    Output(c);
}

int TcpTimers(uint64_t now) {
    int64_t next = -1;
    for (int i = 0; i < TCP_CONNECTIONS; ++i) {
        TCP_CONNECTION* c = &Connections[i];
        if (c->state == TCP_FREE) continue;
        if (now - c->lastHeard >= TCP_IDLE_LIMIT) {
            TcpAbort(c);
            continue;
        }
        if (c->retransmitAt != 0 && now >= c->retransmitAt) {
            if (++c->retries > TCP_RETRIES) {
                TcpAbort(c);
                continue;
            }
            /* The waits run 200, 400, 800, 1600 and then 3000 ms; the thirteenth time-out without
               progress aborts. */
            c->rto = c->rto * 2 > TCP_RTO_MAX ? TCP_RTO_MAX : c->rto * 2;
            /* Everything from the oldest unacknowledged byte counts as unsent again, and the
               cleared deadline lets Arm start one with the longer time-out. */
            c->sendNext = c->sendUnacked;
            c->retransmitAt = 0;
            Output(c);
        }
        int64_t due = (int64_t)(c->lastHeard + TCP_IDLE_LIMIT - now);
        if (c->retransmitAt != 0 && (int64_t)(c->retransmitAt - now) < due) due = (int64_t)(c->retransmitAt - now);
        if (due < 0) due = 0;
        if (next < 0 || due < next) next = due;
    }
    return (int)next;
}
