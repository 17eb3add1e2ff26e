#pragma once
// Fetching from the update server: HTTPS only, the server's certificate checked against the system's authorities
// and the CA file of the user's settings, redirects followed only to https and at most five times, and a transfer
// that makes no progress for a while abandoned rather than awaited for ever.

#include <chrono>
#include <cstdint>

#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;

struct FetchOptions {
    std::chrono::milliseconds stall {60000};  // no byte for this long ends the transfer as an error
    int64_t maxBytes = -1;                    // a larger body is an error; -1: no limit
    bool logProgress = false;                 // "Expecting %lld bytes", "Download progress - %lld bytes"
    QString caFile;                           // PEM authorities trusted besides the system's; empty: none
};

struct FetchResult {
    int status = 0;   // the final response's HTTP status; 0 when none arrived
    QString error;    // why the transfer failed; empty when the body arrived whole (any status)
    int64_t bytes = 0;
    bool complete() const { return error.isEmpty() && status == 200; }
};

// GETs url into sink (open for writing), which receives the body of a 200 response only. Runs the calling thread's
// event loop until the transfer has ended.
FetchResult UpdateFetch(QNetworkAccessManager& manager, const QUrl& url, QIODevice* sink,
                        const FetchOptions& options = {});
