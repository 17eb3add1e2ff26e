// Touch states per second from InputMapper::handleTouch to the bus (a stand-in for the service's, read by a thread
// of its own as the service's bus thread would), next to a bare Monitor client sending the same 16-slot bodies in
// the same run, and their ratio (the glue's lock, slot merge and transforms against nothing at all; at least 0.5 is
// the aim). Then game-pad updates per second through the work queue into the library (an attached Xbox 360 pad's right stick).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QEventLoop>

#include "Frontend/Console/InputMapperGlue.h"
#include "Platform/Constants.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace TestSupport;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sends count touch states with send(i) while the bus is drained; states per second.
template <typename Send>
double TouchRate(BusRig& bus, long count, Send send) {
    std::atomic<long> received {0};
    std::thread reader([&] {
        while (received < count) {
            const std::optional<BusMessage> message = bus.receive(kHangLimit);
            if (!message) return;
            if (message->header.target.type == kEndpointTouch) ++received;
        }
    });
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < count; ++i) send(i);
    reader.join();
    const double seconds = Seconds(start);
    // A rate of what never arrived means nothing.
    if (received < count) {
        fprintf(stderr, "only %ld of %ld touch states arrived\n", received.load(), count);
        exit(1);
    }
    return static_cast<double>(count) / seconds;
}

// Waits for everything queued so far while the main thread serves the handlers that hop to it (a pad's attach).
void SyncServingMainThread(InputMapper& mapper) {
    std::atomic<bool> done {false};
    std::thread waiter([&] {
        mapper.sync();
        done = true;
        QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waiter.join();
}

}  // namespace

int main(int argc, char** argv) {
    long states = 20000;
    long updates = 50000;
    bool quick = false;
    ParseBenchArguments(argc, argv, "InputMapperBench", "touch states and game-pad updates per second",
                        {{"--states", "touch states per run", &states, nullptr, 1},
                         {"--updates", "game-pad updates", &updates, nullptr, 1},
                         {"--quick", "a short run that only shows the program works", nullptr, &quick}});
    if (quick) {
        states = 500;
        updates = 500;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Sandbox sandbox;
    BusRig bus;

    InputMapper mapper;
    mapper.setupWithFolder(QOR_INPUT_MAPPER_FILES, 0, nullptr, nullptr, nullptr);
    bus.serveWhile([&] {
        mapper.connect();
        mapper.sync();
    });

    // Four fingers of a remote device moving, as handleTouch and as the bare client send them.
    const auto points = [](long i) {
        const float t = static_cast<float>(i % 1000) / 1000.0f;
        std::vector<MONITOR_TOUCH_POINT> four;
        for (int finger = 0; finger < 4; ++finger) four.push_back({t, 1.0f - t, 1});
        return four;
    };
    const double glue = TouchRate(bus, states, [&](long i) { mapper.handleTouch(points(i).data(), 4, 4); });

    int bare = -1;
    bus.serveWhile([&] { bare = MonitorConnect((sandbox.rendezvous() + "/bare").c_str()); });
    MONITOR_TOUCH_POINT sent[kMonitorTouchSlots] = {};
    const double direct = TouchRate(bus, states, [&](long i) {
        const std::vector<MONITOR_TOUCH_POINT> four = points(i);
        std::copy(four.begin(), four.end(), sent + 4);
        MonitorSendTouchState(bare, sent, kMonitorTouchSlots);
    });
    MonitorClose(bare);
    printf("touch states per second: glue %.0f, bare bus client %.0f, ratio %.2f\n", glue, direct, glue / direct);

    // Game-pad updates through the queue into the library: the right stick sweeping (a pointer moves, nothing is
    // sent).
    mapper.dispatchGamePadAttached(0, 0x045e, 0x028e);
    SyncServingMainThread(mapper);
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < updates; ++i) {
        INPUT_MAPPER_GAMEPAD state = {0, 0, -1000, static_cast<int32_t>(i % 2001) - 1000, 0, -1000, -1, 0};
        mapper.dispatchGamePadUpdate(0, state);
    }
    mapper.sync();
    printf("game-pad updates per second through the work queue: %.0f\n", static_cast<double>(updates) / Seconds(start));
    return 0;
}
