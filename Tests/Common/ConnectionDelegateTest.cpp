/*
 * Checks that an HTTP GET through ConnectionDelegate ends in the right calls of its success,
 * failure and error blocks. A Python server in a child process plays good and broken peers, and
 * Call() runs one request on a local event loop, noting each block's call as a line of text. The
 * tests compare those lines in order, so a block called twice, too late or not at all shows. A Qt
 * application has to exist before the network manager is made, hence the call that opens each
 * test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "Common/ConnectionDelegate.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Python's http.server with the paths of http_peer.py, on an ephemeral port.
class PythonPeer {
public:
    PythonPeer() {
        // Close-on-exec keeps the write end out of the child. If the child held a copy, its input
        // would not end when the destructor closes ours.
        if (pipe2(input_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.stdinFd = input_[0];
        child_ = Spawn({QOR_PYTHON, QOR_TEST_COMMON_DIR "/http_peer.py"}, options);
        std::string line;
        // Waits for the first line, which holds the port and shows that the peer is up. If the
        // output ends before a number came, stoi throws and the test fails there.
        for (char c; line.find('\n') == std::string::npos && read(child_.stdoutFd, &c, 1) == 1;) line += c;
        port_ = std::stoi(line);
    }
    ~PythonPeer() {
        // Must come before the wait: the end of its standard input is the peer's sign to leave.
        close(input_[1]);
        WaitExit(child_);
        Dispose(child_);
        close(input_[0]);
    }
    int port() const { return port_; }

private:
    int input_[2] = {-1, -1};
    Child child_;
    int port_ = 0;
};

// A port on which nothing listens: bound, then released.
int RefusingPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 in the address, which asks the kernel for a free one; getsockname then
    // tells which it was.
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Runs one call to its end and answers what its blocks reported, in order.
std::vector<std::string> Call(QNetworkAccessManager& manager, const QUrl& url,
                              std::chrono::milliseconds timeout = ConnectionDelegate::kTimeout) {
    std::vector<std::string> events;
    QEventLoop loop;
    // Queued, so that every block of the finished reply has run before the loop ends.
    QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer guard;
    // A hang becomes an event like the others, so it fails the comparison instead of blocking the
    // run.
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
        events.push_back("still running after 60 s");
        loop.quit();
    });
    guard.start(60000);
    const bool started = ConnectionDelegate::get(
        manager, url, [&](const QString& text) { events.push_back("success:" + text.toStdString()); },
        [&](int status) { events.push_back("failure:" + std::to_string(status)); },
        [&](const QString& description) { events.push_back("error:" + description.toStdString()); }, timeout);
    // When get() returns false no request is under way and finished would not come, so the loop
    // must not be entered. The answer is then empty.
    if (started) loop.exec();
    return events;
}

}  // namespace

TEST(ConnectionDelegate, ReducesReplyToThreeBlocks) {
    ListenerSupport::EnsureQtApplication();
    PythonPeer peer;
    QNetworkAccessManager manager;
    const auto at = [&](const char* path) { return QUrl(QString("http://127.0.0.1:%1%2").arg(peer.port()).arg(path)); };
    const struct {
        const char* path;
        std::vector<std::string> events;
    } cases[] = {
        {"/ok", {"success:hello, host \u00e9"}},
        {"/empty", {"success:"}},
        {"/missing", {"failure:404"}},
        {"/moved", {"success:hello, host \u00e9"}},
        {"/cut", {"error:Connection closed"}},
        {"/cut404", {"failure:404", "error:Connection closed"}},
    };
    // A redirect is followed to its end and reported once. A 404 that breaks off reports twice,
    // first the status and then the lost connection.
    for (const auto& c : cases) EXPECT_EQ(Call(manager, at(c.path)), c.events) << c.path;

    // The short limit replaces the default, so the stalled path ends after 300 ms, long before the
    // guard.
    EXPECT_EQ(Call(manager, at("/stall"), std::chrono::milliseconds(300)),
              std::vector<std::string> {"error:The request timed out"});
    EXPECT_EQ(Call(manager, QUrl(QString("http://127.0.0.1:%1/ping").arg(RefusingPort()))),
              std::vector<std::string> {"error:Connection refused"});
    // Neither text is a URL that can be fetched over HTTP, so no block is called, not even the
    // error one.
    EXPECT_TRUE(Call(manager, QUrl("not a url at all")).empty());
    EXPECT_TRUE(Call(manager, QUrl("file:///etc/passwd")).empty());
}

// The two paths together would call all three blocks: /ok the success one, /cut404 the failure and
// the error one.
TEST(ConnectionDelegate, NullBlocksAreSkipped) {
    ListenerSupport::EnsureQtApplication();
    PythonPeer peer;
    QNetworkAccessManager manager;
    QEventLoop loop;
    int finished = 0;
    QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, [&] {
        // Both requests run at once on one manager, so the loop may end only after the second has
        // finished.
        if (++finished == 2) loop.quit();
    }, Qt::QueuedConnection);
    ASSERT_TRUE(ConnectionDelegate::get(manager, QUrl(QString("http://127.0.0.1:%1/ok").arg(peer.port())), nullptr,
                                        nullptr, nullptr));
    ASSERT_TRUE(ConnectionDelegate::get(manager, QUrl(QString("http://127.0.0.1:%1/cut404").arg(peer.port())),
                                        nullptr, nullptr, nullptr));
    loop.exec();
    EXPECT_EQ(finished, 2);
}
