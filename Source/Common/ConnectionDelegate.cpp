#include "Common/ConnectionDelegate.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "Common/HttpMessage.h"

namespace {

// What one call collects; it lives as a child of its reply, and both go when the reply has finished.
class ReplyDelegate : public QObject {
public:
    ReplyDelegate(QNetworkReply* reply, ConnectionDelegate::SuccessBlock onSuccess,
                  ConnectionDelegate::FailureBlock onFailure, ConnectionDelegate::ErrorBlock onError)
        : QObject(reply),
          mReply(reply),
          mOnSuccess(std::move(onSuccess)),
          mOnFailure(std::move(onFailure)),
          mOnError(std::move(onError)) {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { responseReceived(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { mData += mReply->readAll(); });
        connect(reply, &QNetworkReply::finished, this, [this] { finished(); });
    }

private:
    // The header of a response has arrived: a status other than 200 is reported at once, except a redirection,
    // which is known to be final only when the reply has finished (a followed one is not the response).
    void responseReceived() {
        mStatus = mReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (mStatus < 300 || mStatus >= 400) reportFailure();
    }

    void reportFailure() {
        if (mStatus == 0 || mStatus == 200 || mStatus == mReportedStatus) return;
        mReportedStatus = mStatus;
        if (mOnFailure) mOnFailure(mStatus);
    }

    void finished() {
        mStatus = mReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reportFailure();
        if (mReply->isReadable()) mData += mReply->readAll();
        const QNetworkReply::NetworkError error = mReply->error();
        // The errors Qt derives from an HTTP status were reported as the failure already.
        const bool statusError =
            mReportedStatus != 0 &&
            ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
             (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError));
        // Whether Qt reports a body cut short after a failing status depends on which it notices first; the
        // promised length tells it either way.
        const QVariant promised = mReply->header(QNetworkRequest::ContentLengthHeader);
        const bool cut = promised.isValid() && mData.size() < promised.toLongLong();
        if (cut && (error == QNetworkReply::NoError || statusError)) {
            if (mOnError) mOnError(QStringLiteral("Connection closed"));
        } else if (error != QNetworkReply::NoError && !statusError) {
            // Nothing else cancels the request: a cancelled one ran into its time-out.
            const QString description = error == QNetworkReply::OperationCanceledError
                                            ? QStringLiteral("The request timed out")
                                            : mReply->errorString();
            if (mOnError) mOnError(description);
        } else if (error == QNetworkReply::NoError && mStatus == 200 && mOnSuccess) {
            mOnSuccess(QString::fromUtf8(mData));
        }
        mReply->deleteLater();
    }

    QNetworkReply* mReply;
    QByteArray mData;
    int mStatus = 0;
    int mReportedStatus = 0;
    ConnectionDelegate::SuccessBlock mOnSuccess;
    ConnectionDelegate::FailureBlock mOnFailure;
    ConnectionDelegate::ErrorBlock mOnError;
};

}  // namespace

bool ConnectionDelegate::get(QNetworkAccessManager& manager, const QUrl& url, SuccessBlock onSuccess,
                             FailureBlock onFailure, ErrorBlock onError, std::chrono::milliseconds timeout) {
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        return false;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    new ReplyDelegate(manager.get(request), std::move(onSuccess), std::move(onFailure), std::move(onError));
    return true;
}
