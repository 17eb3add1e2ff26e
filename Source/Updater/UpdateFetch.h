#pragma once
// Fetching from the update server: HTTPS only, the server's certificate checked against the system's authorities
// and the CA file of the user's settings, redirects followed only to https and at most five times, and a transfer
// that makes no progress for a while abandoned rather than awaited for ever.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;

struct FetchOptions {
    std::chrono::milliseconds stall {60000};  // no byte for this long ends the transfer as an error
    int64_t maxBytes = -1;                    // a larger body is an error; -1: no limit
    bool logProgress = false;                 // "Expecting %lld bytes", "Download progress - %lld bytes"
    QString caFile;                           // PEM authorities trusted besides the system's; empty: none
    // Every piece of a 200 answer's body, in order, once the sink has it (the bytes are valid during the call).
    std::function<void(const char* data, size_t size)> received;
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

// GETs url into a new file at path (whatever stood there goes first): true when the whole body of a 200 answer
// arrived; else false, with the reason logged and the partial file deleted. A file that cannot be made is fatal.
bool UpdateDownload(QNetworkAccessManager& manager, const QString& url, const std::string& path,
                    const FetchOptions& options);

// Removes the file at path; one that is there and cannot be removed is fatal.
void UpdateRemove(const std::string& path);

// Fetches an update payload into path and its signature ("<url>.sig") beside it ("<path>.sig"), taking the
// payload's digests as it arrives, so that nothing reads it again: its SHA-1 must be sha1 and the signature one of
// keysFile's. False, with both files deleted, when a fetch or a check fails.
bool UpdateFetchPayload(QNetworkAccessManager& manager, const QString& url, const std::string& sha1,
                        const std::string& path, const std::string& keysFile, const QString& caFile);
