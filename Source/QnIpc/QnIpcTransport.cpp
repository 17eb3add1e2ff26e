#include "QnIpc/QnIpcTransport.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "Core/Shared/MessageClient.h"
#include "Core/Shared/MessageProtocol.h"
#include "QnIpc/QnIpcQueue.h"
#include "QnIpc/QnOs.h"
#include "QnLog/QnLog.h"

namespace {

#define QN_LOG(priority, ...) QnLogPrint(priority, kQnLogTagQnIpc, __VA_ARGS__)

// A whole bus message fits: 24 header bytes and the largest body the service passes on.
constexpr size_t kReceiveBufferSize = 65536;

std::atomic<int> g_handle {-1};
std::atomic<uint32_t> g_send_seq {0};

// The right to receive from the bus socket. The bus reader takes it for each receive; a caller about to wait on an
// idle library takes it to receive for itself (the direct path), which spares the reply two thread hand-offs. Who
// holds it also checks the sequence numbers, so they are checked in the order the messages came.
pthread_mutex_t g_reading = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_recv_seq = 0;           // under g_reading
qn_ipc_node* g_spare = nullptr;    // under g_reading: a node with room for the largest datagram
// Messages queued for the receiver and not yet dispatched by it: while there are any, a direct reader would
// overtake them, so it leaves the receiving to the bus reader.
std::atomic<uint32_t> g_undispatched {0};
// 0, or 1 while a caller receives for itself, 2 when the bus reader waits for that to end and must be woken.
std::atomic<int> g_direct {0};
// While a caller receives for itself, the bus reader stays out of its way: woken with it by every message, it would
// cost both of them, and it would have to be woken at the end of every direct read. It looks again after this
// long, for the caller's next round trip has usually begun by then; only a direct read that is still going on
// makes it ask to be woken, so a caller waiting long for its reply keeps it asleep.
constexpr long kDirectLookAgainNs = 1000000;
// Wakes a direct reader out of its wait on the bus (a socket closing under it).
int g_wake = -1;

void FutexWait(std::atomic<int>* word, int value, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

// Waits until no caller receives for itself.
void StayOutOfTheDirectReadersWay() {
    const timespec lookAgain {0, kDirectLookAgainNs};
    FutexWait(&g_direct, 1, &lookAgain);
    int direct = 1;
    while (g_direct.compare_exchange_strong(direct, 2) || direct == 2) {
        FutexWait(&g_direct, 2, nullptr);
        direct = 1;
    }
}

// Whole messages from the bus reader to the receiver; the event's mutex guards the list.
qn_ipc_link rxq;
qn_event rxq_event;

// A node with room for the largest datagram; it shrinks to what arrived.
constexpr size_t kReceiveNodeSize = offsetof(qn_ipc_node, bus) + kReceiveBufferSize;

enum class Received { Node, Nothing, Dropped, NoMemory, Failed };

// With g_reading held: receives one message if one waits, without waiting, and checks its sizes and sequence
// number.
Received ReceiveChecked(qn_ipc_node** received) {
    if (g_spare == nullptr) g_spare = static_cast<qn_ipc_node*>(malloc(kReceiveNodeSize));
    if (g_spare == nullptr) {
        // Messages wait in the bus socket meanwhile.
        QN_LOG(QN_LOG_ERROR, "fatal error in allocating space for message\n");
        return Received::NoMemory;
    }
    qn_ipc_node* node = g_spare;
    unsigned char* buffer = reinterpret_cast<unsigned char*>(&node->bus);
    size_t size = 0;
    const int count = MessageClientRecvBatch(g_handle.load(), &buffer, kReceiveBufferSize, &size, 1);
    if (count < 0) return Received::Failed;
    if (count == 0) return Received::Nothing;
    const uint32_t length = size >= sizeof(QOR_MESG_HEADER) ? node->bus.length : 0;
    // A datagram larger than the buffer arrives cut, so its size disagrees with its header as well.
    if (size < sizeof(QOR_MESG_HEADER) || size - sizeof(QOR_MESG_HEADER) != length) {
        QN_LOG(QN_LOG_ERROR, "%s: invalid message received: ret %d, Header.Length %d\n", "worker",
               static_cast<int>(size), static_cast<int>(length));
        return Received::Dropped;
    }
    if (length < sizeof(qn_ipc_message)) {
        QN_LOG(QN_LOG_ERROR, "%s: message of %u bytes is shorter than its header\n", "worker", length);
        return Received::Dropped;
    }
    g_spare = nullptr;
    const uint32_t dataBytes = length - sizeof(qn_ipc_message);
    if (void* smaller = realloc(node, qn_ipc_node_size(dataBytes))) node = static_cast<qn_ipc_node*>(smaller);
    node->message.remaining = dataBytes;

    const uint32_t sequence = node->message.sequence;
    if (sequence != 0 && sequence != g_recv_seq + 1) {
        QN_LOG(QN_LOG_ERROR, "*** MESSAGES HAVE BEEN DROPPED ***: prev seq %d, recvd %d\n",
               static_cast<int>(g_recv_seq), static_cast<int>(sequence));
    }
    g_recv_seq = sequence;
    *received = node;
    return Received::Node;
}

// Waits until the bus socket (or the wake descriptor, when given) is readable, for at most timeoutMs (-1: no
// limit). 1 when something is readable, 0 on time-out, -1 with errno set.
int WaitReadable(bool withWake, int timeoutMs) {
    pollfd entries[2] = {{g_handle.load(), POLLIN, 0}, {g_wake, POLLIN, 0}};
    const int ready = poll(entries, withWake ? 2 : 1, timeoutMs);
    if (ready <= 0) return ready;
    if (withWake && (entries[1].revents & POLLIN) != 0) {
        uint64_t ignored;
        if (read(g_wake, &ignored, sizeof(ignored)) < 0) {
        }
    }
    return 1;
}

void* worker(void*) {
    for (;;) {
        if (g_direct.load() != 0) StayOutOfTheDirectReadersWay();
        const int ready = WaitReadable(false, kMessageClientReceiveTimeoutMs);
        if (ready < 0 && errno != EINTR) {
            QN_LOG(QN_LOG_ERROR, "%s: MessageClientRecvSync() failed\n", "worker");
            break;
        }
        if (ready <= 0) continue;
        qn_ipc_node* node = nullptr;
        // Held by a direct reader: it receives the message.
        if (pthread_mutex_trylock(&g_reading) != 0) continue;
        const Received received = ReceiveChecked(&node);
        if (received == Received::Node) {
            g_undispatched.fetch_add(1);
            qn_event_lock(&rxq_event);
            qn_ipc_queue_append(&rxq, node);
            qn_event_unlock(&rxq_event);
        }
        pthread_mutex_unlock(&g_reading);
        if (received == Received::Node) {
            // After the unlock, so that the receiver does not wake into a held lock.
            qn_event_set(&rxq_event);
        } else if (received == Received::NoMemory) {
            qn_msleep(kQnIpcConnectRetryMs);
        } else if (received == Received::Failed) {
            QN_LOG(QN_LOG_ERROR, "%s: MessageClientRecvSync() failed\n", "worker");
            break;
        }
    }
    return nullptr;
}

// A message that does not fit the receiver's buffer of size bytes is reported and dropped.
bool Fits(qn_ipc_node* node, int size) {
    const size_t incoming = sizeof(qn_ipc_message) + node->message.remaining;
    if (incoming <= static_cast<size_t>(size)) return true;
    QN_LOG(QN_LOG_ERROR, "POSSIBLY FATAL!!!! INCOMING MESSAGE TOO BIG !!! bufsize %d incoming size %d\n", size,
           static_cast<int>(incoming));
    free(node);
    return false;
}

}  // namespace

int transport_init() {
    const MESSAGE_CLIENT_ENDPOINT endpoints[] = {{kEndpointIpc, -1}};
    bool logged = false;
    int handle;
    while ((handle = MessageClientConnectToKalWithBufferSize(kQnIpcClientName, endpoints, 1, kQnIpcBusBufferSize)) ==
           -1) {
        if (!logged) {
            QN_LOG(QN_LOG_WARNING, "%s: Cannot connect to KAL: err %d: retrying but logging only once",
                   "transport_init", errno);
            logged = true;
        }
        qn_msleep(kQnIpcConnectRetryMs);
    }
    g_handle = handle;
    QN_LOG(QN_LOG_INFO, "%s: Successfully connected to KAL", "transport_init");
    qn_ipc_queue_init(&rxq);
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake == -1 || qn_event_init(&rxq_event) != 0 || qn_thr_create(worker, nullptr) != 0) {
        QN_LOG(QN_LOG_ERROR, "%s: cannot start the bus reader\n", "transport_init");
        return -1;
    }
    return 0;
}

void transport_fini() {}

qn_ipc_message* transport_message_alloc(uint32_t dataBytes) {
    auto* bytes = static_cast<unsigned char*>(malloc(sizeof(QOR_MESG_HEADER) + sizeof(qn_ipc_message) + dataBytes));
    return bytes == nullptr ? nullptr : reinterpret_cast<qn_ipc_message*>(bytes + sizeof(QOR_MESG_HEADER));
}

void transport_message_free(qn_ipc_message* message) {
    if (message != nullptr) free(reinterpret_cast<unsigned char*>(message) - sizeof(QOR_MESG_HEADER));
}

int transport_send(qn_ipc_message* message, int size) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(message) - sizeof(QOR_MESG_HEADER);
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {kEndpointIpc, 0}, static_cast<uint32_t>(size), 0};
    memcpy(bytes, &header, sizeof(header));
    message->sequence = g_send_seq.fetch_add(1);
    size_t sent = 0;
    if (!MessageClientSendSync(g_handle.load(), bytes, sizeof(header) + size, &sent) || sent < sizeof(header)) {
        QN_LOG(QN_LOG_ERROR, "%s: error sending header size %d, payload size %d\n", "transport_send",
               static_cast<int>(sizeof(header)), size);
        return -1;
    }
    return static_cast<int>(sent - sizeof(header));
}

int transport_recv(qn_ipc_node** message, int size) {
    for (;;) {
        qn_event_lock(&rxq_event);
        while (qn_ipc_queue_empty(&rxq)) qn_event_wait(&rxq_event);
        qn_ipc_node* node = qn_ipc_queue_take(&rxq);
        qn_event_unlock(&rxq_event);
        if (!Fits(node, size)) {
            transport_dispatched();
            continue;
        }
        *message = node;
        return 0;
    }
}

void transport_dispatched() { g_undispatched.fetch_sub(1); }

bool transport_direct_begin() {
    // One direct reader at a time: a second one would wait on the first one's wait. The bus reader holds the right
    // to receive only while it receives, never while it waits, so taking it here is short.
    int busy = 0;
    if (!g_direct.compare_exchange_strong(busy, 1)) return false;
    pthread_mutex_lock(&g_reading);
    if (g_undispatched.load() == 0) return true;
    transport_direct_end();
    return false;
}

void transport_direct_end() {
    pthread_mutex_unlock(&g_reading);
    if (g_direct.exchange(0) == 2) {
        syscall(SYS_futex, reinterpret_cast<int*>(&g_direct), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

qn_ipc_node* transport_direct_recv(int size, bool* failed) {
    *failed = false;
    const int ready = WaitReadable(true, -1);
    if (ready < 0) {
        *failed = errno != EINTR;
        return nullptr;
    }
    qn_ipc_node* node = nullptr;
    switch (ReceiveChecked(&node)) {
        case Received::Node: return Fits(node, size) ? node : nullptr;
        case Received::Nothing:
        case Received::Dropped: return nullptr;
        case Received::NoMemory:
        case Received::Failed: break;
    }
    // The bus reader reports the failure, or waits for memory.
    *failed = true;
    return nullptr;
}

void transport_direct_wake() {
    const uint64_t one = 1;
    if (write(g_wake, &one, sizeof(one)) < 0) {
        // The counter is already far from zero: the reader wakes anyway.
    }
}
