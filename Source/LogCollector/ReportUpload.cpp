/*
 * Finds the upload address in a server's reply and presents a report as one seekable multipart
 * stream. The stream is three stretches laid end to end: a prepared head, the archive file and a
 * closing tail. open() must come before reading, as it opens the archive and records the size that
 * size() and readData() rely on.
 */
#include "LogCollector/ReportUpload.h"

#include <QFileInfo>

#include "Common/HttpsClient.h"
#include "LogCollector/CollectorLog.h"

QUrl SubmitUrlFromReply(const QByteArray& reply) {
    const QString text = QString::fromUtf8(reply);
    const qsizetype begin = text.indexOf(QLatin1String("https://"));
    if (begin < 0) {
        CollectorLog("Cannot find beginning of submission URL in %s", text.toUtf8().constData());
        return {};
    }
    const qsizetype end = text.indexOf(QLatin1Char('"'), begin);
    if (end < 0) {
        CollectorLog("Cannot find the end of submission URL in %s", text.toUtf8().constData());
        return {};
    }
    // StrictMode makes a malformed address invalid, where QUrl's default mode would try to repair
    // it.
    const QUrl url(text.mid(begin, end - begin), QUrl::StrictMode);
    if (!IsHttpsUrl(url)) {
        CollectorLog("Cannot use submission URL %s", text.mid(begin, end - begin).toUtf8().constData());
        return {};
    }
    return url;
}

namespace {

QByteArray Part(const QByteArray& boundary, const QByteArray& name, const QByteArray& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// A file name inside a quoted header parameter: no quote, backslash or line break can end it early.
QByteArray QuotedSafe(const QString& name) {
    // Replacing single bytes is sound in UTF-8, because the bytes of a multi-byte character never
    // equal an ASCII one.
    QByteArray out = name.toUtf8();
    for (char& ch : out) {
        if (ch == '"' || ch == '\\' || ch == '\r' || ch == '\n') ch = '_';
    }
    return out;
}

}  // namespace

MultipartBody::MultipartBody(const QByteArray& boundary, const QString& email, const QString& description,
                             const QString& archivePath)
    : boundary_(boundary), archive_(archivePath) {
    head_ = Part(boundary, "culture", "en-US") + Part(boundary, "email", email.toUtf8()) +
            Part(boundary, "desc", "Linux:\r\n\r\n" + description.toUtf8()) + "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            QuotedSafe(QFileInfo(archivePath).fileName()) + "\"\r\nContent-Type: application/zip\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the archive's content.
    tail_ = "\r\n--" + boundary + "--\r\n";
}

bool MultipartBody::open(OpenMode mode) {
    if (!archive_.open(QIODevice::ReadOnly)) {
        setErrorString(archive_.errorString());
        return false;
    }
    archiveSize_ = archive_.size();
    // Without QIODevice's own read buffer, pos() is the offset at which readData() has to
    // continue.
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

qint64 MultipartBody::size() const { return head_.size() + archiveSize_ + tail_.size(); }

QByteArray MultipartBody::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// One call may cross stretches. With a head of 300 bytes and an archive of 1000, a read of 500 at
// position 200 takes 100 from the head, then 400 from the archive's start. At the end it returns
// 0.
qint64 MultipartBody::readData(char* data, qint64 maxSize) {
    qint64 position = pos();
    qint64 done = 0;
    while (done < maxSize && position < size()) {
        qint64 count = 0;
        if (position < head_.size()) {
            count = std::min<qint64>(maxSize - done, head_.size() - position);
            memcpy(data + done, head_.constData() + position, count);
        } else if (position < head_.size() + archiveSize_) {
            if (!archive_.seek(position - head_.size())) return -1;
            // Bounded by the size recorded in open(), so bytes appended to the archive later are
            // not sent and the total still matches size().
            count = archive_.read(data + done, std::min<qint64>(maxSize - done, head_.size() + archiveSize_ - position));
            if (count <= 0) return -1;  // the archive shrank or cannot be read: the request fails
        } else {
            const qint64 offset = position - head_.size() - archiveSize_;
            count = std::min<qint64>(maxSize - done, tail_.size() - offset);
            memcpy(data + done, tail_.constData() + offset, count);
        }
        done += count;
        position += count;
    }
    return done;
}
