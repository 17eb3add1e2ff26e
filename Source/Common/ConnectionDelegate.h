#pragma once
// Calls to the guest's agent: an asynchronous HTTP GET whose outcome is reduced to three blocks, run on the event
// loop of the thread that started it. Redirects are followed; the final response decides:
// - status 200: success with the body as UTF-8 text, once the whole body has arrived;
// - any other status: failure with the status, as soon as the response's header arrives (the body is not waited for);
// - no response, or a transfer that breaks off (refused, cut, timed out): error with its description.
// A transfer that breaks off after a status other than 200 reports both. Null blocks are skipped.

#include <chrono>
#include <functional>

#include <QString>
#include <QUrl>

class QNetworkAccessManager;

class ConnectionDelegate {
public:
    using SuccessBlock = std::function<void(const QString& text)>;
    using FailureBlock = std::function<void(int status)>;
    using ErrorBlock = std::function<void(const QString& description)>;

    // A request that has shown no progress for this long is abandoned (an error), so that calls to a guest that
    // hangs cannot pile up.
    static constexpr std::chrono::milliseconds kTimeout {10000};

    // Starts the GET through manager; false, and no block runs, when url is not a valid http or https URL.
    static bool get(QNetworkAccessManager& manager, const QUrl& url, SuccessBlock onSuccess, FailureBlock onFailure,
                    ErrorBlock onError, std::chrono::milliseconds timeout = kTimeout);
};
