/*
 * Forwards the message operations to a single Bus; HostMessageInit must run first, since the other
 * operations dereference TheBus.
 */
#include "Core/Kal/HostMessage.h"

#include <cstdlib>

#include "Core/Kal/Bus/Bus.h"
#include "Core/Shared/Logger.h"

namespace {

// The service's bus, for the host call table's plain functions; never destroyed (Bus.h).
Bus* TheBus = nullptr;

void RemoveBusSocket() {
    if (TheBus != nullptr) TheBus->RemoveSocketPath();
}

}  // namespace

void HostMessageInit() {
    // Registered before the bus exists: an exit during Start still removes the socket path, and
    // one during construction finds TheBus null.
    if (atexit(RemoveBusSocket) != 0) LoggerDie("Cannot register atexit routine");
    TheBus = new Bus;
    TheBus->Start();
}

void HostMessageStartReceiver(HOST_MESSAGE_RECEIVER receiver, void* stackBase, uint32_t stackSize, int* stateWord) {
    TheBus->StartReceiver(receiver, stackBase, stackSize, stateWord);
}

void HostMessageSend(QOR_MESG* message) { TheBus->Send(message); }

void HostMessageRelease(QOR_MESG* message) { TheBus->Release(message); }
