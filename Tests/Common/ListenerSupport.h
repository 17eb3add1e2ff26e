#pragma once
// What the listener tests and the benchmark share: a Qt application object, a listener served on a thread of its
// own (as the programs serve it on their main thread), and a raw HTTP client on plain sockets.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ListenerSupport {

// The process's QCoreApplication, created on first use (event loops and the network stack want one).
void EnsureQtApplication();

// Runs start on a new thread, which then runs its event loop until the object goes. start creates whatever serves
// (kept alive until the thread ends, then destroyed on it) and answers the port it listens on.
class ServerThread {
public:
    using Start = std::function<std::pair<std::shared_ptr<void>, int>()>;
    explicit ServerThread(Start start);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    int port() const { return port_; }

private:
    int stop_[2] = {-1, -1};
    std::thread thread_;
    int port_ = 0;
};

// Connects to 127.0.0.1:port, sends the pieces one by one (each a write of its own, with a pause between them so
// that the server sees them in separate reads), optionally shuts down the sending side, and answers everything the
// server sends until it closes. An empty answer means the server closed without a response.
std::string Exchange(int port, const std::vector<std::string>& pieces, bool shutdownAfterSending = false);

// The socket of an open connection to 127.0.0.1:port; -1 on failure.
int Connect(int port);

struct Response {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};
// Parses a complete response as the listener writes it; status 0 when it is none.
Response ParseResponse(const std::string& raw);

}  // namespace ListenerSupport
