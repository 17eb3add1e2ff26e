/*
 * Builds percent-encoded queries and turns each call to the guest's agent into one asynchronous
 * GET. GuestAgentGet looks up the forwarded host port, joins path and query into a URL, wraps each
 * of the caller's blocks together with its log line, and hands the three wrappers to
 * ConnectionDelegate. All calls share one network manager, which is made on first use and needs a
 * living application object.
 */
#include "Frontend/Connection/GuestAgent.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QUrl>

#include "Common/GuestNetwork.h"
#include "Common/HttpMessage.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"

namespace {

// ":" stays literal: "GMT%2B05:30:00" is the form the agent knows.
QByteArray Encode(const QString& text) { return QUrl::toPercentEncoding(text, ":"); }

// One manager for every call, owned by the application, so it goes with it.
QNetworkAccessManager& Manager() {
    // The QPointer turns null when the application deletes the manager, so a later call makes a
    // new one instead of using a dangling pointer.
    static QPointer<QNetworkAccessManager> manager;
    if (manager.isNull()) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        // The agent is reached on the loopback interface: a proxy of the user's environment has no business there.
        manager->setProxy(QNetworkProxy::NoProxy);
    }
    return *manager;
}

}  // namespace

void GuestAgentQuery::addKey(const QString& key) {
    if (!mEncoded.isEmpty()) mEncoded += '&';
    mEncoded += Encode(key);
    mEncoded += '=';
}

GuestAgentQuery& GuestAgentQuery::add(const QString& key, const QString& value) {
    addKey(key);
    mEncoded += Encode(value);
    return *this;
}

GuestAgentQuery& GuestAgentQuery::addEncoded(const QString& key, const QByteArray& encodedValue) {
    addKey(key);
    mEncoded += encodedValue;
    return *this;
}

// Only the parts are encoded, not the separator: key "d" with parts "x" and "y/z" and separator
// '/' gives "d=x/y%2Fz".
GuestAgentQuery& GuestAgentQuery::add(const QString& key, std::initializer_list<QString> parts, char separator) {
    addKey(key);
    bool first = true;
    for (const QString& part : parts) {
        if (!first) mEncoded += separator;
        mEncoded += Encode(part);
        first = false;
    }
    return *this;
}

bool GuestAgentGet(const char* path, const GuestAgentQuery& query, const GuestAgentLines& lines,
                   GuestAgentBlocks blocks, std::chrono::milliseconds timeout) {
    const int port = GuestNetworkGetHostPort(0, Qor::kGuestAgentPort);
    if (port == -1) {
        if (lines.noRedirect != nullptr) LoggerPrint("%s", lines.noRedirect);
        return false;
    }
    QByteArray text = "http://127.0.0.1:" + QByteArray::number(port) + QByteArray(path);
    if (!query.encoded().isEmpty()) text += '?' + query.encoded();
    // The text is already encoded, so it is parsed as such: an escape like "%2B" must not be
    // escaped a second time.
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);

    // The wrappers copy the line pointers, not the texts, and run after this function has
    // returned. The caller's lines must therefore outlive the request, as string literals do. The
    // success and failure lines are used as formats with one string argument.
    ConnectionDelegate::SuccessBlock success = [line = lines.success, block = std::move(blocks.success)](
                                                   const QString& reply) {
        if (line != nullptr) LoggerPrint(line, reply.toUtf8().constData());
        if (block) block(reply);
    };
    ConnectionDelegate::FailureBlock failure = [line = lines.failure, block = std::move(blocks.failure)](int status) {
        if (line != nullptr) LoggerPrint(line, HttpReasonPhrase(status));
        if (block) block(status);
    };
    ConnectionDelegate::ErrorBlock error = [line = lines.error, block = std::move(blocks.error)](
                                               const QString& description) {
        if (line != nullptr) LoggerPrintCFError(description.toUtf8().constData(), "%s", line);
        if (block) block(description);
    };
    // The application is tested first, so Manager() is not evaluated when there is nothing to own
    // the manager.
    if (QCoreApplication::instance() == nullptr ||
        !ConnectionDelegate::get(Manager(), url, std::move(success), std::move(failure), std::move(error), timeout)) {
        if (lines.noConnection != nullptr) LoggerPrint("%s", lines.noConnection);
        return false;
    }
    return true;
}
