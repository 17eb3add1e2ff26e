// Prints how many loopback commands per second the front-end answers while it is connected to the real service
// (the test guest kernel), next to Python's http.server serving a small file, measured in the same run with the same
// client: one request per connection, one after the other, as the guest's agent makes them. The commands alternate
// between /switchorientation and /topActivityInfo with a body of 1 KiB.
// "--quick" shortens every run (a smoke run for the test suite).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Constants.h"
#include "Tests/Frontend/Console/FrontendBenchSetup.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "FrontendBench: %s\n", what.c_str());
    exit(1);
}

// One request on a connection of its own; the whole reply, which must say 200 and end with body.
void Request(int port, const std::string& request, const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) Fail("cannot connect");
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        Fail("cannot send");
    }
    std::string reply;
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (reply.find(" 200 ") == std::string::npos || !reply.ends_with(body)) Fail("unexpected reply: " + reply);
}

double Seconds(long count, const std::function<void(long)>& one) {
    return SecondsOf([&] {
        for (long i = 0; i < count; ++i) one(i);
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    ParseBenchArguments(argc, argv, "FrontendBench",
                        "the connected front-end's loopback commands per second next to Python's http.server",
                        {{"--quick", "short runs that only show the programs work", nullptr, &quick}});
    const long count = quick ? 20 : 2000;

    Sandbox sandbox;
    WriteFrontendBenchUser(sandbox, 320, 200);

    SpawnOptions quiet;
    quiet.captureStdout = false;
    quiet.captureStderr = false;
    Child kal = Spawn({RuntimeProgram(Qor::kKalProgram)}, quiet);
    if (!WaitForFileText(sandbox.coreLog(), "guest: Network up at 10.0.2.15", 120s)) {
        Dispose(kal);
        Fail("the service did not start; see " + sandbox.coreLog());
    }
    SpawnOptions driver;
    driver.captureStderr = false;
    Child frontend = Spawn({RuntimeProgram("FrontendDriver")}, driver);
    std::string output;
    if (!WaitForOutput(frontend.stdoutFd, &output, "state 3\n", 120s)) Fail("the front-end did not connect");
    if (!WaitForOutput(frontend.stdoutFd, &output, "port ", 60s) ||
        !WaitForOutput(frontend.stdoutFd, &output, "\n", 60s)) {
        Fail("the front-end has no command port");
    }
    const int port = std::stoi(output.substr(output.find("port ") + 5));

    // Python's server, on a port of its choosing, serving a file about as large as the commands' answers.
    const std::string folder = sandbox.root() + "/served";
    RunProgram({"/bin/mkdir", "-p", folder});
    WriteFile(folder + "/small.txt", "ok");
    Child python = Spawn({QOR_PYTHON, "-u", "-c",
                          "import functools, http.server, sys\n"
                          "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                          "    def log_message(self, *args): pass\n"
                          "handler = functools.partial(Quiet, directory=sys.argv[1])\n"
                          "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
                          "print('PORT', server.server_address[1], flush=True)\n"
                          "server.serve_forever()\n",
                          folder},
                         driver);
    std::string served;
    if (!WaitForOutput(python.stdoutFd, &served, "\n", 60s)) Fail("http.server did not start");
    const int pythonPort = std::stoi(served.substr(served.find("PORT ") + 5));

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string orientation = "GET /switchorientation?orientation=0 HTTP/1.1\r\n" + host + "\r\n";
    std::string form = "packageName=com.example.game&activityName=";
    form += std::string(1024 - form.size(), 'A');
    const std::string activity = "POST /topActivityInfo HTTP/1.1\r\n" + host +
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(form.size()) + "\r\n\r\n" + form;
    const std::string file = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pythonPort) + "\r\n\r\n";

    // Alternating rounds, the best of each: a busy machine slows both alike.
    double frontendBest = 1e9, pythonBest = 1e9;
    for (int round = 0; round < 3; ++round) {
        frontendBest = std::min(frontendBest, Seconds(count, [&](long i) {
                                    Request(port, i % 2 == 0 ? orientation : activity, "ok");
                                }));
        pythonBest = std::min(pythonBest, Seconds(count, [&](long) { Request(pythonPort, file, "ok"); }));
    }
    const double n = static_cast<double>(count);
    printf("Loopback commands while connected: front-end %.0f req/s (/switchorientation and /topActivityInfo with "
           "1 KiB), python3 http.server %.0f req/s (a small file), ratio %.2f\n",
           n / frontendBest, n / pythonBest, pythonBest / frontendBest);

    Dispose(python);
    kill(frontend.pid, SIGTERM);
    WaitExit(frontend, 60s);
    kill(kal.pid, SIGUSR1);
    const std::optional<int> status = WaitExit(kal, 60s);
    Dispose(kal);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
