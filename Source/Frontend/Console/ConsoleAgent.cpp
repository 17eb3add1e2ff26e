/*
 * Sends agent requests strictly in turn: get() queues one, next() sends the front one, and
 * whichever callback reports its outcome moves the queue on.
 */
#include "Frontend/Console/ConsoleAgent.h"

#include <cstdlib>
#include <memory>

void ConsoleAgentQueue::get(const char* path, GuestAgentQuery query, GuestAgentLines lines, Completion completion) {
    mPending.push_back({path, std::move(query), lines, std::move(completion)});
    if (!mBusy) next();
}

void ConsoleAgentQueue::drop() { mPending.clear(); }

void ConsoleAgentQueue::next() {
    while (!mPending.empty()) {
        Request request = std::move(mPending.front());
        mPending.pop_front();
        // A failure whose transfer then breaks off reports twice; the call completes once.
        auto done = std::make_shared<bool>(false);
        auto finish = [this, done, completion = request.completion] {
            if (*done) return;
            *done = true;
            // mBusy is still set here, so a get() made inside the completion only queues, behind
            // the requests already waiting.
            if (completion) completion();
            mBusy = false;
            next();
        };
        GuestAgentBlocks blocks {[finish](const QString&) { finish(); }, [finish](int) { finish(); },
                                 [finish](const QString&) { finish(); }};
        mBusy = true;
        if (GuestAgentGet(request.path, request.query, request.lines, std::move(blocks))) return;
        // A request that could not be sent is discarded without its completion, and the loop tries
        // the next one.
        mBusy = false;
    }
}

QString ConsoleTimeZoneOffsetText(int secondsEastOfUtc) {
    const int seconds = std::abs(secondsEastOfUtc);
    // For example, -12600 seconds gives "GMT-03:30:00".
    return QString::asprintf("GMT%c%02d:%02d:%02d", secondsEastOfUtc >= 0 ? '+' : '-', seconds / 3600,
                             seconds / 60 % 60, seconds % 60);
}
