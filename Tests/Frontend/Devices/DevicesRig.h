#pragma once
// The guest devices as the console runs them, in a process of their own (DeviceHarness, driven line by line), and
// the two sides they talk to: the service's bus with the test guest's device drivers (GuestDevices.h), reached
// through a Monitor socket that carries the drivers' commands and what they relay, and a PulseAudio daemon of the
// test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frontend/Connection/Monitor.h"
#include "Tests/Guest/GuestDevices.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"
#include "Tests/Support/GuestCommand.h"

namespace DevicesRig {

using namespace TestSupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks done() until it holds, for at most limit; the checks are 5 ms apart (for conditions no event announces,
// such as a file that another process keeps writing).
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline void ShareGstreamerRegistry() { setenv("GST_REGISTRY_1_0", kSharedGstreamerRegistry, 1); }

inline std::string FrontendLog() {
    return ReadFile(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log"));
}

inline bool FrontendLogShows(const std::string& text, size_t count = 1) {
    return WaitForFileTextCount(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log"), text, count);
}

inline std::string Words(std::initializer_list<uint32_t> words) {
    std::string bytes;
    for (const uint32_t word : words) bytes.append(reinterpret_cast<const char*>(&word), sizeof(word));
    return bytes;
}

inline uint32_t WordAt(const std::string& bytes, size_t offset) {
    uint32_t word = 0;
    if (offset + 4 <= bytes.size()) memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// DeviceHarness as a child process (in the current sandbox's environment plus extra variables).
class Harness {
public:
    explicit Harness(const std::map<std::string, std::string>& environment = {}) {
        ShareGstreamerRegistry();
        // A harness that died must fail the test, not end it.
        signal(SIGPIPE, SIG_IGN);
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.environment = environment;
        options.stdinFd = input[0];
        child_ = Spawn({TestProgram("DeviceHarness")}, options);
        close(input[0]);
        input_ = input[1];
        EXPECT_EQ(answer(), "ready") << FrontendLog();
    }
    ~Harness() {
        if (input_ != -1) close(input_);
        if (child_.pid > 0) WaitExit(child_);
        Dispose(child_);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Sends a command line and returns the harness's answer ("done start", ...), or "" once it has ended.
    std::string command(const std::string& text) {
        post(text);
        return answer();
    }
    // Sends a command line without waiting for its answer.
    void post(const std::string& text) {
        const std::string sent = text + "\n";
        if (write(input_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) ADD_FAILURE() << "harness gone" << FrontendLog();
    }
    // The next answer line, waited for at most limit ("" when there is none).
    std::string answer(std::chrono::milliseconds limit = kHangLimit) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            pollfd entry {child_.stdoutFd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return "";
            char buffer[256];
            const ssize_t n = read(child_.stdoutFd, buffer, sizeof(buffer));
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // Quits and returns the wait status (nothing if it hangs).
    std::optional<int> quit() {
        command("quit");
        close(input_);
        input_ = -1;
        return WaitExit(child_);
    }
    // The wait status once the harness has ended by itself.
    std::optional<int> ended() { return WaitExit(child_); }
    pid_t pid() const { return child_.pid; }
    // What the harness wrote on standard error (sanitizer reports), once it has ended.
    std::string errors() { return child_.stderrFd == -1 ? "" : ReadAll(child_.stderrFd, 5s); }

private:
    Child child_;
    int input_ = -1;
    std::string pending_;
};

// One message a device sent to the guest, as the guest's drivers relay it: the device's endpoint type and the body.
struct Relayed {
    uint32_t endpoint;
    std::string body;
};

// The test's Monitor socket to the test guest: subscribed to 'ctrl' (the commands' acknowledgements) and to the
// relay endpoint. A thread reads it all the time, so the guest's relaying never backs up into the bus.
class GuestLink {
public:
    explicit GuestLink(const std::string& path) {
        socket_ = MonitorConnect(path.c_str());
        EXPECT_NE(socket_, -1);
        EXPECT_EQ(MonitorSubscribe(socket_, GUEST_BUS_CONTROL), 0);
        EXPECT_EQ(MonitorSubscribe(socket_, GUEST_DEVICE_RELAY), 0);
        reader_ = std::thread(&GuestLink::Read, this);
    }
    ~GuestLink() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            ending_ = true;
        }
        reader_.join();
        if (socket_ != -1) MonitorClose(socket_);
    }
    GuestLink(const GuestLink&) = delete;
    GuestLink& operator=(const GuestLink&) = delete;

    // Sends a command and waits for its acknowledgement (QUIT has none: wait is false for it).
    void command(uint32_t operation, uint32_t type = 0, int32_t id = 0, uint32_t count = 0, uint32_t size = 0,
                 const std::string& payload = "", bool wait = true) {
        const std::string message = GuestCommandMessage({operation, type, id, count, size}, payload);
        size_t acks;
        {
            std::lock_guard<std::mutex> lock(lock_);
            acks = acks_.size();
        }
        ASSERT_EQ(MonitorSend(socket_, reinterpret_cast<const QOR_MESG_HEADER*>(message.data())), 0);
        if (!wait) return;
        std::unique_lock<std::mutex> lock(lock_);
        const bool acknowledged = arrived_.wait_for(lock, kHangLimit, [&] {
            for (size_t i = acks; i < acks_.size(); ++i) {
                if (acks_[i] == operation) return true;
            }
            return false;
        });
        ASSERT_TRUE(acknowledged) << "no acknowledgement for operation " << operation;
    }
    // A raw body to a device endpoint, as the guest's driver sends it.
    void raw(uint32_t endpoint, const std::string& body) { command(GUEST_DEVICE_RAW, endpoint, 0, 0, 0, body); }

    GUEST_DEVICE_COUNTERS counters() {
        size_t seen;
        {
            std::lock_guard<std::mutex> lock(lock_);
            seen = countersSeen_;
        }
        command(GUEST_DEVICE_REPORT);
        std::unique_lock<std::mutex> lock(lock_);
        EXPECT_TRUE(arrived_.wait_for(lock, kHangLimit, [&] { return countersSeen_ > seen; }));
        return counters_;
    }
    // Asks for the counters until they satisfy done.
    bool countersReach(const std::function<bool(const GUEST_DEVICE_COUNTERS&)>& done,
                       std::chrono::milliseconds limit = kHangLimit) {
        return PollUntil([&] { return done(counters()); }, limit);
    }

    // Waits for the first relayed message not yet taken that satisfies match, and takes it and everything before it.
    std::optional<Relayed> next(const std::function<bool(const Relayed&)>& match,
                                std::chrono::milliseconds limit = kHangLimit) {
        std::unique_lock<std::mutex> lock(lock_);
        std::optional<Relayed> found;
        arrived_.wait_for(lock, limit, [&] {
            while (!relayed_.empty()) {
                Relayed front = std::move(relayed_.front());
                relayed_.pop_front();
                if (match(front)) {
                    found = std::move(front);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The next relayed message of an endpoint whose first word is type.
    std::optional<Relayed> next(uint32_t endpoint, uint32_t type, std::chrono::milliseconds limit = kHangLimit) {
        return next([&](const Relayed& r) { return r.endpoint == endpoint && WordAt(r.body, 0) == type; }, limit);
    }
    // Forgets every relayed message so far.
    void drop() {
        std::lock_guard<std::mutex> lock(lock_);
        relayed_.clear();
    }

private:
    void Read() {
        std::string data(65536, '\0');
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (ending_) return;
            }
            pollfd entry {socket_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const ssize_t n = recv(socket_, data.data(), data.size(), 0);
            if (n < static_cast<ssize_t>(sizeof(QOR_MESG_HEADER) + 4)) continue;
            QOR_MESG_HEADER header;
            memcpy(&header, data.data(), sizeof(header));
            const std::string body = data.substr(sizeof(header), static_cast<size_t>(n) - sizeof(header));
            std::lock_guard<std::mutex> lock(lock_);
            if (header.target.type == GUEST_BUS_CONTROL) {
                acks_.push_back(WordAt(body, 0));
            } else if (WordAt(body, 0) == GUEST_DEVICE_COUNTERS_TAG && body.size() >= 4 + sizeof(counters_)) {
                memcpy(&counters_, body.data() + 4, sizeof(counters_));
                ++countersSeen_;
            } else {
                relayed_.push_back({WordAt(body, 0), body.substr(4)});
            }
            arrived_.notify_all();
        }
    }

    int socket_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    bool ending_ = false;
    std::vector<uint32_t> acks_;
    std::deque<Relayed> relayed_;
    GUEST_DEVICE_COUNTERS counters_ {};
    size_t countersSeen_ = 0;
};

// A PulseAudio daemon of the test's own: private runtime and home folders, its socket in the sandbox, a null sink
// as the default sink and a 440 Hz sine source as the default source. clientEnvironment() points SDL, paplay, parec
// and pactl at it.
class PulseDaemon {
public:
    explicit PulseDaemon(const std::string& folder) : folder_(folder) {
        for (const char* sub : {"/run", "/home"}) std::filesystem::create_directories(folder_ + sub);
        SpawnOptions options;
        options.environment = {{"XDG_RUNTIME_DIR", folder_ + "/run"}, {"HOME", folder_ + "/home"}};
        options.captureStdout = false;
        daemon_ = Spawn({"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                         "--log-target=stderr", "--log-level=error",
                         "-L", "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1",
                         "-L", "module-null-sink sink_name=guestsink rate=44100",
                         "-L", "module-sine-source source_name=tone rate=44100 frequency=440"},
                        options);
        ready_ = PollUntil([&] { return pactl({"info"}).status == 0; });
        ready_ = ready_ && pactl({"set-default-sink", "guestsink"}).status == 0 &&
                 pactl({"set-default-source", "tone"}).status == 0;
    }
    ~PulseDaemon() { Dispose(daemon_); }

    bool ready() const { return ready_; }
    std::string socket() const { return folder_ + "/run/native"; }
    std::map<std::string, std::string> clientEnvironment() const {
        return {{"PULSE_SERVER", "unix:" + socket()}, {"XDG_RUNTIME_DIR", folder_ + "/run"},
                {"SDL_AUDIODRIVER", "pulseaudio"}};
    }
    RunResult pactl(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {"/usr/bin/pactl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SpawnOptions options;
        options.environment = clientEnvironment();
        return RunProgram(argv, options);
    }
    // The recording streams ("source outputs") of a process.
    bool recording(pid_t pid) const {
        const RunResult list = pactl({"list", "source-outputs"});
        return list.out.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos;
    }

private:
    std::string folder_;
    Child daemon_;
    bool ready_ = false;
};

}  // namespace DevicesRig
