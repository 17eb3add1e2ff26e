#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for loopback commands, on a thread of its own. Each connection carries one
// request; the complete request goes to the handler and its response is written back, then the connection closes.
// The handler runs on the listener's thread, one request at a time, so it must be safe to call from there; accepts,
// reads and writes never wait for the program's other threads (its user interface).
//
// Only the user's own programs are served (the guest's calls come through the network helper, which runs as the
// user): the kernel's socket table names the user of each connection's peer (Platform/TcpPeerUser.h), and a
// connection of another user, or of one that cannot be told, is answered 403 at once and closed. At most
// kMaxConnections (all the user's own) are open at once; one more is answered 503 at once and closed.
// A failed accept (out of descriptors, say) pauses accepting, 50 ms at first and up to 2 s while it goes on.
//
// Only requests meant for this listener are served: one with a Host field, or an absolute-form target, naming
// another host than 127.0.0.1, localhost or 10.0.2.2 (the guest's view of the host) with the listener's port is
// refused (403), so that a web page cannot reach the commands through a name that resolves to the loopback
// interface. A request without a Host field (HTTP/1.0) is served. Every line that peers can trigger goes through the
// logger's suppression (LoggerPrintLimited).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QMap>
#include <QString>

// Query parameters: key to value, or to nothing for a key written without "=".
using HttpParameters = QMap<QString, std::optional<QString>>;

class HttpListenerRequest {
public:
    HttpListenerRequest(QByteArray url, QMap<QByteArray, QByteArray> headers, std::optional<QByteArray> body);

    // The request target as the client sent it ("/path?query").
    const QByteArray& url() const { return mUrl; }
    // The target's path, percent-decoded, without the query; a null string when it does not decode as UTF-8.
    QString path() const;
    const HttpParameters& params() const { return mParameters; }
    // The value of one parameter; nothing when the key is absent or has no value.
    std::optional<QString> param(const QString& key) const;
    // Field names in lower case.
    const QMap<QByteArray, QByteArray>& headers() const { return mHeaders; }
    // Present exactly when the request had a Content-Length field.
    const std::optional<QByteArray>& body() const { return mBody; }

    // Splits a query (or a form body) at "&" and each piece at "=", unescaping keys and values. Pieces with an empty
    // key are skipped, a later key replaces an earlier one, a piece with more than one "=" is logged ("Invalid URL
    // parameter: %s") and skipped, and so is one whose key or value does not unescape. A null text gives none.
    static HttpParameters parseParameters(const QString& text);
    // Percent escapes replaced, the result read as UTF-8: "%41" is "A", "+" stays "+", a "%" that does not start two
    // hex digits stays as it is. Nothing when the result is not valid UTF-8.
    static std::optional<QString> unescape(QStringView text);

private:
    QByteArray mUrl;
    QMap<QByteArray, QByteArray> mHeaders;
    std::optional<QByteArray> mBody;
    HttpParameters mParameters;
};

class HttpListenerResponse {
public:
    int code() const { return mCode; }
    void setCode(int code) { mCode = code; }
    const QMap<QByteArray, QByteArray>& headers() const { return mHeaders; }
    void setHeader(const QByteArray& name, const QByteArray& value) { mHeaders.insert(name, value); }
    const QByteArray& body() const { return mBody; }
    void setBody(const QByteArray& body) { mBody = body; }

private:
    int mCode = 200;
    QMap<QByteArray, QByteArray> mHeaders;
    QByteArray mBody;
};

class HttpListener {
public:
    using Handler = std::function<void(const HttpListenerRequest&, HttpListenerResponse&)>;

    // The ports tried, in order, when no port is given.
    static constexpr int kFirstPort = 10000;
    static constexpr int kLastPort = 10999;
    static constexpr size_t kMaxConnections = 32;

    // port 0: the first free port from kFirstPort to kLastPort.
    explicit HttpListener(Handler handler, int port = 0);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds and starts accepting on the listener's thread; false when no port could be bound.
    bool listen();
    // The bound port once listen() succeeded.
    int port() const { return mPortNumber; }

    // A non-blocking socket listening on 127.0.0.1 and port (backlog 128, address reuse); -1 after logging why
    // when it cannot be set up.
    static int listenOnPort(int port);

private:
    struct Connection;
    class Loop;

    int mPortNumber;
    Handler mHandler;
    std::unique_ptr<Loop> mLoop;
};
