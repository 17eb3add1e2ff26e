/*
 * Downloads an update payload with its signature and keeps the pair only if both arrive and
 * verify. UpdateFetchPayload calls UpdateDownload twice, feeding the payload's bytes to a hasher
 * on the way, and compares the digests at the end. UpdateDownload owns the file on disk and
 * deletes it when the transfer fails, so its caller cleans up only files of earlier, successful
 * downloads. UpdateFetch does the network work, one request per hop in a nested event loop, and
 * reports through FetchResult instead of logging failures.
 */
#include "Updater/UpdateFetch.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <QEventLoop>
#include <QFile>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "Common/HttpMessage.h"
#include "Common/HttpsClient.h"
#include "Common/Logger.h"
#include "Updater/UpdateVerify.h"

namespace {

// Five redirects allow six requests; a redirect in the sixth answer is an error.
constexpr int kMaxRedirects = 5;
constexpr int64_t kReportStep = 5 * 1024 * 1024;
constexpr size_t kReadSize = 1 << 20;

}  // namespace

FetchResult UpdateFetch(QNetworkAccessManager& manager, const QUrl& url, QIODevice* sink,
                        const FetchOptions& options) {
    FetchResult result;
    const QSslConfiguration trust = HttpsTrust(options.caFile);
    std::vector<char> buffer(kReadSize);
    QUrl target = url;
    // Redirects are followed here, one request each, so that every hop is checked before it is made.
    for (int redirects = 0;; ++redirects) {
        // Tested at the top of the loop, so the caller's URL and each redirect target pass the
        // same check before a request goes out.
        if (!IsHttpsUrl(target)) {
            result.error = (redirects == 0 ? QStringLiteral("not an https URL: ")
                                           : QStringLiteral("redirect to a URL that is not https refused: ")) +
                           target.toString();
            return result;
        }
        QNetworkRequest request(target);
        // With the manual policy Qt hands back the 3xx answer and its target instead of following
        // it.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(static_cast<int>(options.stall.count()));
        request.setSslConfiguration(trust);
        // Caches and compression could hand over bytes that are not what was signed.
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setRawHeader("Accept-Encoding", "identity");
        QNetworkReply* reply = manager.get(request);
        int64_t nextReport = kReportStep;
        int64_t expected = -1;
        bool announced = false;
        QEventLoop loop;
        // The reason is stored before abort(), which itself makes the reply fail with a
        // cancellation error; the check after the loop then keeps this text. abort() also emits
        // finished, which ends the event loop.
        auto fail = [&](const QString& error) {
            if (result.error.isEmpty()) result.error = error;
            reply->abort();
        };
        // The handler refers to locals of this iteration, so it must run while loop.exec() below
        // is still holding them alive.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Bodies of redirects and error pages are drained here, so they reach neither the sink
            // nor result.bytes, and the count is still 0 when the next hop starts.
            if (result.status != 200) {
                reply->readAll();  // a body of another status is not wanted
                return;
            }
            if (!announced) {
                announced = true;
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                // Without a Content-Length, as in a chunked answer, expected stays -1 and the
                // length check at the end is skipped.
                if (length.isValid()) expected = length.toLongLong();
                if (options.logProgress) LoggerPrint("Expecting %lld bytes", static_cast<long long>(expected));
            }
            // Through the one buffer of the transfer: a large payload is not copied into a new allocation per
            // piece, whose pages would each fault in and be unmapped again.
            for (qint64 got; (got = reply->read(buffer.data(), static_cast<qint64>(buffer.size()))) > 0;) {
                // Tested before the write, so the sink never exceeds the limit: with maxBytes 100
                // and 90 bytes stored, a piece of 20 fails and none of it is written. A body of
                // exactly 100 passes.
                if (options.maxBytes >= 0 && result.bytes + got > options.maxBytes) {
                    fail(QStringLiteral("the answer is larger than %1 bytes").arg(options.maxBytes));
                    return;
                }
                if (sink->write(buffer.data(), got) != got) {
                    fail(QStringLiteral("cannot write: ") + sink->errorString());
                    return;
                }
                if (options.received) options.received(buffer.data(), static_cast<size_t>(got));
                result.bytes += got;
            }
            // Logs the step that was passed, not the exact count, and at most one step per signal.
            if (options.logProgress && result.bytes > nextReport) {
                LoggerPrint("Download progress - %lld bytes", static_cast<long long>(nextReport));
                nextReport += kReportStep;
            }
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that has already finished would not emit the signal again, and exec() would then
        // wait for ever.
        if (!reply->isFinished()) loop.exec();
        reply->deleteLater();

        // Read again because an answer without a body may end without any readyRead.
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        // A 3xx answer without a target, such as 304, is not followed; it is returned as the final
        // status.
        if (result.error.isEmpty() && result.status >= 300 && result.status < 400 && location.isValid()) {
            if (redirects == kMaxRedirects) {
                result.error = QStringLiteral("more than %1 redirects").arg(kMaxRedirects);
                return result;
            }
            // A relative target such as "/b/c" keeps the scheme and host of the current hop.
            target = target.resolved(location);
            // Otherwise a next hop that is refused before its request would be reported with the
            // status of this redirect.
            result.status = 0;
            continue;
        }
        // Qt turns 4xx and 5xx answers into errors too. They are complete answers, so error stays
        // empty and the caller judges the status: a 404 comes back as status 404 without an error
        // text.
        const bool httpError = reply->error() >= QNetworkReply::ContentAccessDenied &&
                               reply->error() <= QNetworkReply::UnknownServerError && result.status != 200;
        if (result.error.isEmpty() && reply->error() != QNetworkReply::NoError && !httpError) {
            result.error = reply->errorString();
        }
        if (result.error.isEmpty() && result.status == 200 && expected >= 0 && result.bytes != expected) {
            result.error = QStringLiteral("the body ended after %1 of %2 bytes").arg(result.bytes).arg(expected);
        }
        if (result.error.isEmpty() && result.status == 0) result.error = QStringLiteral("no answer");
        return result;
    }
}

bool UpdateDownload(QNetworkAccessManager& manager, const QString& url, const std::string& path,
                    const FetchOptions& options) {
    QFile file(QString::fromStdString(path));
    // A new file of our own, never one that something else put at that name meanwhile.
    unlink(path.c_str());
    // NewOnly makes the open fail if the name was taken again after the unlink.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        LoggerDie("Cannot create %s: %s", path.c_str(), file.errorString().toUtf8().constData());
    }
    const FetchResult result = UpdateFetch(manager, QUrl(url, QUrl::StrictMode), &file, options);
    // Buffered bytes may meet a full disk only now, so a failed flush counts as a failed download.
    const bool flushed = file.flush();
    file.close();
    if (options.logProgress) LoggerPrint("Received %lld bytes", static_cast<long long>(result.bytes));
    if (!result.error.isEmpty() || !flushed) {
        LoggerPrintCFError((result.error.isEmpty() ? file.errorString() : result.error).toUtf8().constData(),
                           "Cannot download URL");
    } else if (result.status != 200) {
        LoggerPrint("Got HTTP status %d: %s", result.status, HttpReasonPhrase(result.status));
    } else {
        return true;
    }
    unlink(path.c_str());
    return false;
}

// A file that is already missing is no error, so cleanup may name files that were never made.
void UpdateRemove(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) LoggerDieErrno(errno, "Cannot remove file %s", path.c_str());
}

bool UpdateFetchPayload(QNetworkAccessManager& manager, const QString& url, const std::string& sha1,
                        const std::string& path, const std::string& keysFile, const QString& caFile) {
    PayloadHasher hasher;
    FetchOptions payload;
    payload.logProgress = true;
    payload.caFile = caFile;
    payload.received = [&hasher](const char* data, size_t size) { hasher.add(data, size); };
    const bool fetched = UpdateDownload(manager, url, path, payload);
    // Finished even after a failed fetch; the digests of a partial body are then dropped by the
    // return below.
    const PayloadDigests digests = hasher.finish();
    if (!fetched) return false;
    LoggerPrint("Download completed successfully");
    const std::string signature = PayloadSignaturePath(path);
    // The signature gets options of its own: a size limit, no progress lines and no received
    // callback, so that its bytes do not enter the payload's digests.
    FetchOptions small;
    small.maxBytes = kPayloadSignatureMaxBytes;
    small.caFile = caFile;
    if (!UpdateDownload(manager, url + QStringLiteral(".sig"), signature, small)) {
        // UpdateDownload has deleted the partial signature itself; what remains is the payload of
        // the first download.
        UpdateRemove(path);
        return false;
    }
    LoggerPrint("Validating update file");
    if (!PayloadVerifyDigests(path, digests, sha1, keysFile)) {
        LoggerPrint("Update payload has checksum mismatch");
        UpdateRemove(path);
        UpdateRemove(signature);
        return false;
    }
    return true;
}
