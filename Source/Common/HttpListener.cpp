#include "Common/HttpListener.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "Common/HttpMessage.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Platform/TcpPeerUser.h"

namespace {

using Clock = std::chrono::steady_clock;

// The name the log gives the reading step.
constexpr char kReadMethod[] = "-[HttpListenerConnection handleRead:]";

// After a failed accept (out of descriptors, say) the listener waits before it tries again, longer each time in a
// row, so that a lasting failure neither spins nor floods the log.
constexpr int kFirstAcceptBackoffMs = 50;
constexpr int kLastAcceptBackoffMs = 2000;
// Connections taken from the queue in one turn, so that a stream of new ones cannot hold up those already open.
constexpr int kAcceptsPerTurn = 64;
// Buffers read from one connection in one turn.
constexpr int kReadsPerTurn = 4;

// A connection that has not delivered a complete request by then is closed: a peer that stops half-way must not
// hold its connection (and what it costs) for ever.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long a response may take to leave (a peer that reads nothing holds it up).
constexpr auto kResponseTimeout = std::chrono::seconds(10);

int HexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The host names under which this listener may be addressed, with its port.
bool NamesListener(QByteArrayView host, int port) {
    const QByteArray name = host.toByteArray().toLower();
    const QByteArray suffix = ':' + QByteArray::number(port);
    return name == "127.0.0.1" + suffix || name == "localhost" + suffix || name == Qor::kGuestHostAddress + suffix;
}

// The first name that the request gives for its host (its Host fields, then the authority of an absolute-form target)
// that is not this listener's; nothing when every one is.
std::optional<QByteArray> ForeignHost(const HttpRequestMessage& message, int port) {
    for (const QByteArray& host : message.hosts()) {
        if (!NamesListener(host, port)) return host;
    }
    const QByteArrayView target(message.target());
    const qsizetype scheme = target.indexOf("://");
    if (scheme > 0 && target.indexOf('/') > scheme) {
        QByteArrayView authority = target.sliced(scheme + 3);
        for (const char end : {'/', '?', '#'}) {
            const qsizetype at = authority.indexOf(end);
            if (at >= 0) authority = authority.first(at);
        }
        if (!NamesListener(authority, port)) return authority.toByteArray();
    }
    return std::nullopt;
}

// Sends what the socket takes at once; the count sent, or -1 on an error other than a full buffer.
qsizetype SendSome(int fd, const QByteArray& bytes, qsizetype from) {
    for (;;) {
        const ssize_t sent = send(fd, bytes.constData() + from, static_cast<size_t>(bytes.size() - from),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Closes a connection, reading first what its peer sent and nobody read: a close with unread bytes would reset
// the connection and could cut off the response.
void DrainAndClose(int fd) {
    char discard[4096];
    for (int i = 0; i < 16 && recv(fd, discard, sizeof(discard), MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

}  // namespace

// One accepted connection: reads one request, hands it to the handler, writes the response and goes.
struct HttpListener::Connection {
    int fd = -1;
    HttpRequestMessage message;
    bool responding = false;
    QByteArray output;
    qsizetype written = 0;
    Clock::time_point deadline;
    uint32_t events = 0;  // what epoll watches for it; 0 while not registered
};

// The listener's thread: an epoll loop over the listening socket, a wake-up event and the open connections.
class HttpListener::Loop {
public:
    Loop(int listening, int port, Handler handler)
        : mListening(listening), mPort(port), mHandler(std::move(handler)), mOwnUser(geteuid()) {
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (mEpoll != -1) mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mEpoll == -1 || mWake == -1) {
            mError = errno;
            return;
        }
        // Without look-ups every connection is refused: nobody's user can be told.
        if (mPeers.error() != 0) LoggerPrintErrno(mPeers.error(), "Cannot look up the users of HTTP peers");
        Watch(mWake, EPOLLIN);
        Watch(mListening, EPOLLIN);
        mThread = std::thread([this] { Run(); });
    }

    ~Loop() {
        if (mThread.joinable()) {
            const uint64_t one = 1;
            const ssize_t ignored = write(mWake, &one, sizeof(one));
            (void)ignored;
            mThread.join();
        }
        for (auto& [fd, connection] : mConnections) close(fd);
        close(mListening);
        if (mWake != -1) close(mWake);
        if (mEpoll != -1) close(mEpoll);
    }

    // 0, or the errno value of setting the loop up.
    int error() const { return mError; }

private:
    void Watch(int fd, uint32_t events) {
        epoll_event event {};
        event.events = events;
        event.data.fd = fd;
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event);
    }

    void Change(int fd, uint32_t events) {
        epoll_event event {};
        event.events = events;
        event.data.fd = fd;
        epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &event);
    }

    void Interest(Connection& connection, uint32_t events) {
        if (connection.events == events) return;
        if (connection.events == 0) {
            Watch(connection.fd, events);
        } else {
            Change(connection.fd, events);
        }
        connection.events = events;
    }

    void Run() {
        pthread_setname_np(pthread_self(), "HttpListener");
        epoll_event events[64];
        for (;;) {
            const int count = epoll_wait(mEpoll, events, static_cast<int>(std::size(events)), WaitMs());
            if (count < 0 && errno != EINTR) {
                LoggerPrintErrno(errno, "Cannot wait for HTTP connections");
                return;
            }
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == mWake) return;
                if (fd == mListening) {
                    AcceptPending();
                    continue;
                }
                const auto found = mConnections.find(fd);
                if (found == mConnections.end()) continue;
                Connection& connection = *found->second;
                if ((events[i].events & EPOLLOUT) != 0 && connection.responding) {
                    Flush(connection);
                } else {
                    Read(connection);
                }
            }
            Expire();
        }
    }

    // Until the next deadline of a connection or the end of a pause in accepting; -1 for none.
    int WaitMs() const {
        std::optional<Clock::time_point> next = mPausedUntil;
        for (const auto& [fd, connection] : mConnections) {
            if (!next || connection->deadline < *next) next = connection->deadline;
        }
        if (!next) return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return wait > 0 ? static_cast<int>(std::min<long long>(wait, 60000)) : 0;
    }

    void AcceptPending() {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            const int fd = accept4(mListening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd == -1) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // The connection stays queued: accepting pauses, so that a lasting failure neither spins nor ends
                // the listener.
                LoggerPrintLimited("Cannot accept HTTP connection: %s", strerror(errno));
                Change(mListening, 0);
                mPausedUntil = Clock::now() + std::chrono::milliseconds(mAcceptBackoffMs);
                mAcceptBackoffMs = std::min(mAcceptBackoffMs * 2, kLastAcceptBackoffMs);
                return;
            }
            mAcceptBackoffMs = kFirstAcceptBackoffMs;
            Admit(fd);
        }
    }

    // Serves only the user's own programs, and no more of them at once than the cap allows. Every connection the
    // listener holds is the user's own: the cap on them is the cap on all.
    void Admit(int fd) {
        uid_t user = 0;
        if (const int error = mPeers.Find(fd, &user); error != 0) {
            LoggerPrintLimited("Refused HTTP connection of an unknown user: %s", strerror(error));
            Answer(fd, 403);
            return;
        }
        if (user != mOwnUser) {
            LoggerPrintLimited("Refused HTTP connection from user %u", static_cast<unsigned>(user));
            Answer(fd, 403);
            return;
        }
        if (mConnections.size() >= kMaxConnections) {
            LoggerPrintLimited("Refused HTTP connection from user %u: %d connections open", static_cast<unsigned>(user),
                               static_cast<int>(mConnections.size()));
            Answer(fd, 503);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->deadline = Clock::now() + kRequestTimeout;
        Connection& admitted = *mConnections.emplace(fd, std::move(connection)).first->second;
        // The request has often come with the connection: read it now, and watch the connection only if it is not
        // answered already.
        if (Read(admitted)) Interest(admitted, EPOLLIN | EPOLLRDHUP);
    }

    // A connection refused before its request: the status, as far as the socket takes it at once, and gone.
    static void Answer(int fd, int code) {
        SendSome(fd, HttpSerializeResponse(code, {}, {}), 0);
        DrainAndClose(fd);
    }

    // Reads what has come (a few buffers a turn, so that a peer that sends without end cannot hold the loop; epoll
    // reports the rest); false when the connection went or is answering.
    bool Read(Connection& connection) {
        char buffer[65536];
        for (int i = 0; i < kReadsPerTurn; ++i) {
            const ssize_t received = recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return !connection.responding;
            if (received <= 0) {
                // Closed (or reset) by the peer; a response on its way goes with it.
                if (!connection.responding) LoggerPrintLimited("%s HTTP peer closed connection", kReadMethod);
                Release(connection);
                return false;
            }
            // After the request, what else comes is read and dropped.
            if (connection.responding) continue;
            if (!Progress(connection, QByteArrayView(buffer, received))) return false;
        }
        return !connection.responding;
    }

    // Takes the bytes into the request; false when the connection went or is answering.
    bool Progress(Connection& connection, QByteArrayView bytes) {
        switch (connection.message.append(bytes)) {
            case HttpRequestMessage::Progress::Malformed:
                LoggerPrintLimited("%s Cannot append HTTP message bytes", kReadMethod);
                Release(connection);
                return false;
            case HttpRequestMessage::Progress::TooLarge:
                LoggerPrintLimited("%s HTTP request too large", kReadMethod);
                Release(connection);
                return false;
            case HttpRequestMessage::Progress::BadLength:
                LoggerPrintLimited("%s HTTP request with an invalid Content-Length", kReadMethod);
                Respond(connection, 400);
                return false;
            case HttpRequestMessage::Progress::LengthTooLarge:
                LoggerPrintLimited("%s HTTP request body too large", kReadMethod);
                Respond(connection, 413);
                return false;
            case HttpRequestMessage::Progress::NeedMore:
                // A request for another host is refused as soon as its header is complete.
                if (connection.message.headerComplete() && Refused(connection)) return false;
                return true;
            case HttpRequestMessage::Progress::Complete:
                if (!Refused(connection)) Complete(connection);
                return false;
        }
        return true;
    }

    bool Refused(Connection& connection) {
        const std::optional<QByteArray> host = ForeignHost(connection.message, mPort);
        if (!host) return false;
        LoggerPrintLimited("Refused HTTP request for host '%s'", host->constData());
        Respond(connection, 403);
        return true;
    }

    void Complete(Connection& connection) {
        const HttpRequestMessage& message = connection.message;
        const HttpListenerRequest request(message.target(), message.headers(), message.body());
        HttpListenerResponse response;
        mHandler(request, response);
        connection.responding = true;
        connection.output = HttpSerializeResponse(response.code(), response.headers(), response.body());
        connection.deadline = Clock::now() + kResponseTimeout;
        Flush(connection);
    }

    void Respond(Connection& connection, int code) {
        connection.responding = true;
        connection.output = HttpSerializeResponse(code, {}, {});
        connection.deadline = Clock::now() + kResponseTimeout;
        Flush(connection);
    }

    // Writes what the socket takes; once the whole response is out, the connection goes.
    void Flush(Connection& connection) {
        const qsizetype sent = SendSome(connection.fd, connection.output, connection.written);
        if (sent < 0) {
            LoggerPrintLimited("Cannot send HTTP response to peer: %s", strerror(errno));
            Release(connection);
            return;
        }
        connection.written += sent;
        if (connection.written < connection.output.size()) {
            Interest(connection, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
            return;
        }
        Release(connection, true);
    }

    void Expire() {
        if (mPausedUntil && Clock::now() >= *mPausedUntil) {
            mPausedUntil.reset();
            Change(mListening, EPOLLIN);
        }
        const Clock::time_point now = Clock::now();
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            Connection& connection = *(it++)->second;
            if (now < connection.deadline) continue;
            if (connection.responding) {
                LoggerPrintLimited("Cannot send HTTP response to peer: %s", "the peer takes nothing");
            } else {
                LoggerPrintLimited("%s HTTP request not complete after %d seconds", kReadMethod,
                                   static_cast<int>(kRequestTimeout.count()));
            }
            Release(connection);
        }
    }

    // Closes the connection and forgets it. answered: the response went out whole, so what the peer sends is read
    // first (a close with unread bytes resets the connection).
    void Release(Connection& connection, bool answered = false) {
        const int fd = connection.fd;
        if (connection.events != 0) epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
        if (answered) {
            DrainAndClose(fd);
        } else {
            close(fd);
        }
        mConnections.erase(fd);
    }

    int mListening;
    int mPort;
    Handler mHandler;
    const uid_t mOwnUser;
    int mEpoll = -1;
    int mWake = -1;
    int mError = 0;
    TcpPeerUser mPeers;
    std::map<int, std::unique_ptr<Connection>> mConnections;
    std::optional<Clock::time_point> mPausedUntil;
    int mAcceptBackoffMs = kFirstAcceptBackoffMs;
    std::thread mThread;
};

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

HttpListener::HttpListener(Handler handler, int port) : mPortNumber(port), mHandler(std::move(handler)) {}

HttpListener::~HttpListener() = default;

int HttpListener::listenOnPort(int port) {
    LoggerPrint("Trying to start HTTP listener on port %d", port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        LoggerPrintErrno(errno, "Cannot create socket");
        return -1;
    }
    const int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) {
        LoggerPrintErrno(errno, "Cannot set socket options");
        close(fd);
        return -1;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        LoggerPrintErrno(errno, "Cannot bind socket");
        close(fd);
        return -1;
    }
    if (::listen(fd, 128) != 0) {
        LoggerPrintErrno(errno, "Cannot listen on socket");
        close(fd);
        return -1;
    }
    return fd;
}

bool HttpListener::listen() {
    int listening = -1;
    if (mPortNumber != 0) {
        listening = listenOnPort(mPortNumber);
    } else {
        for (int port = kFirstPort; port <= kLastPort && listening == -1; ++port) {
            listening = listenOnPort(port);
            if (listening != -1) mPortNumber = port;
        }
    }
    if (listening == -1) return false;
    mLoop = std::make_unique<Loop>(listening, mPortNumber, mHandler);
    if (const int error = mLoop->error(); error != 0) {
        LoggerPrintErrno(error, "Cannot create file handle for HTTP listener");
        mLoop.reset();
        return false;
    }
    return true;
}
