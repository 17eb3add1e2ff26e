#pragma once
// The front-end as a user runs it, next to the real service (ConnectionRig::Service: Qor-Kal as its job, the test
// guest with its agent behind the network helper's forward): preferences that need no first-run setup (the version
// record, the preferences' Version and the tree's agree), the front-end started on the test's X display as
// Qor-Frontend or as the test driver (FrontendDriver.cpp), and the requests the guest's agent logged, in order.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Common/ProductInfo.h"
#include "Frontend/Connection/Monitor.h"
#include "Tests/Frontend/Connection/ConnectionRig.h"

namespace FrontendRig {

using namespace ConnectionRig;

// The product tree the build lays out: the folder above the runtime directory.
inline std::string BuildTree() { return std::filesystem::path(QOR_RUNTIME_DIR).parent_path().string(); }

// A running front-end: its output read as it comes, commands written to the driver's input.
class Frontend {
public:
    Frontend(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
        if (pipe2(input_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        SpawnOptions options;
        options.stdinFd = input_[0];
        options.captureStderr = false;  // Qt's warnings go to the test's own output
        options.environment = environment;
        child_ = Spawn(argv, options);
        close(input_[0]);
        input_[0] = -1;
    }
    ~Frontend() {
        if (input_[1] != -1) close(input_[1]);
        Dispose(child_);
    }
    pid_t pid() const { return child_.pid; }
    Child& child() { return child_; }

    // Waits until the machine has entered state count times in all.
    bool reaches(int state, size_t count = 1) {
        const std::string line = "state " + std::to_string(state);
        return readUntil([&] {
            size_t seen = 0;
            for (const std::string& each : SplitLines(output_)) seen += each == line ? 1 : 0;
            return seen >= count;
        });
    }
    // The command port, once the driver has told it.
    int port() {
        const auto told = [&] {
            const size_t at = output_.find("port ");
            return at != std::string::npos && output_.find('\n', at) != std::string::npos;
        };
        return readUntil(told) ? std::stoi(output_.substr(output_.find("port ") + 5)) : 0;
    }
    // Waits until the output holds text (for at most limit).
    bool prints(const std::string& text, std::chrono::milliseconds limit = 120s) {
        return readUntil([&] { return output_.find(text) != std::string::npos; }, limit);
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        const size_t done = LinesContaining(output_, "done ").size();
        ASSERT_TRUE(readUntil([&] { return LinesContaining(output_, "done ").size() > done; })) << output_;
    }
    // SIGTERM, then its exit status.
    std::optional<int> quit() {
        kill(child_.pid, SIGTERM);
        return WaitExit(child_, 60s);
    }
    const std::string& output() const { return output_; }

private:
    // Reads the output as it comes until done() holds; false when it does not within the limit.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry {child_.stdoutFd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(child_.stdoutFd, buffer, sizeof(buffer));
            if (n <= 0) return done();
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    int input_[2] = {-1, -1};
    Child child_;
    std::string output_;
};

// One message the guest received and echoed to ('inpt', 0): its type ("kbrd", "tuch", ...) and body.
struct Input {
    std::string type;
    std::string body;
};

// Every message the guest echoed to socket (subscribed to GUEST_BUS_INPUT_ECHO) until count of type arrived
// (inclusive).
inline std::vector<Input> InputUntil(int socket, const std::string& type, size_t count = 1) {
    std::vector<Input> got;
    size_t seen = 0;
    while (seen < count) {
        const std::string datagram = ReceiveDatagram(socket, 60s);
        if (datagram.size() < sizeof(QOR_MESG_HEADER) + 4) {
            ADD_FAILURE() << "no input of type " << type;
            break;
        }
        uint32_t code = 0;
        memcpy(&code, datagram.data() + sizeof(QOR_MESG_HEADER), 4);
        const std::string name {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                                static_cast<char>(code >> 8), static_cast<char>(code)};
        got.push_back({name, datagram.substr(sizeof(QOR_MESG_HEADER) + 4)});
        if (name == type) ++seen;
    }
    return got;
}

// Reads what the guest echoed until nothing more comes for a moment (what earlier steps left behind).
inline void Drain(int socket) {
    while (!ReceiveDatagram(socket, 200ms).empty()) {
    }
}

// The keyboard bytes among them, as hex.
inline std::vector<std::string> KeyBytes(const std::vector<Input>& inputs) {
    std::vector<std::string> bytes;
    for (const Input& in : inputs) {
        if (in.type != "kbrd" || in.body.size() != 1) continue;
        char text[3];
        snprintf(text, sizeof(text), "%02x", static_cast<unsigned char>(in.body[0]));
        bytes.push_back(text);
    }
    return bytes;
}

// The touching slots of a 'tuch' body: slot -> (x, y).
inline std::map<int, std::pair<int, int>> Touches(const Input& in) {
    std::map<int, std::pair<int, int>> touches;
    for (int slot = 0; slot < 16 && in.body.size() == 64; ++slot) {
        uint16_t x = 0, y = 0;
        memcpy(&x, in.body.data() + 4 * slot, 2);
        memcpy(&y, in.body.data() + 4 * slot + 2, 2);
        if (x != 0xFFFF || y != 0xFFFF) touches[slot] = {x, y};
    }
    return touches;
}

class FrontendService : public Service {
protected:
    // The boot scenario with more kernel options, the agent's port forwarded, guestConfig the items of the
    // Guests/Android/Config node, androidMore more items of Guests/Android (Python), the guest kernel's path.
    void configureFrontend(const std::string& options = "", const std::string& guestConfig = "",
                           const std::string& androidMore = "", const std::string& kernel = QOR_TEST_GUEST_KERNEL) {
        androidSettings_ = "'Network': {'0': {'InboundRules': ['tcp:9999']}}, 'Config': {" + guestConfig + "}" +
                           (androidMore.empty() ? "" : ", " + androidMore);
        configure(kernel, "boot " + options);
        const std::string version = ProductInfoString(BuildTree(), "CFBundleVersion").value_or("?");
        const RunResult set = RunPython(
            "import plistlib, sys\n"
            "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
            "p['Version'] = sys.argv[2]\n"
            "with open(sys.argv[1], 'wb') as f: plistlib.dump(p, f)\n",
            {sandbox_.preferencesFile(), version});
        ASSERT_EQ(set.status, 0) << set.err;
        const std::string record = Qor::StandardizePath(Qor::kInstalledVersionFile);
        std::filesystem::create_directories(std::filesystem::path(record).parent_path());
        WriteFile(record, version);
    }

    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& more = {}) {
        // The guest devices start with the guest: sound goes nowhere (SDL's dummy driver, never the desktop's
        // daemon), and GStreamer's plugin registry is the one the device tests share, not a fresh scan per home.
        std::map<std::string, std::string> env = {{"TZ", "UTC"},
                                                  {"LANG", "C.UTF-8"},
                                                  {"LC_ALL", "C.UTF-8"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"GST_REGISTRY_1_0", kSharedGstreamerRegistry}};
        for (const auto& [key, value] : more) env[key] = value;
        return env;
    }

    std::unique_ptr<Frontend> startDriver(const std::vector<std::string>& urls = {},
                                          const std::map<std::string, std::string>& more = {}) {
        std::vector<std::string> argv = {RuntimeProgram("FrontendDriver")};
        argv.insert(argv.end(), urls.begin(), urls.end());
        return std::make_unique<Frontend>(argv, environment(more));
    }

    // The targets of the requests the guest's agent got, in order ("/settz?foo=...").
    std::vector<std::string> agentRequests() {
        std::vector<std::string> targets;
        const std::string marker = "guest: Agent request GET ";
        for (const std::string& line : LinesContaining(log(), marker)) {
            targets.push_back(line.substr(line.find(marker) + marker.size()));
        }
        return targets;
    }
    // The requests the front-end made of the guest's agent, in order, without its pings: the menu-bar agent that the
    // front-end starts advertises itself (/setwindowsagentaddr) to each new guest on its own clock, anywhere in the
    // order.
    std::vector<std::string> frontendRequests() {
        std::vector<std::string> targets;
        for (const std::string& target : agentRequests()) {
            if (!target.starts_with("/ping") && !target.starts_with("/setwindowsagentaddr")) targets.push_back(target);
        }
        return targets;
    }
    // The requests for path ("/settz"), in order.
    std::vector<std::string> agentRequests(const std::string& path) {
        std::vector<std::string> found;
        for (const std::string& target : agentRequests()) {
            if (target == path || target.starts_with(path + "?")) found.push_back(target);
        }
        return found;
    }
    bool agentGot(const std::string& path, size_t count = 1) {
        return SpinUntil([&] { return agentRequests(path).size() >= count; }, 120s);
    }
    // The query of a target as Python's parse_qs reads it, printed as "key=value" lines in key order.
    static std::string ParseQs(const std::string& target) {
        const size_t question = target.find('?');
        return RunPython("import sys, urllib.parse\n"
                         "q = urllib.parse.parse_qs(sys.argv[1], keep_blank_values=True, strict_parsing=True)\n"
                         "print(''.join(f'{k}={v}\\n' for k in sorted(q) for v in q[k]), end='')",
                         {question == std::string::npos ? "" : target.substr(question + 1)})
            .out;
    }
};

}  // namespace FrontendRig
