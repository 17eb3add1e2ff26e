#include "QnIpc/QnIpcTransport.h"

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
uint32_t g_recv_seq = 0;  // the bus reader's alone

// Whole messages from the bus reader to the receiver; the event's mutex guards the list.
qn_ipc_link rxq;
qn_event rxq_event;

// A node with room for the largest datagram; it shrinks to what arrived.
constexpr size_t kReceiveNodeSize = offsetof(qn_ipc_node, bus) + kReceiveBufferSize;

void* worker(void*) {
    qn_ipc_node* node = nullptr;
    for (;;) {
        if (node == nullptr) node = static_cast<qn_ipc_node*>(malloc(kReceiveNodeSize));
        if (node == nullptr) {
            // Messages wait in the bus socket meanwhile.
            QN_LOG(QN_LOG_ERROR, "fatal error in allocating space for message\n");
            qn_msleep(kQnIpcConnectRetryMs);
            continue;
        }
        size_t received = 0;
        if (!MessageClientRecvSync(g_handle.load(), &node->bus, kReceiveBufferSize, &received)) {
            if (errno == ETIMEDOUT || errno == EINTR) continue;
            QN_LOG(QN_LOG_ERROR, "%s: MessageClientRecvSync() failed\n", "worker");
            break;
        }
        const uint32_t length = received >= sizeof(QOR_MESG_HEADER) ? node->bus.length : 0;
        // A datagram larger than the buffer arrives cut, so its size disagrees with its header as well.
        if (received < sizeof(QOR_MESG_HEADER) || received - sizeof(QOR_MESG_HEADER) != length) {
            QN_LOG(QN_LOG_ERROR, "%s: invalid message received: ret %d, Header.Length %d\n", "worker",
                   static_cast<int>(received), static_cast<int>(length));
            continue;
        }
        if (length < sizeof(qn_ipc_message)) {
            QN_LOG(QN_LOG_ERROR, "%s: message of %u bytes is shorter than its header\n", "worker", length);
            continue;
        }
        const uint32_t dataBytes = length - sizeof(qn_ipc_message);
        if (void* smaller = realloc(node, qn_ipc_node_size(dataBytes))) node = static_cast<qn_ipc_node*>(smaller);
        node->message.remaining = dataBytes;

        const uint32_t sequence = node->message.sequence;
        if (sequence != 0 && sequence != g_recv_seq + 1) {
            QN_LOG(QN_LOG_ERROR, "*** MESSAGES HAVE BEEN DROPPED ***: prev seq %d, recvd %d\n",
                   static_cast<int>(g_recv_seq), static_cast<int>(sequence));
        }
        g_recv_seq = sequence;

        qn_event_lock(&rxq_event);
        qn_ipc_queue_append(&rxq, node);
        qn_event_unlock(&rxq_event);
        // After the unlock, so that the receiver does not wake into a held lock.
        qn_event_set(&rxq_event);
        node = nullptr;
    }
    free(node);
    return nullptr;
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
    if (qn_event_init(&rxq_event) != 0 || qn_thr_create(worker, nullptr) != 0) {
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

        const size_t incoming = sizeof(qn_ipc_message) + node->message.remaining;
        if (incoming > static_cast<size_t>(size)) {
            QN_LOG(QN_LOG_ERROR, "POSSIBLY FATAL!!!! INCOMING MESSAGE TOO BIG !!! bufsize %d incoming size %d\n", size,
                   static_cast<int>(incoming));
            free(node);
            continue;
        }
        *message = node;
        return 0;
    }
}
