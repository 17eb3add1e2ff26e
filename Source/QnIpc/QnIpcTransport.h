#pragma once
// The bus under the Qn IPC sockets: one bus client, "Frontend-QnIpc", subscribed to every id of 'ipcd'. A bus reader
// thread receives the guest's messages, checks their sizes and sequence numbers and queues them whole;
// transport_recv hands them out oldest first. A waiting caller may take the bus reader's place while the library is
// idle (the direct path below). Used by the socket table (QnIpcInternal.cpp) only.

#include <cstdint>

#include "QnIpc/QnIpc.h"

inline constexpr char kQnIpcClientName[] = "Frontend-QnIpc";
inline constexpr int kQnIpcBusBufferSize = 65536;
inline constexpr unsigned kQnIpcConnectRetryMs = 100;

// Connects to the bus, retrying every 100 ms until the service is reached (the first failure is logged), and starts
// the bus reader. 0, or -1 when the reader cannot start.
int transport_init();
// Nothing to release.
void transport_fini();

// A message with room for dataBytes of data after its header, laid out so that transport_send needs no copy; null
// when memory is short. Free it with transport_message_free.
qn_ipc_message* transport_message_alloc(uint32_t dataBytes);
void transport_message_free(qn_ipc_message* message);

// Sends the message (size: its 44 header bytes and its data) as one bus message to {'ipcd', 0}, stamped with the
// next sequence number; waits without limit for room on the bus. The Qn IPC bytes sent, or -1.
int transport_send(qn_ipc_message* message, int size);

struct qn_ipc_node;

// The receiver's side. Waits for the oldest received message and hands it over (free it with free()); its remaining
// field holds the number of data bytes. A message of more than size bytes (header and data) is logged and dropped,
// and the wait goes on. 0. Once the message is dispatched, transport_dispatched says so.
int transport_recv(qn_ipc_node** message, int size);
void transport_dispatched();

// The direct path: a caller that would wait for a reply receives from the bus itself, and dispatches what comes in
// its own thread, as long as the library is idle. Begin answers whether it may: nobody else receives and the
// receiver has dispatched everything received so far; then the caller holds the right to receive until it ends.
// Meanwhile the bus reader and the receiver wait, so messages are still dispatched in the order they came.
bool transport_direct_begin();
void transport_direct_end();
// Waits for the bus or transport_direct_wake, then receives one checked message as transport_recv would hand it
// over; null when nothing came or the message was dropped. *failed when the caller should stop receiving itself.
qn_ipc_node* transport_direct_recv(int size, bool* failed);
// Makes a direct reader's wait return, so that it looks at its socket again.
void transport_direct_wake();
