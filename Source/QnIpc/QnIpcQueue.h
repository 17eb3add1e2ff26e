#pragma once
// The library's message queues: received messages wait in circular doubly linked lists, oldest first, between the
// bus reader and the receiver, on a listening socket for accept, on a connected socket for recv. A node is one heap
// block: the links, the bus header the message came with, its 44-byte header, then the data bytes. The bus reader
// receives straight into a node, and the node travels on from queue to queue: the data is not copied on the way.

#include <cstddef>
#include <cstdint>

#include "Core/Shared/MessageProtocol.h"
#include "QnIpc/QnIpc.h"

struct qn_ipc_link {
    qn_ipc_link* next;
    qn_ipc_link* prev;
};

struct qn_ipc_node {
    qn_ipc_link link;
    QOR_MESG_HEADER bus;
    qn_ipc_message message;
};
static_assert(offsetof(qn_ipc_node, message) == offsetof(qn_ipc_node, bus) + sizeof(QOR_MESG_HEADER));

// Bytes of a node that carries dataBytes of data.
inline constexpr size_t qn_ipc_node_size(uint32_t dataBytes) {
    return offsetof(qn_ipc_node, message) + sizeof(qn_ipc_message) + dataBytes;
}

inline unsigned char* qn_ipc_node_data(qn_ipc_node* node) {
    return reinterpret_cast<unsigned char*>(&node->message) + sizeof(qn_ipc_message);
}

inline qn_ipc_node* qn_ipc_node_of(qn_ipc_message* message) {
    return reinterpret_cast<qn_ipc_node*>(reinterpret_cast<unsigned char*>(message) -
                                          offsetof(qn_ipc_node, message));
}

// The list head links to itself when the queue is empty.
inline void qn_ipc_queue_init(qn_ipc_link* head) { head->next = head->prev = head; }

inline bool qn_ipc_queue_empty(const qn_ipc_link* head) { return head->next == head; }

inline void qn_ipc_queue_append(qn_ipc_link* head, qn_ipc_node* node) {
    node->link.prev = head->prev;
    node->link.next = head;
    head->prev->next = &node->link;
    head->prev = &node->link;
}

inline qn_ipc_node* qn_ipc_queue_front(qn_ipc_link* head) { return reinterpret_cast<qn_ipc_node*>(head->next); }

// Unlinks and answers the oldest node; the queue must not be empty.
inline qn_ipc_node* qn_ipc_queue_take(qn_ipc_link* head) {
    qn_ipc_link* first = head->next;
    head->next = first->next;
    first->next->prev = head;
    return reinterpret_cast<qn_ipc_node*>(first);
}
