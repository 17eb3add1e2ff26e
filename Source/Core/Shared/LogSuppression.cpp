/*
 * Decides per kind of line whether it is written or only counted, using a fixed table searched
 * linearly. Admit first flushes summaries that are due, then finds or takes an entry, rolls its
 * window and spends one of its burst lines or raises its count. mNextDue follows the pending
 * counts, so a change to suppressed has to keep it up to date. The caller must serialise all
 * calls.
 */
#include "Core/Shared/LogSuppression.h"

#include <algorithm>
#include <cstdio>

LogSuppression::Kind* LogSuppression::Find(const void* key) {
    for (Kind& kind : mKinds) {
        if (kind.key == key) return &kind;
    }
    return nullptr;
}

LogSuppression::Kind* LogSuppression::Take(const void* key, int64_t now, Emit emit, void* context) {
    // A free entry, marked by a null key, wins; otherwise the entry with the smallest lastSeen is
    // replaced.
    Kind* taken = &mKinds[0];
    for (Kind& kind : mKinds) {
        if (kind.key == nullptr) {
            taken = &kind;
            break;
        }
        if (kind.lastSeen < taken->lastSeen) taken = &kind;
    }
    if (taken->suppressed > 0) {
        emit(context, taken->text, taken->suppressed);
        taken->suppressed = 0;
        UpdateNextDue();
    }
    *taken = Kind {};
    taken->key = key;
    taken->windowStart = now;
    return taken;
}

bool LogSuppression::EndWindow(Kind& kind, int64_t now, Emit emit, void* context) {
    if (now - kind.windowStart < kIntervalNs) return false;
    if (kind.suppressed > 0) {
        emit(context, kind.text, kind.suppressed);
        kind.suppressed = 0;
        // The flood went on into the next second, which therefore starts with no line to spare.
        kind.windowStart += kIntervalNs;
        kind.written = kBurst;
        if (now - kind.windowStart < kIntervalNs) return true;
    }
    kind.windowStart = now;
    kind.written = 0;
    return true;
}

void LogSuppression::UpdateNextDue() {
    mNextDue = INT64_MAX;
    for (const Kind& kind : mKinds) {
        if (kind.suppressed > 0) mNextDue = std::min(mNextDue, kind.windowStart + kIntervalNs);
    }
}

void LogSuppression::FlushDue(int64_t now, Emit emit, void* context) {
    if (now < mNextDue) return;
    for (Kind& kind : mKinds) {
        if (kind.suppressed > 0) EndWindow(kind, now, emit, context);
    }
    UpdateNextDue();
}

void LogSuppression::FlushAll(Emit emit, void* context) {
    for (Kind& kind : mKinds) {
        if (kind.suppressed == 0) continue;
        emit(context, kind.text, kind.suppressed);
        kind.suppressed = 0;
    }
    mNextDue = INT64_MAX;
}

bool LogSuppression::Admit(const void* kind, int64_t now, Emit emit, void* context) {
    FlushDue(now, emit, context);
    Kind* found = Find(kind);
    if (found == nullptr) found = Take(kind, now, emit, context);
    // FlushDue passes over kinds with nothing counted, so their finished windows are restarted
    // here.
    EndWindow(*found, now, emit, context);
    found->lastSeen = now;
    if (found->written < kBurst) {
        ++found->written;
        return true;
    }
    // Only the first counted line of a window can bring the due time forward.
    if (found->suppressed++ == 0) mNextDue = std::min(mNextDue, found->windowStart + kIntervalNs);
    return false;
}

void LogSuppression::Remember(const void* kind, const char* text) {
    if (Kind* found = Find(kind)) snprintf(found->text, sizeof(found->text), "%s", text);
}
