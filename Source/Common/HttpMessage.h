#pragma once
// HTTP/1.1 framing for the loopback listener: an incremental request parser with the listener's completion rules,
// the response serialiser, and the text helpers both directions share. No Qt event loop needed.

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>

// One request, assembled from the bytes of one connection as they arrive.
//
// Completion: without a Content-Length field the request is complete at the end of its header (bytes after it are
// ignored). With one, the request is complete, with every body byte received so far, once the body holds at least
// the field's number of bytes. A length that no body could ever reach is refused as soon as its line is read: one
// that is not plain decimal digits, or that two fields give differently (BadLength), and one beyond the body limit
// (LengthTooLarge). Lines end with CRLF or a bare LF.
class HttpRequestMessage {
public:
    // Past these the connection is dropped: a local peer must not make the listener hold unbounded memory.
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 8 * 1024 * 1024;

    enum class Progress { NeedMore, Complete, Malformed, TooLarge, BadLength, LengthTooLarge };

    Progress append(QByteArrayView bytes);

    bool headerComplete() const { return headerComplete_; }
    const QByteArray& method() const { return method_; }
    const QByteArray& target() const { return target_; }
    // Field names in lower case; a repeated field keeps its last value.
    const QMap<QByteArray, QByteArray>& headers() const { return headers_; }
    // Every value of the Host field, in order (normally one).
    const QList<QByteArray>& hosts() const { return hosts_; }
    // Present exactly when the request has a Content-Length field.
    const std::optional<QByteArray>& body() const { return body_; }

private:
    Progress parseLine(QByteArrayView line);
    Progress afterHeader();

    QByteArray pending_;
    qsizetype scanned_ = 0;
    qsizetype headerBytes_ = 0;
    bool headerComplete_ = false;
    bool complete_ = false;
    QByteArray method_;
    QByteArray target_;
    QMap<QByteArray, QByteArray> headers_;
    QList<QByteArray> hosts_;
    std::optional<QByteArray> body_;
    qsizetype contentLength_ = 0;
};

// "HTTP/1.1 <code> <reason>", the fields, Content-Length and "Connection: close" (a connection serves one request),
// an empty line and the body. Fields of those two names set by a handler are replaced.
QByteArray HttpSerializeResponse(int code, const QMap<QByteArray, QByteArray>& headers, const QByteArray& body);

// The standard reason phrase of a status code ("OK", "Not Found"); "Unknown Status" for codes it does not know.
const char* HttpReasonPhrase(int code);

// The text of UTF-8 bytes; nothing when they are not valid UTF-8 (a leading byte-order mark is kept as a character).
std::optional<QString> HttpDecodeUtf8(QByteArrayView bytes);

