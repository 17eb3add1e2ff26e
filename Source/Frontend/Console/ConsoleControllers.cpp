/*
 * Keeps the map of attached controllers and decides when the guest and the sensor device hear of a
 * change. Attaches made before the flush completes only update the map; flushed() then announces
 * its whole content. Leaving the connection keeps the map but clears its sensor marks, so the next
 * connection announces everything again.
 */
#include "Frontend/Console/ConsoleControllers.h"

#include "Common/Logger.h"
#include "Frontend/Connection/GuestAgent.h"

void ConsoleControllers::announce(int id, Controller& controller) {
    // The mark limits the sensor attach to one per connection, while the event is sent on every
    // announcement.
    if (!controller.sensor) {
        mHooks.sensorAttach(controller.type);
        controller.sensor = true;
    }
    mHooks.sendEvent(kGuestAgentControllerAttach, id, controller.type);
}

void ConsoleControllers::handleAttach(bool attach, int id, const QString& type) {
    const bool now = mConnected && mFlushed;
    LoggerPrint(now ? "Sending controller attach event %d %d %s" : "Queueing controller attach event %d %d %s", id,
                attach ? 1 : 0, type.toUtf8().constData());
    if (attach) {
        Controller& controller = mControllers[id];
        controller.type = type;
        if (now) announce(id, controller);
        return;
    }
    const auto found = mControllers.find(id);
    if (found != mControllers.end()) {
        if (found->second.sensor) mHooks.sensorDetach(found->second.type);
        mControllers.erase(found);
    }
    // Sent even when the id was not in the map.
    if (now) mHooks.sendEvent(kGuestAgentControllerDetach, id, type);
}

void ConsoleControllers::handleGuidance(bool pressed, int id, const QString& type) {
    if (!mConnected) return;
    mHooks.sendEvent(pressed ? kGuestAgentControllerGuidancePressed : kGuestAgentControllerGuidanceReleased, id, type);
}

void ConsoleControllers::enterConnected() {
    mConnected = true;
    mFlushed = false;
    // The completion carries its connection's number, so flushed() can tell a late one from the
    // current one.
    const uint64_t connection = ++mConnection;
    mHooks.sendFlush([this, connection] { flushed(connection); });
}

void ConsoleControllers::flushed(uint64_t connection) {
    // A flush that completes after its connection ended announces nothing: the next connection flushes anew.
    if (!mConnected || connection != mConnection) return;
    mFlushed = true;
    for (auto& [id, controller] : mControllers) announce(id, controller);
}

void ConsoleControllers::leaveConnected() {
    mConnected = false;
    mFlushed = false;
    // Moving the number on here already makes a flush still under way stale.
    ++mConnection;
    for (auto& [id, controller] : mControllers) {
        if (controller.sensor) mHooks.sensorDetach(controller.type);
        controller.sensor = false;
    }
}
