#include "Common/HttpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "Common/HttpMessage.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"

namespace {

// The name the log gives the reading step.
constexpr char kReadMethod[] = "-[HttpListenerConnection handleRead:]";

// After a failed accept (out of descriptors, say) the listener waits before it tries again, longer each time in a
// row, so that a lasting failure neither spins nor floods the log.
constexpr int kFirstAcceptBackoffMs = 50;
constexpr int kLastAcceptBackoffMs = 2000;

// A connection that has not delivered a complete request by then is closed: a peer that stops half-way must not
// hold its connection (and what it costs) for ever.
constexpr int kRequestTimeoutMs = 10000;

int HexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One accepted connection: reads one request, hands it to the handler, writes the response and goes. It belongs
// to its socket and is deleted with it.
class HttpListenerConnection : public QObject {
public:
    HttpListenerConnection(QTcpSocket* socket, HttpListener::Handler handler, int port)
        : QObject(socket), mFileHandle(socket), mHandler(std::move(handler)), mPort(port) {}

    void beginRead() {
        connect(mFileHandle, &QTcpSocket::readyRead, this, [this] { handleRead(); });
        connect(mFileHandle, &QTcpSocket::disconnected, this, [this] { handleClosed(); });
        connect(mFileHandle, &QTcpSocket::errorOccurred, this, [this] {
            if (!mResponding) {
                handleClosed();
                return;
            }
            LoggerPrint("Cannot send HTTP response to peer: %s", qPrintable(mFileHandle->errorString()));
            release();
        });
        mDeadline.setSingleShot(true);
        connect(&mDeadline, &QTimer::timeout, this, [this] {
            // A handler that runs a nested event loop is no stalled peer.
            if (mResponding) return;
            LoggerPrint("%s HTTP request not complete after %d seconds", kReadMethod, kRequestTimeoutMs / 1000);
            release();
        });
        mDeadline.start(kRequestTimeoutMs);
        // Bytes may have arrived before the connection was set up.
        if (mFileHandle->bytesAvailable() > 0) handleRead();
    }

private:
    void handleRead() {
        if (mResponding) return;
        const QByteArray bytes = mFileHandle->readAll();
        if (bytes.isEmpty()) return;
        switch (mMessage.append(bytes)) {
            case HttpRequestMessage::Progress::Malformed:
                LoggerPrint("%s Cannot append HTTP message bytes", kReadMethod);
                release();
                return;
            case HttpRequestMessage::Progress::TooLarge:
                LoggerPrint("%s HTTP request too large", kReadMethod);
                release();
                return;
            case HttpRequestMessage::Progress::BadLength:
                answerAtOnce(400, "HTTP request with an invalid Content-Length");
                return;
            case HttpRequestMessage::Progress::LengthTooLarge:
                answerAtOnce(413, "HTTP request body too large");
                return;
            case HttpRequestMessage::Progress::NeedMore:
                // A request for another host is refused as soon as its header is complete.
                if (mMessage.headerComplete()) {
                    if (const QByteArray* host = foreignHost()) refuse(*host);
                }
                return;
            case HttpRequestMessage::Progress::Complete:
                if (const QByteArray* host = foreignHost()) {
                    refuse(*host);
                } else {
                    complete();
                }
                return;
        }
    }

    void handleClosed() {
        if (!mResponding) LoggerPrint("%s HTTP peer closed connection", kReadMethod);
        release();
    }

    // The first Host value that names something else than this listener; null when all of them name it.
    const QByteArray* foreignHost() const {
        const QByteArray port = ':' + QByteArray::number(mPort);
        for (const QByteArray& host : mMessage.hosts()) {
            const QByteArray name = host.toLower();
            if (name != "127.0.0.1" + port && name != "localhost" + port && name != Qor::kGuestHostAddress + port) {
                return &host;
            }
        }
        return nullptr;
    }

    // A request that can never complete is answered with the status that says why, at once.
    void answerAtOnce(int code, const char* why) {
        LoggerPrint("%s %s", kReadMethod, why);
        HttpListenerResponse response;
        response.setCode(code);
        sendResponse(response);
    }

    void refuse(const QByteArray& host) {
        LoggerPrint("Refused HTTP request for host '%s'", host.constData());
        HttpListenerResponse response;
        response.setCode(403);
        sendResponse(response);
    }

    void complete() {
        const HttpListenerRequest request(mMessage.target(), mMessage.headers(), mMessage.body());
        HttpListenerResponse response;
        mResponding = true;  // the handler may run a nested event loop: no more reads meanwhile
        mHandler(request, response);
        sendResponse(response);
    }

    void sendResponse(const HttpListenerResponse& response) {
        mResponding = true;
        mDeadline.stop();
        const QByteArray message = HttpSerializeResponse(response.code(), response.headers(), response.body());
        if (mFileHandle->write(message) != message.size()) {
            LoggerPrint("Cannot send HTTP response to peer: %s", qPrintable(mFileHandle->errorString()));
            release();
            return;
        }
        // Closes once the response has been written; "disconnected" then releases the connection.
        mFileHandle->disconnectFromHost();
    }

    void release() {
        disconnect(mFileHandle, nullptr, this, nullptr);
        mFileHandle->abort();
        mFileHandle->deleteLater();
    }

    QTcpSocket* mFileHandle;
    HttpListener::Handler mHandler;
    int mPort;
    HttpRequestMessage mMessage;
    bool mResponding = false;
    QTimer mDeadline;
};

}  // namespace

HttpListenerRequest::HttpListenerRequest(QByteArray url, QMap<QByteArray, QByteArray> headers,
                                         std::optional<QByteArray> body)
    : mUrl(std::move(url)), mHeaders(std::move(headers)), mBody(std::move(body)) {
    // A query that is not UTF-8 at all carries no parameters.
    const qsizetype query = mUrl.indexOf('?');
    if (query >= 0) mParameters = parseParameters(HttpDecodeUtf8(mUrl.sliced(query + 1)).value_or(QString()));
}

QString HttpListenerRequest::path() const {
    QByteArrayView target(mUrl);
    // An absolute-form target ("http://host:port/path") carries its authority first.
    if (const qsizetype scheme = target.indexOf("://"); scheme > 0 && target.indexOf('/') > scheme) {
        const qsizetype slash = target.indexOf('/', scheme + 3);
        target = slash < 0 ? QByteArrayView("/") : target.sliced(slash);
    }
    const qsizetype query = target.indexOf('?');
    if (query >= 0) target = target.first(query);
    const std::optional<QString> text = HttpDecodeUtf8(target);
    const std::optional<QString> decoded = text ? unescape(*text) : std::nullopt;
    return decoded ? *decoded : QString();
}

std::optional<QString> HttpListenerRequest::param(const QString& key) const {
    const auto found = mParameters.constFind(key);
    return found == mParameters.constEnd() ? std::nullopt : *found;
}

HttpParameters HttpListenerRequest::parseParameters(const QString& text) {
    HttpParameters parameters;
    if (text.isNull()) return parameters;
    for (QStringView piece : QStringView(text).split(u'&')) {
        const QList<QStringView> parts = piece.split(u'=');
        if (parts[0].isEmpty()) continue;
        if (parts.size() > 2) {
            LoggerPrint("Invalid URL parameter: %s", qPrintable(piece.toString()));
            continue;
        }
        const std::optional<QString> key = unescape(parts[0]);
        const std::optional<QString> value = parts.size() == 2 ? unescape(parts[1]) : std::nullopt;
        if (!key || (parts.size() == 2 && !value)) {
            LoggerPrint("Invalid URL parameter: %s", qPrintable(piece.toString()));
            continue;
        }
        parameters.insert(*key, value);
    }
    return parameters;
}

std::optional<QString> HttpListenerRequest::unescape(QStringView text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1].unicode());
            const int low = HexValue(text[i + 2].unicode());
            if (high >= 0 && low >= 0) {
                bytes.append(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // A literal character: its own UTF-8 bytes (a surrogate pair stays together).
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        bytes.append(text.sliced(i, length).toUtf8());
        i += length - 1;
    }
    return HttpDecodeUtf8(bytes);
}

HttpListener::HttpListener(Handler handler, int port)
    : mPortNumber(port), mHandler(std::move(handler)), mAcceptBackoffMs(kFirstAcceptBackoffMs) {}

HttpListener::~HttpListener() = default;

std::unique_ptr<QTcpServer> HttpListener::listenOnPort(int port) {
    LoggerPrint("Trying to start HTTP listener on port %d", port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        LoggerPrintErrno(errno, "Cannot create socket");
        return nullptr;
    }
    const int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) {
        LoggerPrintErrno(errno, "Cannot set socket options");
        close(fd);
        return nullptr;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        LoggerPrintErrno(errno, "Cannot bind socket");
        close(fd);
        return nullptr;
    }
    if (::listen(fd, 128) != 0) {
        LoggerPrintErrno(errno, "Cannot listen on socket");
        close(fd);
        return nullptr;
    }
    auto server = std::make_unique<QTcpServer>();
    if (!server->setSocketDescriptor(fd)) {
        LoggerPrintCFError(qPrintable(server->errorString()), "Cannot create file handle for HTTP listener");
        close(fd);
        return nullptr;
    }
    return server;
}

bool HttpListener::listen() {
    if (mPortNumber != 0) {
        mServer = listenOnPort(mPortNumber);
    } else {
        for (int port = kFirstPort; port <= kLastPort && !mServer; ++port) {
            mServer = listenOnPort(port);
            if (mServer) mPortNumber = port;
        }
    }
    if (!mServer) return false;
    QObject::connect(mServer.get(), &QTcpServer::newConnection, mServer.get(), [this] { acceptPending(); });
    QObject::connect(mServer.get(), &QTcpServer::acceptError, mServer.get(), [this] { acceptFailed(); });
    return true;
}

void HttpListener::acceptPending() {
    mAcceptBackoffMs = kFirstAcceptBackoffMs;
    while (QTcpSocket* socket = mServer->nextPendingConnection()) {
        (new HttpListenerConnection(socket, mHandler, mPortNumber))->beginRead();
    }
}

void HttpListener::acceptFailed() {
    // The server has paused accepting; one failure must not end the listener.
    LoggerPrint("Cannot accept HTTP connection: %s", qPrintable(mServer->errorString()));
    QTimer::singleShot(mAcceptBackoffMs, mServer.get(), [server = mServer.get()] { server->resumeAccepting(); });
    mAcceptBackoffMs = std::min(mAcceptBackoffMs * 2, kLastAcceptBackoffMs);
}
