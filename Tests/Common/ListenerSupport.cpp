/*
 * Runs a listener on a thread of its own and talks to it over plain loopback sockets, so that
 * tests control exactly how the bytes arrive. The ServerThread constructor blocks until the
 * listener's port is known; that port then goes to Exchange, whose raw answer ParseResponse splits
 * up. Closing the write end of the pipe is what ends the server's event loop.
 */
#include "Tests/Common/ListenerSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <sstream>
#include <stdexcept>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include "Tests/Support/TestSupport.h"

namespace ListenerSupport {

void EnsureQtApplication() {
    // QCoreApplication keeps referring to argc and argv after construction, so they must be static
    // and not locals.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

ServerThread::ServerThread(Start start) {
    EnsureQtApplication();
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::promise<int> started;
    // Everything of Qt stays on the server thread; it learns to stop from the pipe (no cross-thread Qt call).
    thread_ = std::thread([this, &started, start = std::move(start)] {
        QEventLoop loop;  // first: it gives the thread the event dispatcher the listener registers with
        // Declared after the loop and therefore destroyed before it, still on this thread, while
        // the event dispatcher exists.
        std::shared_ptr<void> server;
        int port = 0;
        std::tie(server, port) = start();
        QSocketNotifier stop(stop_[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        // Announced only once the stop notifier is connected, so even a ServerThread destroyed
        // right away can end the loop.
        started.set_value(port);
        loop.exec();
    });
    port_ = started.get_future().get();
}

ServerThread::~ServerThread() {
    // End of file makes the read end readable, which fires the notifier. That end must stay open
    // until the join, as the thread is still watching it.
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Exchange(int port, const std::vector<std::string>& pieces, bool shutdownAfterSending) {
    const int fd = Connect(port);
    if (fd == -1) return "<connect failed>";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) {
            // Not a wait for an event: a pause that makes the pieces arrive apart, and a response before the last
            // piece (a request completed too early) would show up here.
            pollfd entry {fd, POLLIN, 0};
            poll(&entry, 1, 50);
        }
        size_t done = 0;
        while (done < pieces[i].size()) {
            // May accept only part of a piece, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the server into an error return instead of a SIGPIPE that would kill the
            // test.
            const ssize_t sent = send(fd, pieces[i].data() + done, pieces[i].size() - done, MSG_NOSIGNAL);
            if (sent <= 0) break;
            done += static_cast<size_t>(sent);
        }
    }
    if (shutdownAfterSending) shutdown(fd, SHUT_WR);
    std::string response = TestSupport::ReadAll(fd);
    close(fd);
    return response;
}

// Gives back a default Response when the header has no end or the status line is not HTTP/1.1.
// From "HTTP/1.1 404 Not Found", index 9 yields 404 and index 13 "Not Found".
Response ParseResponse(const std::string& raw) {
    Response response;
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return response;
    std::istringstream header(raw.substr(0, headerEnd));
    std::string line;
    std::getline(header, line);
    if (line.rfind("HTTP/1.1 ", 0) != 0) return response;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    response.status = std::stoi(line.substr(9, 3));
    response.reason = line.size() > 13 ? line.substr(13) : "";
    while (std::getline(header, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        // Lower-case names let tests look fields up in one spelling; a repeated field keeps its
        // last value.
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        response.headers[name] = line.substr(colon + 2);
    }
    response.body = raw.substr(headerEnd + 4);
    return response;
}

}  // namespace ListenerSupport
