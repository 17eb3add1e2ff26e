/* The test guest kernel's Qn IPC peer (GuestQnIpc.h describes what it does). */
#ifndef QOR_TEST_GUEST_QNIPC_PEER_H
#define QOR_TEST_GUEST_QNIPC_PEER_H

#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/Runtime.h"

/* Called by the bus receiver with every message for 'ipcd'; the receiver keeps and releases the message, which
   the peer may change and send back. */
void QnIpcPeerReceive(QOR_MESG* message);

/* Carries out a Qn IPC command on the command thread; 0 when the operation is not one of the peer's. */
int QnIpcPeerCommand(const GUEST_BUS_COMMAND* command);

#endif
