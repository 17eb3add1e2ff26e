/*
 * Sends one https request and blocks until it has finished. HttpsSend() turns away URLs that
 * IsHttpsUrl() rejects, applies the settings from HttpsTrust(), then runs a local event loop while
 * arriving bytes move into the result. Afterwards a status of 0 means that no answer came, and
 * only then is a transport error reported.
 */
#include "Common/HttpsClient.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include "Common/Logger.h"

QSslConfiguration HttpsTrust(const QString& caFile) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!caFile.isEmpty()) {
        // Setting authorities replaces the system's, so both go in.
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        // An unreadable file is only logged; the system's authorities then stand alone.
        if (extra.isEmpty()) LoggerPrint("Cannot read CA file %s", caFile.toUtf8().constData());
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return configuration;
}

bool IsHttpsUrl(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

HttpsReply HttpsSend(const HttpsRequest& request) {
    HttpsReply result;
    if (!IsHttpsUrl(request.url)) {
        result.error = QStringLiteral("not an https URL: ") + request.url.toString();
        return result;
    }
    QNetworkAccessManager manager;
    QNetworkRequest message(request.url);
    message.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    message.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    message.setTransferTimeout(request.stallMs);
    message.setSslConfiguration(HttpsTrust(request.caFile));
    for (const auto& [name, value] : request.headers) message.setRawHeader(name, value);
    if (request.body != nullptr) message.setHeader(QNetworkRequest::ContentLengthHeader, request.body->size());

    QNetworkReply* reply = manager.sendCustomRequest(message, request.method, request.body);
    // The answer is drained as it arrives, so a longer one than the limit never piles up in the reply.
    const auto take = [&] {
        const QByteArray data = reply->readAll();
        // With a limit of 1048576 and 1048000 bytes held, 576 of the next 1000 are kept. Later
        // data is still read, then dropped.
        const qint64 room = request.maxReplyBytes - result.body.size();
        if (room > 0) result.body.append(data.left(room));
    };
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished emits no further signal, and the loop would never quit.
    if (!reply->isFinished()) loop.exec();
    // Collects what is left after the last readyRead.
    take();

    // A missing attribute converts to 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (result.status == 0) {
        // The transfer timeout aborts the reply, which shows as a cancelled operation.
        result.error = reply->error() == QNetworkReply::OperationCanceledError
                           ? QStringLiteral("no progress for %1 s").arg(request.stallMs / 1000)
                           : reply->errorString();
        if (result.error.isEmpty()) result.error = QStringLiteral("no answer");
    }
    delete reply;
    return result;
}
