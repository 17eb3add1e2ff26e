// Requests per second and latency of the loopback command listener: a client on plain sockets sends one request
// per connection, one after another, to a command processor serving on its own thread. Bounded by a request count
// (--requests, default 5000) and by 20 seconds. Prints its figures; judges nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Common/CommandProcessor.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

using namespace ListenerSupport;

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    long requests = 5000;
    ParseBenchArguments(argc, argv, "HttpListenerBench", "the loopback command listener's requests per second and latency",
                        {{"--requests", "requests to send, one connection each", &requests, nullptr, 1}});
    TestSupport::Sandbox sandbox;
    LoggerInit("ListenerBench");
    // The pair hands over the processor, whose shared pointer keeps it alive while it serves, and
    // its port. Port 0 stands for a failed listen() and ends the run below.
    ServerThread server([] {
        auto processor = std::make_shared<CommandProcessor>();
        processor->addPath("/ping", [](const HttpParameters&, const std::optional<QString>&) {
            return QStringLiteral("pong");
        });
        return std::make_pair(std::shared_ptr<void>(processor), processor->listen() ? processor->port() : 0);
    });
    if (server.port() == 0) return 1;
    // The Host field has to carry the port as well, or the listener answers 403.
    const std::string request =
        "GET /ping?n=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";

    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(20);
    // The time limit is looked at between requests, so one already sent is still finished and
    // counted.
    for (int i = 0; i < requests && Clock::now() < deadline; ++i) {
        const Clock::time_point sent = Clock::now();
        // One wrong answer ends the run without figures, as the rate would no longer mean served
        // requests.
        if (ParseResponse(Exchange(server.port(), {request})).body != "pong") {
            fprintf(stderr, "request %d failed\n", i);
            return 1;
        }
        // In microseconds, from before the connection is made until the reply has been parsed.
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    // Taken before the sort, so that sorting does not count as serving time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The percentiles pick by position and the maximum is the last element, so both need ascending
    // order.
    std::sort(latencies.begin(), latencies.end());
    // Rounds the position down: with 5000 latencies, 0.99 times 4999 is 4949.01, so element 4949
    // is taken. At least one latency is needed.
    const auto percentile = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
    printf("requests: %zu in %.2f s\n", latencies.size(), seconds);
    printf("requests per second: %.0f\n", latencies.size() / seconds);
    printf("latency p50: %.0f us, p99: %.0f us, max: %.0f us\n", percentile(0.50), percentile(0.99), latencies.back());
    LoggerFini();
    return 0;
}
