// The socket table and its protocol. Locks: g_lock guards the table's states, ports, client ids, the port table
// and the receiver's dispatch; each socket's data event guards its data queue and its reader count, its accept
// event its accept queue and its acceptor count. A socket's state changes only while g_lock and (for a state that
// a waiter looks at) that event's lock are held, so a waiter sees it under either. Locks are always taken in that
// order: g_lock, then an event's.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QnIpc/QnIpc.h"
#include "QnIpc/QnIpcQueue.h"
#include "QnIpc/QnIpcTransport.h"
#include "QnIpc/QnOs.h"
#include "QnLog/QnLog.h"

namespace {

#define QN_LOG(priority, ...) QnLogPrint(priority, kQnLogTagQnIpc, __VA_ARGS__)

struct qn_ipc_socket_entry {
    int state;
    bool closing;  // qn_ipc_close has begun: its waiters leave, and what the peer sends for it is dropped
    uint64_t client_id;
    uint32_t local_port;
    uint32_t remote_port;
    qn_ipc_link accept_queue;
    qn_event accept_event;
    int acceptors;
    qn_ipc_link data_queue;
    qn_event data_event;
    int readers;
};

qn_ipc_socket_entry g_socket_table[kQnIpcSocketCount];
int g_portmap[kQnIpcPortCount];
uint32_t g_last_connect_port = kQnIpcPortCount - 1;  // index of the port qn_ipc_connect took last

qn_mutex g_lock;
std::atomic<pid_t> g_inited {0};
std::atomic<bool> g_stop_worker {false};
std::atomic<bool> timeout_logged {false};  // qn_ipc_connect's time-out line, once per process

bool ValidSocket(int socket) { return socket >= 0 && socket < kQnIpcSocketCount; }

bool ValidPort(uint32_t port) { return port - kQnIpcFirstPort < kQnIpcPortCount; }

// The failure answer of every call: -1 with errno set.
int Refuse(int error) {
    errno = error;
    return -1;
}

bool Initialised() { return g_inited.load() != 0; }

// This process's id, kept so that sends and receives need no system call for it; a fork updates it in the child.
std::atomic<pid_t> g_pid {0};

void RememberProcess() { g_pid = getpid(); }

// A library started before a fork has no threads in the child: its calls can only wait for ever.
void CheckProcess(const char* function) {
    const pid_t owner = g_inited.load();
    if (owner != 0 && owner != g_pid.load()) {
        QN_LOG(QN_LOG_ERROR, "%s****************FATAL************* g_inited %d, getpid() = %d\n", function,
               static_cast<int>(owner), static_cast<int>(getpid()));
    }
}

// With g_lock held.
void ReleasePort(uint32_t port) {
    if (!ValidPort(port)) {
        QN_LOG(QN_LOG_ERROR, "freeing invalid port %d\n", static_cast<int>(port));
        return;
    }
    int& count = g_portmap[port - kQnIpcFirstPort];
    if (count == 0) {
        QN_LOG(QN_LOG_ERROR, "trying to free port %d which is not in use\n", static_cast<int>(port));
        return;
    }
    --count;
}

void FreeQueue(qn_ipc_link* head) {
    while (!qn_ipc_queue_empty(head)) free(qn_ipc_queue_take(head));
}

// The first free entry, zeroed and in state OPEN, or -1. With g_lock held.
int AllocateSocket() {
    for (int index = 0; index < kQnIpcSocketCount; ++index) {
        qn_ipc_socket_entry& entry = g_socket_table[index];
        if (entry.state != QN_SOCK_FREE) continue;
        memset(static_cast<void*>(&entry), 0, sizeof(entry));
        qn_ipc_queue_init(&entry.accept_queue);
        qn_ipc_queue_init(&entry.data_queue);
        qn_event_init(&entry.accept_event);
        qn_event_init(&entry.data_event);
        entry.state = QN_SOCK_OPEN;
        return index;
    }
    return -1;
}

// Back to FREE once nobody waits on the entry any more. With g_lock held.
void FreeSocket(qn_ipc_socket_entry& entry) {
    FreeQueue(&entry.accept_queue);
    FreeQueue(&entry.data_queue);
    qn_event_fini(&entry.accept_event);
    qn_event_fini(&entry.data_event);
    memset(static_cast<void*>(&entry), 0, sizeof(entry));
    entry.state = QN_SOCK_FREE;
}

// The header of a message of the socket's connection; data bytes follow it when there are any.
void FillHeader(qn_ipc_message* message, uint32_t operation, uint64_t clientId, uint32_t senderPort,
                uint32_t receiverPort, uint32_t length) {
    memset(message, 0, sizeof(*message));
    message->operation = operation;
    message->client_id_low = static_cast<uint32_t>(clientId);
    message->client_id_high = static_cast<uint32_t>(clientId >> 32);
    message->sender_port = senderPort;
    message->receiver_port = receiverPort;
    message->length = length;
}

// A message without data (CONNECT, CLOSE); the transport's result.
int SendControl(uint32_t operation, uint64_t clientId, uint32_t senderPort, uint32_t receiverPort) {
    qn_ipc_message* message = transport_message_alloc(0);
    if (message == nullptr) {
        QN_LOG(QN_LOG_ERROR, "error in allocating message of size %d\n", 0);
        return -1;
    }
    FillHeader(message, operation, clientId, senderPort, receiverPort, 0);
    const int result = transport_send(message, sizeof(qn_ipc_message));
    transport_message_free(message);
    return result;
}

struct PendingClose {
    uint64_t client_id;
    uint32_t local_port;
    uint32_t remote_port;
};

// A connected socket loses its peer (CLOSE or SHUTDOWN): its readers drain the queue and then see the end. With
// g_lock held.
void ClosedByPeer(qn_ipc_socket_entry& entry) {
    qn_event_lock(&entry.data_event);
    entry.state = QN_SOCK_CLOSED;
    qn_event_broadcast(&entry.data_event);
    qn_event_unlock(&entry.data_event);
}

// Takes the listening socket's queued CONNECTs: the sockets made for them are closed towards their peers (the CLOSE
// messages are sent by the caller, outside the lock) and freed. With g_lock held.
void DropUnaccepted(qn_ipc_socket_entry& listener, std::vector<PendingClose>* closes) {
    qn_event_lock(&listener.accept_event);
    while (!qn_ipc_queue_empty(&listener.accept_queue)) {
        qn_ipc_node* node = qn_ipc_queue_take(&listener.accept_queue);
        const uint32_t index = node->message.new_socket;
        free(node);
        if (index >= static_cast<uint32_t>(kQnIpcSocketCount)) continue;
        qn_ipc_socket_entry& entry = g_socket_table[index];
        if (entry.state == QN_SOCK_CONNECTED) {
            closes->push_back({entry.client_id, entry.local_port, entry.remote_port});
            ReleasePort(entry.local_port);
        }
        if (entry.state != QN_SOCK_FREE && !entry.closing) FreeSocket(entry);
    }
    qn_event_unlock(&listener.accept_event);
}

// The socket of a DATA or CLOSE: connected ones first, then one the peer closed already; null when there is none.
// With g_lock held.
qn_ipc_socket_entry* FindConnection(const qn_ipc_message& message, int* index) {
    const uint64_t clientId = qn_ipc_message_client_id(message);
    for (const int state : {QN_SOCK_CONNECTED, QN_SOCK_CLOSED}) {
        for (int i = 0; i < kQnIpcSocketCount; ++i) {
            qn_ipc_socket_entry& entry = g_socket_table[i];
            if (entry.state == state && !entry.closing && entry.local_port == message.receiver_port &&
                entry.remote_port == message.sender_port && entry.client_id == clientId) {
                *index = i;
                return &entry;
            }
        }
    }
    return nullptr;
}

// The socket bound to the port: one that listens first, then one being closed; null when there is none. With
// g_lock held.
qn_ipc_socket_entry* FindListener(uint32_t port, int* index) {
    for (const bool closing : {false, true}) {
        for (int i = 0; i < kQnIpcSocketCount; ++i) {
            qn_ipc_socket_entry& entry = g_socket_table[i];
            if (entry.state == QN_SOCK_LISTENING && entry.closing == closing && entry.local_port == port) {
                *index = i;
                return &entry;
            }
        }
    }
    return nullptr;
}

void NoSocket(const qn_ipc_message& message) {
    QN_LOG(QN_LOG_WARNING, "No socket found for local port %d operation %d\n",
           static_cast<int>(message.receiver_port), static_cast<int>(message.operation));
}

// With g_lock held. Answers whether the node was queued (and is no longer the caller's).
bool ReceiveShutdown(const qn_ipc_message& message) {
    const uint64_t clientId = qn_ipc_message_client_id(message);
    for (int index = 0; index < kQnIpcSocketCount; ++index) {
        qn_ipc_socket_entry& entry = g_socket_table[index];
        if (entry.state != QN_SOCK_CONNECTED || entry.closing || entry.client_id != clientId) continue;
        QN_LOG(QN_LOG_INFO, "shutdown received probably for socket %d\n", index);
        ClosedByPeer(entry);
        if (entry.local_port == 0) {
            QN_LOG(QN_LOG_ERROR,
                   "SHUTDOWN received on a funky socket: state %d socket %d socket lport %d socket rport %d \n",
                   entry.state, index, static_cast<int>(entry.local_port), static_cast<int>(entry.remote_port));
        } else {
            ReleasePort(entry.local_port);
        }
    }
    return false;
}

bool ReceiveConnect(qn_ipc_node* node) {
    qn_ipc_message& message = node->message;
    int listenerIndex = -1;
    qn_ipc_socket_entry* listener = FindListener(message.receiver_port, &listenerIndex);
    if (listener == nullptr) {
        NoSocket(message);
        return false;
    }
    if (listener->closing) {
        QN_LOG(QN_LOG_ERROR, "CONNECT received in invalid state %d socket %d lport %d rport %d\n", listener->state,
               listenerIndex, static_cast<int>(message.receiver_port), static_cast<int>(message.sender_port));
        return false;
    }
    const int index = AllocateSocket();
    if (index < 0) {
        QN_LOG(QN_LOG_ERROR, "error in allocating a new socket after accept\n");
        return false;
    }
    qn_ipc_socket_entry& entry = g_socket_table[index];
    entry.local_port = listener->local_port;
    ++g_portmap[entry.local_port - kQnIpcFirstPort];
    entry.remote_port = message.sender_port;
    entry.client_id = qn_ipc_message_client_id(message);
    entry.state = QN_SOCK_CONNECTED;
    message.new_socket = static_cast<uint32_t>(index);
    qn_event_lock(&listener->accept_event);
    qn_ipc_queue_append(&listener->accept_queue, node);
    qn_event_unlock(&listener->accept_event);
    // Signalled after the unlock (the socket cannot go while g_lock is held), so the woken thread does not run
    // into the lock.
    qn_event_set(&listener->accept_event);
    return true;
}

// The connected socket a DATA or CLOSE ("DATA", "CLOSE") is for, or null after the line that says why not. With
// g_lock held.
qn_ipc_socket_entry* ConnectedSocket(const qn_ipc_message& message, const char* operation, int* index) {
    qn_ipc_socket_entry* entry = FindConnection(message, index);
    if (entry == nullptr) {
        NoSocket(message);
        return nullptr;
    }
    if (entry->state != QN_SOCK_CONNECTED) {
        QN_LOG(QN_LOG_ERROR, "%s received in invalid state %d socket %d lport %d rport %d\n", operation, entry->state,
               *index, static_cast<int>(entry->local_port), static_cast<int>(entry->remote_port));
        return nullptr;
    }
    return entry;
}

bool ReceiveData(qn_ipc_node* node) {
    qn_ipc_message& message = node->message;
    int index = -1;
    qn_ipc_socket_entry* entry = ConnectedSocket(message, "DATA", &index);
    if (entry == nullptr) return false;
    message.length = 0;  // from here on the read offset
    qn_event_lock(&entry->data_event);
    qn_ipc_queue_append(&entry->data_queue, node);
    qn_event_unlock(&entry->data_event);
    qn_event_set(&entry->data_event);
    return true;
}

bool ReceiveClose(const qn_ipc_message& message) {
    int index = -1;
    qn_ipc_socket_entry* entry = ConnectedSocket(message, "CLOSE", &index);
    if (entry == nullptr) return false;
    ClosedByPeer(*entry);
    if (entry->local_port == 0) {
        QN_LOG(QN_LOG_ERROR,
               "CLOSE received on a funky socket: state %d socket %d socket lport %d socket rport %d msg lport %d  "
               "msg rport %d\n",
               entry->state, index, static_cast<int>(entry->local_port), static_cast<int>(entry->remote_port),
               static_cast<int>(message.receiver_port), static_cast<int>(message.sender_port));
    } else {
        ReleasePort(entry->local_port);
    }
    return false;
}

// What a peer sends is checked before it is matched: a known operation, a length that agrees with the data that
// came, data in a DATA (an empty one would read as the end of the stream), ports of the range.
bool Acceptable(const qn_ipc_message& message) {
    const uint32_t operation = message.operation;
    if (operation != QN_OP_CONNECT && operation != QN_OP_DATA && operation != QN_OP_CLOSE &&
        operation != QN_OP_SHUTDOWN) {
        QN_LOG(QN_LOG_ERROR, "invalid message received: operation %d\n", static_cast<int>(operation));
        return false;
    }
    if (message.length != message.remaining) {
        QN_LOG(QN_LOG_ERROR, "message of operation %d with length %u carries %u data bytes: dropped\n",
               static_cast<int>(operation), message.length, message.remaining);
        return false;
    }
    if (operation == QN_OP_DATA && message.remaining == 0) {
        QN_LOG(QN_LOG_WARNING, "empty DATA for local port %d dropped\n", static_cast<int>(message.receiver_port));
        return false;
    }
    if (operation != QN_OP_SHUTDOWN && (!ValidPort(message.sender_port) || !ValidPort(message.receiver_port))) {
        QN_LOG(QN_LOG_ERROR, "message of operation %d for ports out of range: sender port %u receiver port %u\n",
               static_cast<int>(operation), message.sender_port, message.receiver_port);
        return false;
    }
    return true;
}

// Matches a received message to its socket and queues it there, or drops it; on the receiver, or on a caller that
// receives for itself.
void Dispatch(qn_ipc_node* node) {
    if (!Acceptable(node->message)) {
        free(node);
        return;
    }
    bool queued = false;
    qn_mutex_lock(&g_lock);
    switch (node->message.operation) {
        case QN_OP_SHUTDOWN: queued = ReceiveShutdown(node->message); break;
        case QN_OP_CONNECT: queued = ReceiveConnect(node); break;
        case QN_OP_DATA: queued = ReceiveData(node); break;
        case QN_OP_CLOSE: queued = ReceiveClose(node->message); break;
    }
    qn_mutex_unlock(&g_lock);
    if (!queued) free(node);
}

void* receiver_worker(void*) {
    while (!g_stop_worker.load()) {
        qn_ipc_node* node = nullptr;
        int result;
        while ((result = transport_recv(&node, kQnIpcMaxMessage)) == EINTR) {
        }
        if (result != 0) {
            QN_LOG(QN_LOG_ERROR, "error in receiving message\n");
            break;
        }
        Dispatch(node);
        transport_dispatched();
    }
    return nullptr;
}

// Waits on a socket's event until ready() holds or the socket is closing; the caller holds the event's lock and has
// counted itself among the waiters. A time-out (0: none) only repeats the wait.
template <typename Ready>
void WaitOn(qn_event* event, const qn_ipc_socket_entry& entry, uint64_t timeoutMicroseconds, Ready ready) {
    while (!ready() && !entry.closing) {
        if (timeoutMicroseconds == 0) {
            qn_event_wait(event);
        } else {
            qn_event_wait_timed(event, timeoutMicroseconds);
        }
    }
}

// A waiter leaves: the last one out lets a closing thread go on. With the event's lock held.
void LeaveWait(qn_event* event, const qn_ipc_socket_entry& entry, int* waiters) {
    --*waiters;
    if (entry.closing && *waiters == 0) qn_event_broadcast(event);
}

// With the socket's data event locked; it is let go first, so that the right to receive is never waited for under
// it (the receiving side takes that right, then g_lock, then the event). Answers false when the caller should wait
// on the event instead.
template <typename Ready>
bool ReceiveDirect(qn_ipc_socket_entry& entry, Ready ready) {
    qn_event_unlock(&entry.data_event);
    const bool direct = transport_direct_begin();
    bool failed = false;
    // What the receiver dispatched before the caller took over is looked at first.
    while (direct && !failed) {
        qn_event_lock(&entry.data_event);
        const bool done = ready() || entry.closing;
        qn_event_unlock(&entry.data_event);
        if (done) break;
        if (qn_ipc_node* node = transport_direct_recv(kQnIpcMaxMessage, &failed)) Dispatch(node);
    }
    if (direct) transport_direct_end();
    qn_event_lock(&entry.data_event);
    return direct && !failed;
}

int Receive(const char* function, int socket, void* buffer, int length, uint64_t timeoutMicroseconds) {
    CheckProcess(function);
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    if (length < 0 || (buffer == nullptr && length > 0)) return Refuse(EINVAL);
    qn_mutex_lock(&g_lock);
    qn_ipc_socket_entry& entry = g_socket_table[socket];
    if ((entry.state != QN_SOCK_CONNECTED && entry.state != QN_SOCK_CLOSED) || entry.closing) {
        qn_mutex_unlock(&g_lock);
        return Refuse(EBADF);
    }
    qn_event_lock(&entry.data_event);
    ++entry.readers;
    qn_mutex_unlock(&g_lock);

    const auto ready = [&] { return !qn_ipc_queue_empty(&entry.data_queue) || entry.state == QN_SOCK_CLOSED; };
    // A reply to this caller would cross the bus reader and the receiver; while they have nothing to do, the caller
    // receives and dispatches for itself until its socket is ready. Otherwise, or when that fails, it waits.
    bool direct = true;
    while (direct && !ready() && !entry.closing) direct = ReceiveDirect(entry, ready);
    WaitOn(&entry.data_event, entry, timeoutMicroseconds, ready);
    int copied = 0;
    if (!entry.closing && !qn_ipc_queue_empty(&entry.data_queue)) {
        qn_ipc_node* node = qn_ipc_queue_front(&entry.data_queue);
        qn_ipc_message& message = node->message;
        const uint32_t count = message.remaining < static_cast<uint32_t>(length) ? message.remaining
                                                                                   : static_cast<uint32_t>(length);
        memcpy(buffer, qn_ipc_node_data(node) + message.length, count);
        message.length += count;
        message.remaining -= count;
        if (message.remaining == 0) {
            free(qn_ipc_queue_take(&entry.data_queue));
        } else {
            // Another reader of the same socket may go on with the rest.
            qn_event_set(&entry.data_event);
        }
        copied = static_cast<int>(count);
    }
    LeaveWait(&entry.data_event, entry, &entry.readers);
    qn_event_unlock(&entry.data_event);
    return copied;
}

}  // namespace

int qn_ipc_lib_init() {
    static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&once);
    int result = 0;
    if (!Initialised()) {
        qn_mutex_init(&g_lock);
        RememberProcess();
        pthread_atfork(nullptr, nullptr, RememberProcess);
        if (transport_init() != 0 || qn_thr_create(receiver_worker, nullptr) != 0) {
            result = -1;
        } else {
            g_inited = getpid();
        }
    }
    pthread_mutex_unlock(&once);
    return result;
}

void qn_ipc_lib_fini() {
    g_stop_worker = true;
    transport_fini();
}

int qn_ipc_socket() {
    if (!Initialised()) return Refuse(EBADF);
    qn_mutex_lock(&g_lock);
    const int index = AllocateSocket();
    qn_mutex_unlock(&g_lock);
    if (index < 0) {
        QN_LOG(QN_LOG_ERROR, "No available sockets\n");
        QN_LOG(QN_LOG_ERROR, "Failed to allocate socket: No free sockets\n");
        return Refuse(EMFILE);
    }
    return index;
}

int qn_ipc_bind(int socket, int port) {
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    if (!ValidPort(static_cast<uint32_t>(port))) {
        QN_LOG(QN_LOG_ERROR, "error in allocating port\n");
        return Refuse(EINVAL);
    }
    qn_mutex_lock(&g_lock);
    qn_ipc_socket_entry& entry = g_socket_table[socket];
    int result = 0;
    if (entry.state != QN_SOCK_OPEN || entry.closing) {
        QN_LOG(QN_LOG_ERROR, "bind: socket %d in invalid state %d\n", socket, entry.state);
        result = Refuse(EBADF);
    } else if (g_portmap[port - kQnIpcFirstPort] != 0) {
        QN_LOG(QN_LOG_ERROR, "bind: port %d for socket %d already in use\n", port, socket);
        result = Refuse(EADDRINUSE);
    } else {
        g_portmap[port - kQnIpcFirstPort] = 1;
        QN_LOG(QN_LOG_INFO, "Allocating preferred port %d\n", port);
        entry.local_port = static_cast<uint32_t>(port);
        entry.state = QN_SOCK_LISTENING;
    }
    qn_mutex_unlock(&g_lock);
    return result;
}

int qn_ipc_listen(int socket) { return ValidSocket(socket) ? 0 : Refuse(EBADF); }

int qn_ipc_accept(int socket) {
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    qn_mutex_lock(&g_lock);
    qn_ipc_socket_entry& entry = g_socket_table[socket];
    if (entry.state != QN_SOCK_LISTENING || entry.closing) {
        qn_mutex_unlock(&g_lock);
        return Refuse(EBADF);
    }
    qn_event_lock(&entry.accept_event);
    ++entry.acceptors;
    qn_mutex_unlock(&g_lock);

    WaitOn(&entry.accept_event, entry, 0, [&] { return !qn_ipc_queue_empty(&entry.accept_queue); });
    int accepted = -1;
    if (entry.closing) {
        errno = ECONNABORTED;
    } else {
        qn_ipc_node* node = qn_ipc_queue_take(&entry.accept_queue);
        accepted = static_cast<int>(node->message.new_socket);
        free(node);
    }
    LeaveWait(&entry.accept_event, entry, &entry.acceptors);
    qn_event_unlock(&entry.accept_event);
    return accepted;
}

int qn_ipc_connect(int socket, int port) {
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    if (!ValidPort(static_cast<uint32_t>(port))) {
        QN_LOG(QN_LOG_ERROR, "Connect to port %d out of range on socket %d\n", port, socket);
        return Refuse(EINVAL);
    }
    const uint64_t clientId = qn_getclientid();
    qn_mutex_lock(&g_lock);
    qn_ipc_socket_entry& entry = g_socket_table[socket];
    if (entry.state != QN_SOCK_OPEN || entry.closing) {
        QN_LOG(QN_LOG_WARNING, "Connect sent on socket %d in invalid state %d\n", socket, entry.state);
        qn_mutex_unlock(&g_lock);
        return Refuse(EBADF);
    }
    // The search starts after the port taken last: the lowest free port would often be the one a connection
    // just gave back, and the peer's late answer to that connection's CLOSE would then end the new one.
    uint32_t localPort = 0;
    for (uint32_t i = 1; i <= kQnIpcPortCount && localPort == 0; ++i) {
        const uint32_t index = (g_last_connect_port + i) % kQnIpcPortCount;
        if (g_portmap[index] == 0) localPort = kQnIpcFirstPort + index;
    }
    if (localPort == 0) {
        QN_LOG(QN_LOG_ERROR, "No free ports\n");
        qn_mutex_unlock(&g_lock);
        return Refuse(EADDRNOTAVAIL);
    }
    g_portmap[localPort - kQnIpcFirstPort] = 1;
    g_last_connect_port = localPort - kQnIpcFirstPort;
    entry.local_port = localPort;
    entry.remote_port = static_cast<uint32_t>(port);
    entry.client_id = clientId;
    entry.state = QN_SOCK_CONNECTED;
    qn_mutex_unlock(&g_lock);

    const int result = SendControl(QN_OP_CONNECT, clientId, localPort, static_cast<uint32_t>(port));
    if (result < 0) {
        const int error = errno;
        if (error != ETIMEDOUT) {
            QN_LOG(QN_LOG_ERROR, "Connect failed err = %d errno = %d\n", result, error);
        } else if (!timeout_logged.exchange(true)) {
            QN_LOG(QN_LOG_ERROR,
                   "Connect failed err = %d errno = %d (ETIMEDOUT). Timeout log will be logged only once per "
                   "process\n",
                   result, error);
        }
        return result;
    }
    return 0;
}

int qn_ipc_send(int socket, const void* data, int size) {
    CheckProcess("qn_ipc_send");
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    if (size < 0 || static_cast<uint32_t>(size) > kQnIpcMaxData || (data == nullptr && size > 0)) {
        QN_LOG(QN_LOG_ERROR, "error in sending message of size %d: at most %u bytes at a time\n", size,
               kQnIpcMaxData);
        return Refuse(EMSGSIZE);
    }
    qn_mutex_lock(&g_lock);
    const qn_ipc_socket_entry& entry = g_socket_table[socket];
    const bool connected = entry.state == QN_SOCK_CONNECTED && !entry.closing;
    const uint64_t clientId = entry.client_id;
    const uint32_t localPort = entry.local_port;
    const uint32_t remotePort = entry.remote_port;
    qn_mutex_unlock(&g_lock);
    if (!connected) return Refuse(EBADF);
    // An empty DATA would read as the end of the stream at the peer.
    if (size == 0) return 0;

    qn_ipc_message* message = transport_message_alloc(static_cast<uint32_t>(size));
    if (message == nullptr) {
        QN_LOG(QN_LOG_ERROR, "error in allocating message of size %d\n", size);
        return Refuse(ENOMEM);
    }
    FillHeader(message, QN_OP_DATA, clientId, localPort, remotePort, static_cast<uint32_t>(size));
    memcpy(reinterpret_cast<unsigned char*>(message) + sizeof(qn_ipc_message), data, static_cast<size_t>(size));
    const int sent = transport_send(message, static_cast<int>(sizeof(qn_ipc_message)) + size);
    transport_message_free(message);
    if (sent < 0) {
        QN_LOG(QN_LOG_ERROR, "error %d in sending message of size %d\n", sent,
               static_cast<int>(sizeof(qn_ipc_message)) + size);
        return sent;
    }
    return size;
}

int qn_ipc_recv(int socket, void* buffer, int length) { return Receive("qn_ipc_recv", socket, buffer, length, 0); }

// A wait that times out is repeated, so a zero time-out waits as long as any other: without a limit, not in a
// loop of empty waits.
int qn_ipc_recv_timed(int socket, void* buffer, int length, uint64_t timeoutMicroseconds) {
    return Receive("qn_ipc_recv_timed", socket, buffer, length, timeoutMicroseconds);
}

int qn_ipc_close(int socket) {
    if (!ValidSocket(socket) || !Initialised()) return Refuse(EBADF);
    std::vector<PendingClose> closes;
    qn_mutex_lock(&g_lock);
    qn_ipc_socket_entry& entry = g_socket_table[socket];
    if (entry.state == QN_SOCK_FREE || entry.closing) {
        qn_mutex_unlock(&g_lock);
        return Refuse(EBADF);
    }
    // Waiters wake and leave; nothing matches the socket any more.
    qn_event_lock(&entry.data_event);
    qn_event_lock(&entry.accept_event);
    entry.closing = true;
    qn_event_broadcast(&entry.data_event);
    qn_event_broadcast(&entry.accept_event);
    // A reader that receives from the bus for itself does not wait on the event.
    if (entry.readers > 0) transport_direct_wake();
    qn_event_unlock(&entry.accept_event);
    qn_event_unlock(&entry.data_event);

    if (entry.state == QN_SOCK_CONNECTED) {
        closes.push_back({entry.client_id, entry.local_port, entry.remote_port});
        ReleasePort(entry.local_port);
    } else if (entry.state == QN_SOCK_LISTENING) {
        ReleasePort(entry.local_port);
        DropUnaccepted(entry, &closes);
    }
    qn_mutex_unlock(&g_lock);

    for (const PendingClose& close : closes) {
        SendControl(QN_OP_CLOSE, close.client_id, close.local_port, close.remote_port);
    }

    qn_event_lock(&entry.data_event);
    while (entry.readers > 0) qn_event_wait(&entry.data_event);
    qn_event_unlock(&entry.data_event);
    qn_event_lock(&entry.accept_event);
    while (entry.acceptors > 0) qn_event_wait(&entry.accept_event);
    qn_event_unlock(&entry.accept_event);

    qn_mutex_lock(&g_lock);
    FreeSocket(entry);
    qn_mutex_unlock(&g_lock);
    return 0;
}

int qn_ipc_flush(int socket) { return ValidSocket(socket) ? 0 : Refuse(EBADF); }

int qn_ipc_setsockopt(int socket, int, int, const void*, size_t) { return ValidSocket(socket) ? 0 : Refuse(EBADF); }
