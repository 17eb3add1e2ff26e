#pragma once
// Sending a problem report: the upload address that the report server hands out, and the report as a standard
// multipart form (RFC 7578) whose archive part is read from the file while it is sent.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QUrl>

// The upload address in the answer to "/uploaddebuglogs": the text from the first "https://" to the next double
// quote, when it is a valid https URL; empty otherwise (the reason logged).
QUrl SubmitUrlFromReply(const QByteArray& reply);

// The form's parts ("culture", "email", "desc", then "file" with the archive), produced piece by piece: only the
// short texts are held in memory, the archive is read from its file as the request asks for bytes.
class MultipartBody : public QIODevice {
public:
    MultipartBody(const QByteArray& boundary, const QString& email, const QString& description,
                  const QString& archivePath);
    // Opens the archive; false with the reason in errorString().
    bool open(OpenMode mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override;
    QByteArray contentType() const;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray boundary_;
    QByteArray head_;
    QByteArray tail_;
    QFile archive_;
    qint64 archiveSize_ = 0;
};
