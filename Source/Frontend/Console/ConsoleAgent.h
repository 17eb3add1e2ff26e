#pragma once
// The console's calls to the guest's agent (Connection/GuestAgent.h), one at a time: each call starts once the one
// before it has completed (success, failure or error, each of which has a time-out), so the guest sees them in the
// order the console asked for them. Main thread only.

#include <cstddef>
#include <deque>
#include <functional>

#include <QString>

#include "Frontend/Connection/GuestAgent.h"

class ConsoleAgentQueue {
public:
    using Completion = std::function<void()>;

    // Queues GET path?query with the caller's log lines. completion runs once, after its outcome's line; it does not
    // run when the call could not be sent (no forward of the agent's port, no connection).
    void get(const char* path, GuestAgentQuery query, GuestAgentLines lines, Completion completion = {});
    // Forgets the calls not yet started: the guest they were meant for has gone.
    void drop();
    size_t pending() const { return mPending.size(); }

private:
    struct Request {
        const char* path;
        GuestAgentQuery query;
        GuestAgentLines lines;
        Completion completion;
    };
    void next();

    std::deque<Request> mPending;
    bool mBusy = false;
};

// The /settz offset: "GMT+hh:mm:ss" east of or at GMT, "GMT-hh:mm:ss" west of it. The query escapes the "+" as %2B;
// a "-" needs no escape, and HTTP clients send "%2D" as "-" anyway (the same value to the agent).
QString ConsoleTimeZoneOffsetText(int secondsEastOfUtc);
