/* The test guest kernel's 'netw' driver, Ethernet, ARP and IPv4, and the network thread that runs the stack
   (GuestNet.h). */
#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/GuestNet.h"

/* A power of two, so the slot index stays continuous when the 32-bit queue counters wrap to 0. */
#define RX_SLOTS 64
#define ARP_ENTRIES 8
#define ETHERNET_HEADER 14
#define ETHERTYPE_IP 0x0800
#define ETHERTYPE_ARP 0x0806
#define IP_HEADER 20

static const uint8_t OwnMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
static const uint8_t Broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

static GUEST_THREAD NetThread;
/* Set once NetThread exists; until then nobody may use its handle. */
static int NetRunning;

/* Frames from the bus receiver to the network thread: one producer, one consumer. */
static struct {
    uint32_t length;
    uint8_t frame[GUEST_NET_FRAME_MAX];
} Rx[RX_SLOTS];
/* Both counters only grow, and their difference is the number of waiting frames. With 70 queued
   and 66 taken, four wait in slots 2 to 5. Only the bus thread writes RxQueued, only the network
   thread RxTaken. */
static uint32_t RxQueued;
static uint32_t RxTaken;
static uint32_t RxSeen;
static uint32_t DropEvery;

/* The network thread's own state. */
static struct {
    uint32_t address;
    uint8_t mac[6];
} Arp[ARP_ENTRIES];
static uint32_t ArpNext;
static uint16_t IpIdentification;
static unsigned char Outgoing[sizeof(GUEST_BUS_HEADER) + 8 + GUEST_NET_FRAME_MAX];

/* Sums 16-bit words without folding, so calls can be chained over several pieces. Each piece but
   the last must have an even length, because an odd last byte counts as a high byte: 01 02 03
   gives 0x0102 + 0x0300 = 0x0402. */
uint32_t NetChecksumAdd(uint32_t sum, const void* data, uint32_t length) {
    const uint8_t* bytes = data;
    for (uint32_t i = 0; i + 1 < length; i += 2) sum += NetGet16(bytes + i);
    if (length % 2 != 0) sum += (uint32_t)bytes[length - 1] << 8;
    return sum;
}

/* Folds the carries back until none is left, since one fold can produce another: 0xffffffff,
   0x1fffe, 0xffff. Over data that includes its own correct checksum the result is 0. */
uint16_t NetChecksumEnd(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint64_t NetNowMs(void) { return Host->ClockRead() / 1000000u; }

void NetWakeup(void) {
    if (__atomic_load_n(&NetRunning, __ATOMIC_ACQUIRE)) Host->ScheduleWakeup(NetThread.handle, 1);
}

/* Runs on the bus thread. A full queue drops the frame, as a full ring of a network card would. */
void NetReceive(const QOR_MESG* message) {
    GUEST_BUS_HEADER header;
    memcpy(&header, message, sizeof(header));
    const uint8_t* body = (const uint8_t*)message + sizeof(header);
    uint32_t code = 0, length = 0;
    if (header.length >= 8) {
        memcpy(&code, body, 4);
        memcpy(&length, body + 4, 4);
    }
    /* The test for 8 bytes comes first, so the subtraction can't wrap. The lower limit lets
       FrameInput read the Ethernet header without checking again. */
    if (header.length < 8 || code != GUEST_NET_PACKET || length > header.length - 8 || length > GUEST_NET_FRAME_MAX ||
        length < ETHERNET_HEADER) {
        GuestPrint("Dropping network message of %u bytes", header.length);
        return;
    }
    if (!__atomic_load_n(&NetRunning, __ATOMIC_ACQUIRE)) return;
    /* Simulated loss: with DropEvery 3, frames 3, 6, 9 and so on vanish before they reach the
       queue. */
    if (DropEvery != 0 && ++RxSeen % DropEvery == 0) return;
    const uint32_t queued = __atomic_load_n(&RxQueued, __ATOMIC_RELAXED);
    /* The acquire pairs with TakeFrame's release, so a slot is reused only once the network thread
       has finished with it. */
    if (queued - __atomic_load_n(&RxTaken, __ATOMIC_ACQUIRE) == RX_SLOTS) return;
    Rx[queued % RX_SLOTS].length = length;
    memcpy(Rx[queued % RX_SLOTS].frame, body + 8, length);
    /* Published after the slot is filled; the other way round, the network thread could read a
       half-written frame. */
    __atomic_store_n(&RxQueued, queued + 1, __ATOMIC_RELEASE);
    Host->ScheduleWakeup(NetThread.handle, 1);
}

/* Builds the bus header, the two words of the packet message and the Ethernet frame in Outgoing.
   Header and data come separately, so callers need not join them first. */
static void SendFrame(const uint8_t* destination, uint16_t type, const void* header, uint32_t headerLength,
                      const void* data, uint32_t dataLength) {
    const uint32_t length = ETHERNET_HEADER + headerLength + dataLength;
    GUEST_CHECK(length <= GUEST_NET_FRAME_MAX);
    const GUEST_BUS_HEADER bus = {GUEST_BUS_GUEST, 0, GUEST_NET_ENDPOINT, 0, 8 + length, 0};
    const uint32_t words[2] = {GUEST_NET_PACKET, length};
    uint8_t* frame = Outgoing + sizeof(bus) + sizeof(words);
    memcpy(Outgoing, &bus, sizeof(bus));
    memcpy(Outgoing + sizeof(bus), words, sizeof(words));
    memcpy(frame, destination, 6);
    memcpy(frame + 6, OwnMac, 6);
    NetPut16(frame + 12, type);
    memcpy(frame + ETHERNET_HEADER, header, headerLength);
    /* ArpSend passes NULL with length 0, which memcpy must not be given. */
    if (dataLength != 0) memcpy(frame + ETHERNET_HEADER + headerLength, data, dataLength);
    Host->HostMessageSend((QOR_MESG*)Outgoing);
}

/* The result points into the table, so it holds only until ArpLearn changes that entry. */
static const uint8_t* ArpLookup(uint32_t address) {
    for (uint32_t i = 0; i < ARP_ENTRIES; ++i) {
        if (Arp[i].address == address) return Arp[i].mac;
    }
    return NULL;
}

static void ArpLearn(uint32_t address, const uint8_t* mac) {
    /* Only neighbours are kept: a packet from another network carries the MAC of the hop that
       forwarded it, not the sender's. */
    if ((address & GUEST_NET_PREFIX) != (GUEST_NET_ADDRESS & GUEST_NET_PREFIX) || address == GUEST_NET_ADDRESS) {
        return;
    }
    for (uint32_t i = 0; i < ARP_ENTRIES; ++i) {
        if (Arp[i].address == address) {
            memcpy(Arp[i].mac, mac, 6);
            return;
        }
    }
    /* New addresses take the slots in turn, so the ninth replaces the first, however recently that
       one was used. */
    const uint32_t slot = ArpNext++ % ARP_ENTRIES;
    Arp[slot].address = address;
    memcpy(Arp[slot].mac, mac, 6);
}

/* Operation 1 asks and 2 answers. A request is broadcast with zeros for the unknown MAC, so
   targetMac may be NULL there. */
static void ArpSend(uint16_t operation, const uint8_t* targetMac, uint32_t targetAddress) {
    uint8_t arp[28];
    NetPut16(arp, 1);  /* Ethernet */
    NetPut16(arp + 2, ETHERTYPE_IP);
    arp[4] = 6;
    arp[5] = 4;
    NetPut16(arp + 6, operation);
    memcpy(arp + 8, OwnMac, 6);
    NetPut32(arp + 14, GUEST_NET_ADDRESS);
    memcpy(arp + 18, operation == 1 ? (const uint8_t*)"\0\0\0\0\0\0" : targetMac, 6);
    NetPut32(arp + 24, targetAddress);
    SendFrame(operation == 1 ? Broadcast : targetMac, ETHERTYPE_ARP, arp, sizeof(arp), NULL, 0);
}

static void ArpInput(const uint8_t* arp, uint32_t length) {
    if (length < 28 || NetGet16(arp) != 1 || NetGet16(arp + 2) != ETHERTYPE_IP || arp[4] != 6 || arp[5] != 4) return;
    const uint16_t operation = NetGet16(arp + 6);
    const uint32_t sender = NetGet32(arp + 14);
    /* Learnt from requests as well as replies, and before answering, so whoever asks for us can be
       reached without a request of our own. */
    ArpLearn(sender, arp + 8);
    if (operation == 1 && NetGet32(arp + 24) == GUEST_NET_ADDRESS) ArpSend(2, arp + 8, sender);
}

/* Returns 1 if the packet was sent. With the next hop's MAC unknown it sends an ARP request and
   returns 0; the packet is not kept, so the caller has to send it again later. */
int NetSendIp(uint32_t destination, uint8_t protocol, const void* header, uint32_t headerLength, const void* data,
              uint32_t dataLength) {
    /* Destinations outside our own network go by way of GUEST_NET_HOST. */
    const uint32_t hop =
        (destination & GUEST_NET_PREFIX) == (GUEST_NET_ADDRESS & GUEST_NET_PREFIX) ? destination : GUEST_NET_HOST;
    const uint8_t* mac = ArpLookup(hop);
    if (mac == NULL) {
        ArpSend(1, NULL, hop);
        return 0;
    }
    uint8_t ip[IP_HEADER + 64];
    GUEST_CHECK(headerLength <= 64);
    const uint32_t total = IP_HEADER + headerLength + dataLength;
    ip[0] = 0x45;
    ip[1] = 0;
    NetPut16(ip + 2, (uint16_t)total);
    NetPut16(ip + 4, IpIdentification++);
    NetPut16(ip + 6, 0x4000); /* don't fragment */
    ip[8] = 64;
    ip[9] = protocol;
    /* The checksum field has to be zero while the header is summed; the result is stored over it
       below. */
    NetPut16(ip + 10, 0);
    NetPut32(ip + 12, GUEST_NET_ADDRESS);
    NetPut32(ip + 16, destination);
    NetPut16(ip + 10, NetChecksumEnd(NetChecksumAdd(0, ip, IP_HEADER)));
    memcpy(ip + IP_HEADER, header, headerLength);
    SendFrame(mac, ETHERTYPE_IP, ip, IP_HEADER + headerLength, data, dataLength);
    return 1;
}

static void IpInput(const uint8_t* source, const uint8_t* ip, uint32_t length) {
    if (length < IP_HEADER || ip[0] >> 4 != 4) return;
    const uint32_t headerLength = (uint32_t)(ip[0] & 0xf) * 4;
    const uint32_t total = NetGet16(ip + 2);
    /* Has to precede the checksum, which reads headerLength bytes. A total below length is fine:
       short Ethernet frames are padded, and only total counts from here on. */
    if (headerLength < IP_HEADER || total < headerLength || total > length) return;
    if (NetChecksumEnd(NetChecksumAdd(0, ip, headerLength)) != 0) return;
    /* The mask covers the more-fragments bit and the offset but leaves out don't-fragment, so
       0x4000 passes and 0x2000 doesn't. */
    if ((NetGet16(ip + 6) & 0x3fff) != 0) return; /* a fragment: the host side never needs to send them */
    if (NetGet32(ip + 16) != GUEST_NET_ADDRESS) return;
    const uint32_t sender = NetGet32(ip + 12);
    /* Lets the answer go out at once, without an ARP exchange first. */
    ArpLearn(sender, source);
    if (ip[9] == 6) TcpInput(sender, ip + headerLength, total - headerLength);
}

static void FrameInput(const uint8_t* frame, uint32_t length) {
    const uint16_t type = NetGet16(frame + 12);
    if (type == ETHERTYPE_ARP) {
        /* ARP is taken whatever the destination, as requests are broadcast; IP only when addressed
           to our MAC. */
        ArpInput(frame + ETHERNET_HEADER, length - ETHERNET_HEADER);
    } else if (type == ETHERTYPE_IP && memcmp(frame, OwnMac, 6) == 0) {
        IpInput(frame + 6, frame + ETHERNET_HEADER, length - ETHERNET_HEADER);
    }
}

static int TakeFrame(void) {
    const uint32_t taken = RxTaken;
    if (__atomic_load_n(&RxQueued, __ATOMIC_ACQUIRE) == taken) return 0;
    FrameInput(Rx[taken % RX_SLOTS].frame, Rx[taken % RX_SLOTS].length);
    /* The frame is handled in place, so its slot is given back only after FrameInput returns. */
    __atomic_store_n(&RxTaken, taken + 1, __ATOMIC_RELEASE);
    return 1;
}

static void NetLoop(void* argument) {
    (void)argument;
    while (!GuestBusReceiverInstalled()) GuestSleep(1);
    /* Tells the host's side who we are before anyone asks. */
    ArpSend(1, NULL, GUEST_NET_HOST);
    AgentStart();
    GuestPrint("Network up at 10.0.2.15");
    for (;;) {
        /* The state goes to 1 before the queues are looked at, so work queued after the look wakes the sleep. */
        Host->ScheduleSetState(1);
        int worked = 0;
        while (TakeFrame()) worked = 1;
        AgentPoll();
        /* Comes after the frames and the agent, so the wait takes in timers they have just set. */
        const int wait = TcpTimers(NetNowMs());
        if (worked) {
            /* Undoes the sleeping state and looks again; the thread sleeps only after a round that
               found no frame. */
            Host->ScheduleSetState(0);
            continue;
        }
        /* A negative wait means no timer is pending, so only a wakeup ends the sleep; 0 is raised
           to 1. */
        Host->ScheduleTimeout(wait < 0 ? SCHEDULE_TIMEOUT_NONE : (wait == 0 ? 1 : wait));
    }
}

void NetStart(void) {
    char option[16];
    if (GuestOption("qor.netdrop", option, sizeof(option))) {
        /* Reads decimal digits up to the first other character: "12" goes from 1 to 12. Without a
           digit DropEvery stays 0 and nothing is dropped. */
        for (const char* p = option; *p >= '0' && *p <= '9'; ++p) DropEvery = DropEvery * 10 + (uint32_t)(*p - '0');
    }
    GuestThreadCreate(&NetThread, NetLoop, NULL, 1);
    /* Between creation and start: the release makes the handle visible to the bus thread before it
       can see the flag. */
    __atomic_store_n(&NetRunning, 1, __ATOMIC_RELEASE);
    Host->KernelThreadStart(NetThread.handle);
}
