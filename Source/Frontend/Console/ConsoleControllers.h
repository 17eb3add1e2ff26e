#pragma once
// The controllers (game pads, remote devices) the guest is told about. The set of attached controllers is kept in
// every state. On each connection the guest first gets /controller_flush; once that has completed, in whatever way,
// it gets /controller_attach for every controller of the set in ascending id order, so a pad attached while one
// guest ran reaches the next one too. While connected and flushed, attaches and detaches go out at once; guidance
// presses only go out while connected. The sensor device counts the controllers the current guest knows about: each
// is attached to it once per connection and detached from it when the connection ends or the controller goes.
//
// Main thread only; the hooks carry out the sends and the sensor calls.

#include <cstdint>
#include <functional>
#include <map>

#include <QString>

class ConsoleControllers {
public:
    struct Hooks {
        // GET path with id=<id>&type=<type>.
        std::function<void(const char* path, int id, const QString& type)> sendEvent;
        // GET /controller_flush, then completion whatever the outcome (not when it could not be sent).
        std::function<void(std::function<void()> completion)> sendFlush;
        std::function<void(const QString& type)> sensorAttach;
        std::function<void(const QString& type)> sensorDetach;
    };

    explicit ConsoleControllers(Hooks hooks) : mHooks(std::move(hooks)) {}

    void handleAttach(bool attach, int id, const QString& type);
    void handleGuidance(bool pressed, int id, const QString& type);
    // On entering CONNECTED (last of its steps) and on leaving it.
    void enterConnected();
    void leaveConnected();

    bool known(int id) const { return mControllers.count(id) != 0; }

private:
    struct Controller {
        QString type;
        bool sensor = false;  // attached to the sensor device during this connection
    };
    void flushed(uint64_t connection);
    void announce(int id, Controller& controller);

    Hooks mHooks;
    std::map<int, Controller> mControllers;
    bool mConnected = false;
    bool mFlushed = false;
    uint64_t mConnection = 0;
};
