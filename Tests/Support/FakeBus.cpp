/*
 * Runs a Python script as a child and talks to it in lines, commands through its standard input,
 * answers and events from its standard output. Both kinds share one stream: command takes the very
 * next line as its answer, so earlier events must have been read by then.
 */
#include "Tests/Support/FakeBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace TestSupport {

FakeBus::FakeBus(const std::string& mode) {
    const std::vector<std::string> argv = {QOR_PYTHON, SupportFile("fake_bus.py"), mode};
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    SpawnOptions options;
    options.captureStderr = false;
    options.stdinFd = input[0];
    child_ = Spawn(argv, options);
    close(input[0]);
    commands_ = input[1];
    const std::string first = readLine();
    if (first != "READY") throw std::runtime_error("fake bus did not start: " + first);
}

FakeBus::~FakeBus() {
    close(commands_);
    Dispose(child_);
}

std::string FakeBus::readLine() {
    std::string line;
    for (;;) {
        // One byte at a time, so that nothing after the line feed is taken from the pipe and lost
        // to the next call.
        const std::string c = ReadBytes(child_.stdoutFd, 1);
        if (c.empty() || c == "\n") return line;
        line += c;
    }
}

void FakeBus::command(const std::string& text) {
    const std::string line = text + "\n";
    if (write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("fake bus command failed");
    }
    const std::string answer = readLine();
    if (answer != "SENT") throw std::runtime_error("fake bus did not send: " + answer);
}

}  // namespace TestSupport
