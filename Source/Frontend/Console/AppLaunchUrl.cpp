/*
 * Splits launch URLs into their parts and carries a URL from a newly started front-end to the one
 * already running, over a Unix stream socket. The sender connects, writes the URL and shuts its
 * writing side; that end of stream marks the end of the URL, as no length is sent. The receiver
 * gathers bytes per connection, answers "ok" at the end of stream and then calls its handler. The
 * sender blocks within time limits, while the receiver works from Qt notifiers and timers and so
 * needs a running event loop on its thread.
 */
#include "Frontend/Console/AppLaunchUrl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include <QByteArray>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"

namespace {

// The colon is part of the prefix, so skipping strlen(kScheme) characters lands on the text right
// after it. The comparison is case-sensitive.
constexpr char kScheme[] = "tervalonix:";
// A launch URL is a few hundred bytes; a peer that sends more, or takes longer, is cut off.
constexpr size_t kMaxUrlBytes = 64 * 1024;
// Runs from the accept and covers the whole URL; arriving bytes do not restart it.
constexpr int kReceiveTimeoutMs = 10000;
// The answer comes from the other front-end's event loop, which may be busy when the URL arrives.
constexpr int kReplyTimeoutMs = 30000;
constexpr char kReply[] = "ok";

// Waits for events on fd, as long as the limit allows: true when they came.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry {fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // What remains is worked out afresh from the fixed deadline, so interrupting signals do
        // not prolong the wait. Rounding up keeps a remainder such as 0.4 ms from turning into 0
        // and ending the wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        // A hang-up or an error on fd also counts as ready; the caller's recv then tells them
        // apart from data.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

// Escapes are decoded before the split, so "%20" separates parts just as a space does. The count
// is checked before the first word: "tervalonix:Foo" has one part and gives kInvalidLaunch,
// "tervalonix:Foo a b" gives kUnsupportedLaunch. Parts after the third are ignored.
AppLaunchUrl ParseAppLaunchUrl(const QString& url) {
    if (!url.startsWith(QLatin1String(kScheme))) return {AppLaunchUrl::kUnsupportedUrl, {}, {}, url};
    const QString text = QUrl::fromPercentEncoding(url.mid(static_cast<qsizetype>(strlen(kScheme))).toUtf8());
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() < 3) return {AppLaunchUrl::kInvalidLaunch, {}, {}, text};
    if (parts[0] != QLatin1String("Android")) return {AppLaunchUrl::kUnsupportedLaunch, {}, {}, text};
    return {AppLaunchUrl::kLaunch, parts[1], parts[2], text};
}

UrlHandOver HandUrlOver(const QString& url) {
    const std::string path = Qor::FrontendRendezvousPath(Qor::kFrontendUrlSocket);
    sockaddr_un address {};
    if (!Rendezvous::FillSocketAddress(&address, path)) return UrlHandOver::kNoFrontend;
    // Only a socket of our own user is a front-end of ours; anything else there is left alone.
    const int owned = Rendezvous::CheckOwnedSocket(path);
    if (owned == ENOENT) return UrlHandOver::kNoFrontend;
    if (owned != 0) {
        LoggerPrintErrno(owned, "Cannot hand URL over at '%s'", path.c_str());
        return UrlHandOver::kNoFrontend;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return UrlHandOver::kNoFrontend;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // A socket left behind by a front-end that has ended.
        close(fd);
        return UrlHandOver::kNoFrontend;
    }
    // The check of the path was about the socket file; this one is about the process listening
    // behind it.
    if (!Rendezvous::PeerIsSameUser(fd)) {
        LoggerPrint("Refusing to hand URL over to a front-end of another user");
        close(fd);
        return UrlHandOver::kNoFrontend;
    }
    const QByteArray bytes = url.toUtf8();
    bool sent = true;
    // send may take just some of the bytes, so done moves on by what it took. An interrupted call
    // leaves done as it is and goes round again; another failure ends the loop with sent false.
    for (qsizetype done = 0; sent && done < bytes.size();) {
        const ssize_t n = send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0) done += n;
        sent = n > 0 || (n == -1 && errno == EINTR);
    }
    // One byte larger than what recv may fill, and zeroed, so strcmp finds a terminator.
    char reply[sizeof(kReply)] = {};
    ssize_t got = 0;
    // The receiver answers at the end of stream: without the shutdown, both ends would wait until
    // a time limit ran out.
    if (sent && shutdown(fd, SHUT_WR) == 0 && WaitFor(fd, POLLIN, kReplyTimeoutMs)) {
        got = recv(fd, reply, sizeof(reply) - 1, 0);
    }
    close(fd);
    if (got == static_cast<ssize_t>(strlen(kReply)) && strcmp(reply, kReply) == 0) return UrlHandOver::kHandedOver;
    LoggerPrint("Cannot hand URL over to the running front-end");
    return UrlHandOver::kFailed;
}

struct UrlReceiver::State {
    struct Peer {
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> timer;
        QByteArray bytes;
    };

    std::function<void(const QString&)> received;
    std::string path;
    int fd = -1;
    // With inode, identifies the socket file that listen() made, so that the destructor can tell
    // it from a successor at the same path.
    dev_t device = 0;
    ino_t inode = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<int, Peer> peers;

    // Also from the peer's own notifier or timer: they go once control is back in the event loop.
    void drop(int peer) {
        const auto found = peers.find(peer);
        if (found == peers.end()) return;
        // Disabled before the descriptor is closed, since the next connection may get the same
        // number while this notifier still awaits its deletion.
        found->second.notifier->setEnabled(false);
        found->second.notifier.release()->deleteLater();
        found->second.timer->stop();
        found->second.timer.release()->deleteLater();
        peers.erase(found);
        close(peer);
    }

    void accept() {
        for (;;) {
            // The listening socket does not block, so the loop takes the waiting connections and
            // ends when accept4 has no more to give.
            const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer == -1) return;
            if (!Rendezvous::PeerIsSameUser(peer)) {
                LoggerPrint("Refusing URL from a process of another user");
                close(peer);
                continue;
            }
            Peer& entry = peers[peer];
            entry.notifier = std::make_unique<QSocketNotifier>(peer, QSocketNotifier::Read);
            QObject::connect(entry.notifier.get(), &QSocketNotifier::activated, [this, peer] { read(peer); });
            entry.timer = std::make_unique<QTimer>();
            entry.timer->setSingleShot(true);
            QObject::connect(entry.timer.get(), &QTimer::timeout, [this, peer] { drop(peer); });
            entry.timer->start(kReceiveTimeoutMs);
        }
    }

    void read(int peer) {
        const auto found = peers.find(peer);
        if (found == peers.end()) return;
        Peer& entry = found->second;
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
            if (n > 0) {
                entry.bytes.append(buffer, n);
                // Exactly 65536 bytes still pass; the check follows the append, so the buffer can
                // exceed the limit by less than one read.
                if (static_cast<size_t>(entry.bytes.size()) > kMaxUrlBytes) {
                    LoggerPrint("Dropping URL of more than %zu bytes", kMaxUrlBytes);
                    drop(peer);
                    return;
                }
                continue;
            }
            // Nothing more for now: the bytes stay in entry, and the notifier calls again when the
            // socket is readable.
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) return;
            if (n == 0) break;
            // A connection that ended in an error may have lost the URL's end: a part of it launches nothing.
            LoggerPrintErrno(errno, "Dropping URL whose connection failed");
            drop(peer);
            return;
        }
        // The whole URL is there once the peer has shut its end.
        const QString url = QString::fromUtf8(entry.bytes);
        // Tells the sender that the URL arrived, not that it launched anything. If the sender has
        // gone, the URL is handled all the same.
        const ssize_t ignored = send(peer, kReply, strlen(kReply), MSG_NOSIGNAL);
        (void)ignored;
        // Invalidates entry; url is a copy of its own. The handler comes last, so the connection
        // is already closed however long it takes.
        drop(peer);
        received(url);
    }
};

UrlReceiver::UrlReceiver(std::function<void(const QString& url)> received) : mState(std::make_unique<State>()) {
    mState->received = std::move(received);
    mState->path = Qor::FrontendRendezvousPath(Qor::kFrontendUrlSocket);
}

UrlReceiver::~UrlReceiver() {
    while (!mState->peers.empty()) mState->drop(mState->peers.begin()->first);
    mState->notifier.reset();
    // Without a successful listen() there is no socket file of ours to remove.
    if (mState->fd == -1) return;
    close(mState->fd);
    struct stat st {};
    if (lstat(mState->path.c_str(), &st) == 0 && st.st_dev == mState->device && st.st_ino == mState->inode) {
        unlink(mState->path.c_str());
    }
}

bool UrlReceiver::listen() {
    State& state = *mState;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct stat st {};
    // Collects one error number from either step: errno from socket, or the value BindOwnSocket
    // returns.
    int error = fd == -1 ? errno : Rendezvous::BindOwnSocket(fd, state.path);
    if (error == 0 && (::listen(fd, 16) != 0 || lstat(state.path.c_str(), &st) != 0)) error = errno;
    if (error != 0) {
        LoggerPrintErrno(error, "Cannot listen for URLs at '%s'", state.path.c_str());
        if (fd != -1) close(fd);
        return false;
    }
    // The state is filled in on success alone, so after a failed listen() the destructor sees -1
    // and leaves the path untouched.
    state.fd = fd;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(state.notifier.get(), &QSocketNotifier::activated, [&state] { state.accept(); });
    return true;
}
