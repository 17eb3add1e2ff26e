/*
 * Starts a child process with a pipe as its standard input and talks to it in lines. Send writes
 * into the pipe; Expect gathers the child's output in buffer_ and cuts it into lines, which pile
 * up in seen until SawAndForget searches and clears them. Bytes after a matched line wait in
 * buffer_ for the next Expect.
 */
#include "Tests/Opengl/DrivenProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

DrivenProgram::DrivenProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    int input[2];
    // Close-on-exec keeps the write end out of the child, where a copy would hide the end of input
    // once input_ is closed.
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    TestSupport::SpawnOptions options;
    options.stdinFd = input[0];
    options.captureStderr = false;
    options.environment = environment;
    child_ = TestSupport::Spawn(argv, options);
    close(input[0]);
    input_ = input[1];
}

DrivenProgram::~DrivenProgram() {
    close(input_);
    TestSupport::Dispose(child_);
}

bool DrivenProgram::Send(const std::string& line) {
    const std::string text = line + "\n";
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string DrivenProgram::Expect(const std::string& prefix, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call, so lines that don't match can't extend the wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            seen.push_back(line);
            // Searching backwards from position 0 can match only at the line's start.
            if (line.rfind(prefix, 0) == 0) return line;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watch {child_.stdoutFd, POLLIN, 0};
        if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) return {};
        char chunk[4096];
        const ssize_t got = read(child_.stdoutFd, chunk, sizeof(chunk));
        if (got <= 0) return {};
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

bool DrivenProgram::SawAndForget(const std::string& text) {
    bool found = false;
    for (const std::string& line : seen) found = found || line.find(text) != std::string::npos;
    seen.clear();
    return found;
}
