#pragma once
// Requests to the product's outside servers: https only, the server's certificate checked against the system's
// authorities and the CA file of the user's settings, and a transfer that makes no progress for 30 s abandoned. A
// request body is read from its device as it is sent, so a large upload never sits whole in memory.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QIODevice;

// The TLS settings that trust the system's authorities and those of caFile (PEM; empty: none besides).
QSslConfiguration HttpsTrust(const QString& caFile);

// True for a valid https URL with a host.
bool IsHttpsUrl(const QUrl& url);

struct HttpsReply {
    int status = 0;   // the HTTP status; 0 when no answer arrived
    QString error;    // why no answer arrived (transport, TLS, refused URL, time-out); empty when one did
    QByteArray body;  // the answer's body, up to the caller's limit
};

struct HttpsRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QIODevice* body = nullptr;  // open for reading, random access, with a known size; null: no body
    int stallMs = 30000;        // no byte in either direction for this long ends the request as an error
    qint64 maxReplyBytes = 1 << 20;  // a longer answer is cut there
    QString caFile;             // see HttpsTrust
};

// Sends the request and waits for its answer, running a local event loop on the calling thread (which needs a
// QCoreApplication). Redirects are not followed: the answer of the URL asked is the answer.
HttpsReply HttpsSend(const HttpsRequest& request);
