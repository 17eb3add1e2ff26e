#pragma once
// The rule that keeps lines which outside input can trigger (a datagram from the network, a request of another
// program, a call of the guest) from filling the log: of the lines of one kind (one call site), the first kBurst of a
// second are written and the rest counted. Once that second is over, one summary line tells the count:
//
//   "<text of the kind's last written line>... suppressed <N> similar lines"
//
// While the flood goes on, each further second brings only its summary; a kind that was quiet for a whole second after
// its last summary gets its kBurst lines again. A summary falls due when its second is over and is written with the
// next line of any kind (or when the log closes): a log writes nothing of its own accord.
//
// The logging core holds one of these under its lock (LoggerPrintLimited, Core/Shared/LoggerBase.h); it keeps no
// lock itself, allocates nothing and follows kKinds kinds at once (a new kind takes the place of the one seen
// longest ago, whose pending summary is written first).

#include <cstddef>
#include <cstdint>

class LogSuppression {
public:
    static constexpr int kBurst = 10;
    static constexpr int64_t kIntervalNs = 1'000'000'000;
    static constexpr int kKinds = 64;
    // The part of a written line's text that a summary repeats.
    static constexpr size_t kTextSize = 120;

    // Receives a summary: the kind's remembered text and how many of its lines were left out.
    using Emit = void (*)(void* context, const char* text, uint64_t suppressed);

    // A line of kind at now (nanoseconds of a monotonic clock): true when it is to be written. Summaries that fell
    // due by now, of this kind or of others, go to emit first.
    bool Admit(const void* kind, int64_t now, Emit emit, void* context);
    // The text of the line of kind just written (after Admit answered true), which its summary will repeat.
    void Remember(const void* kind, const char* text);
    // Writes the summaries that fell due by now.
    void FlushDue(int64_t now, Emit emit, void* context);
    // Writes every pending summary, due or not (the log closes).
    void FlushAll(Emit emit, void* context);

private:
    struct Kind {
        const void* key = nullptr;
        int64_t windowStart = 0;
        int64_t lastSeen = 0;
        int written = 0;
        uint64_t suppressed = 0;
        char text[kTextSize] = {};
    };

    Kind* Find(const void* key);
    Kind* Take(const void* key, int64_t now, Emit emit, void* context);
    // Ends the kind's second when it is over by now (writing its summary); false when it still runs.
    static bool EndWindow(Kind& kind, int64_t now, Emit emit, void* context);
    void UpdateNextDue();

    Kind mKinds[kKinds];
    // The earliest end of a second with a count, so that most lines pass with one comparison.
    int64_t mNextDue = INT64_MAX;
};
