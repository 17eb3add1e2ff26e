#pragma once
// What the connection tests share without the service: the front-end's log, a Qt event loop run until a condition
// holds, datagrams read from a Monitor socket, and a stand-in for the guest's agent in Python (agent_standin.py).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

namespace ConnectionRig {


using namespace TestSupport;
using namespace std::chrono_literals;

inline std::string FrontendLog() {
    return ReadFile(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log"));
}

// Runs the application's event loop until done() holds; false when it still does not after limit.
inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The next datagram on a Monitor socket (non-blocking), or "" after limit.
inline std::string ReceiveDatagram(int socket, std::chrono::milliseconds limit = kHangLimit) {
    pollfd entry {socket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return "";
    std::string data(65536, '\0');
    const ssize_t n = recv(socket, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

// The Python stand-in agent, read without blocking so that the event loop keeps running while a test waits.
class StandIn {
public:
    StandIn() {
        if (pipe2(input_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.stdinFd = input_[0];
        child_ = Spawn({QOR_PYTHON, QOR_TEST_CONNECTION_DIR "/agent_standin.py"}, options);
        fcntl(child_.stdoutFd, F_SETFL, O_NONBLOCK);
        if (!SpinUntil([&] { return count("PORT ") != 0; })) throw std::runtime_error("stand-in did not start");
        port_ = std::stoi(output_.substr(output_.find("PORT ") + 5));
    }
    ~StandIn() {
        close(input_[1]);
        close(input_[0]);
        Dispose(child_);
    }
    int port() const { return port_; }
    size_t count(const std::string& line) {
        char buffer[4096];
        for (ssize_t n; (n = read(child_.stdoutFd, buffer, sizeof(buffer))) > 0;) output_.append(buffer, n);
        return LinesContaining(output_, line).size();
    }
    bool shows(const std::string& line, size_t count) {
        return SpinUntil([&] { return this->count(line) >= count; });
    }
    void command(const std::string& text) {
        const size_t done = count("DONE");
        const std::string line = text + "\n";
        ASSERT_EQ(write(input_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(shows("DONE", done + 1));
    }

private:
    int input_[2] = {-1, -1};
    Child child_;
    std::string output_;
    int port_ = 0;
};

// The attaches a front-end tries, as the kernel sees them: each binds the console's socket afresh, which inotify
// reports as the creation of its path, whether or not anything is logged about it.
class SocketBinds {
public:
    explicit SocketBinds(const std::string& path) : name_(std::filesystem::path(path).filename()) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The removals too: the kernel folds an unread event into an identical one that follows it, so creations
        // alone would be counted once however many there were.
        const std::string folder = std::filesystem::path(path).parent_path();
        if (fd_ == -1 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE) == -1) {
            throw std::runtime_error("inotify failed");
        }
    }
    ~SocketBinds() { close(fd_); }
    SocketBinds(const SocketBinds&) = delete;
    SocketBinds& operator=(const SocketBinds&) = delete;

    // The binds so far (what waits is read without waiting), and when this process first saw each.
    size_t count() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof(buffer))) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_CREATE) != 0 && event->len != 0 && name_ == event->name) {
                    seen_.push_back(std::chrono::steady_clock::now());
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen_.size();
    }
    const std::vector<std::chrono::steady_clock::time_point>& seen() const { return seen_; }
    // Waits (without an event loop: for another process's binds) until count binds were seen; false after limit.
    bool waitFor(size_t wanted, std::chrono::milliseconds limit = kHangLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count() < wanted) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry {fd_, POLLIN, 0};
            poll(&entry, 1, static_cast<int>(left.count()));
        }
        return true;
    }

private:
    std::string name_;
    int fd_ = -1;
    std::vector<std::chrono::steady_clock::time_point> seen_;
};

}  // namespace ConnectionRig
