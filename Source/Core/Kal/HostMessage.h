#pragma once
// The host message bus: one datagram socket in the rendezvous root ("Qor-Instance-<user>-Socket") through which
// host processes (the device helpers, the front-end) and the guest kernel's drivers talk. Messages from host
// processes go to the guest kernel's receiver; messages the guest sends go to the host process that subscribed to
// their target endpoint. The bus answers three requests itself: subscriptions, the frame-buffer attach, and a private
// channel (one end of a connected datagram socket pair, which then carries that client's datagrams both ways and
// ends with the client's process, or when the client gives it back).
//
// Only the service's own user can use the bus: the socket is created with mode 0600, and every datagram whose
// sender runs as another user is dropped, on the bus socket and on every channel. A malformed datagram is logged and
// dropped; it never stops the service.
//
// These are the host call table's operations on the service's one bus (Core/Kal/Bus/Bus.h: its threads, its parts
// and its failures).

#include <cstdint>

#include "Core/Kal/HostCallTable.h"
#include "Core/Shared/MessageProtocol.h"

// Binds the socket and starts the bootstrap thread, which answers subscriptions and frame-buffer attaches and drops
// messages for the guest until the guest installs its receiver (start-up).
void HostMessageInit();

// Moves the bus loop from the bootstrap thread to a new kernel thread on the guest's stack, which delivers every
// message for the guest to receiver under the interrupt delivery lock.
void HostMessageStartReceiver(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize, int* stateWord);

// Queues a copy of header plus body for the subscriber of the message's target; the caller keeps its buffer.
void HostMessageSend(QOR_MESG* message);

// Frees a message the bus handed to the receiver.
void HostMessageRelease(QOR_MESG* message);
