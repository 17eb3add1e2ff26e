// The connection state machine against the real service, started, stopped and killed with Qor-Control, and the
// test guest's agent reached through the network helper's forward: the transitions and their callbacks in order.
// A stand-in agent in Python (the test writes the redirect file itself) gives the answers the test guest need not
// learn: 404, a cut body, a hang, and a 200 held until the service has restarted.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/Kal.h"
#include "Frontend/Connection/StateMachine.h"
#include "Tests/Frontend/Connection/ConnectionRig.h"

namespace {

using namespace ConnectionRig;
using Transitions = std::vector<int>;

// Records the callbacks in order; refuses the attachment in ENTER_CONNECTING while refuse is set.
class Recorder {
public:
    explicit Recorder(StateMachine& machine) : machine_(machine) {
        for (int t = StateMachine::LEAVE_INITIAL; t <= StateMachine::LEAVE_CONNECTED; ++t) {
            slots_[t] = {this, t};
            machine.SetCallback(static_cast<StateMachine::TRANSITION>(t), &Record, &slots_[t]);
        }
    }
    Transitions transitions;
    bool refuse = false;

private:
    struct Slot {
        Recorder* recorder;
        int transition;
    };
    static void Record(void* argument) {
        const Slot* slot = static_cast<Slot*>(argument);
        slot->recorder->transitions.push_back(slot->transition);
        if (slot->transition == StateMachine::ENTER_CONNECTING && slot->recorder->refuse) {
            slot->recorder->machine_.Disconnect();
        }
    }
    StateMachine& machine_;
    Slot slots_[8] = {};
};

Transitions Plus(Transitions transitions, const Transitions& more) {
    transitions.insert(transitions.end(), more.begin(), more.end());
    return transitions;
}

class Connection : public Service {
protected:
    bool reaches(StateMachine& machine, int state) {
        return SpinUntil([&] { return machine.GetState() == state; });
    }
    size_t frontendLines(const std::string& text) { return LinesContaining(FrontendLog(), text).size(); }
    // Waits (running the event loop) until the front-end's log holds text count times.
    bool frontendShows(const std::string& text, size_t count = 1) {
        return SpinUntil([&] { return frontendLines(text) >= count; });
    }
    bool guestShows(const std::string& text, size_t count) {
        return SpinUntil([&] { return guestLines(text) >= count; });
    }
    const std::string console_ = Qor::FrontendRendezvousPath(Qor::kFrontendConsoleSocket);
};

}  // namespace

TEST_F(Connection, FollowsTheServiceThroughStartStopKillAndRestart) {
    configureGuest();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    EXPECT_EQ(recorder.transitions, (Transitions {1, 2}));
    EXPECT_EQ(machine.GetState(), StateMachine::STOPPED);
    // An attach is tried every second, and fails without a service: the reason is logged once.
    ASSERT_TRUE(SpinUntil([&] { return machine.GetAttachFailures() >= 2; }));
    EXPECT_EQ(frontendLines("Cannot connect to peer"), 1u) << FrontendLog();
    EXPECT_EQ(recorder.transitions, (Transitions {1, 2}));

    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    Transitions expected = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(recorder.transitions, expected);
    const pid_t first = KalGetPid();
    EXPECT_GT(first, 0);
    EXPECT_GE(machine.GetMonitor(), 0);
    int length = 0;
    void* frameBuffer = machine.GetFrameBuffer(&length);
    ASSERT_NE(frameBuffer, nullptr);
    MONITOR_FRAME_BUFFER_MODE mode;
    EXPECT_EQ(MonitorCheckFrameBuffer(frameBuffer, length, &mode), kMonitorFrameBufferValid);
    EXPECT_EQ(mode.width, 320u);
    EXPECT_GE(guestLines("guest: Agent request GET /ping"), 1u);

    // Stopped in order: the pid file goes.
    EXPECT_TRUE(ToolsRig::Control({"stop"}).out.ends_with("\nStopped\n"));
    ASSERT_TRUE(reaches(machine, StateMachine::STOPPED)) << FrontendLog();
    expected = Plus(expected, {7, 2});
    EXPECT_EQ(recorder.transitions, expected);
    EXPECT_EQ(machine.GetMonitor(), -1);
    EXPECT_EQ(machine.GetFrameBuffer(&length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(frontendLines("Detected guest shutdown"), 1u);

    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    expected = Plus(expected, {3, 4, 5, 6});
    EXPECT_EQ(recorder.transitions, expected);
    const pid_t second = KalGetPid();
    EXPECT_NE(second, first);

    // Killed: the pid file stays behind and names a process that is gone (a zombie until the job layer reaps it).
    ASSERT_EQ(kill(second, SIGKILL), 0);
    ASSERT_TRUE(reaches(machine, StateMachine::STOPPED)) << FrontendLog();
    expected = Plus(expected, {7, 2});
    EXPECT_EQ(recorder.transitions, expected);
    EXPECT_TRUE(FileExists(Qor::InstancePidFile()));
    EXPECT_EQ(KalGetPid(), -1);

    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    EXPECT_EQ(recorder.transitions, Plus(expected, {3, 4, 5, 6}));
    EXPECT_NE(KalGetPid(), second);
}

// Without a service an attach is tried once a second, never twice in one (a timer that fires a little early waits
// for its time), and its failure is logged once with its reason, then as a count once a minute; once the service
// runs, the attach that succeeds says how many failed before it.
TEST_F(Connection, WithoutAServiceAnAttachIsTriedOnceASecondAndItsFailureLoggedOnce) {
    configureGuest();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    // Start's own attach and the stopped state's first tick come at once; the failures after are seen on this thread
    // right after each, so the times are theirs: eight ticks span seven seconds, where two a second take four.
    std::vector<std::chrono::steady_clock::time_point> failed;
    ASSERT_TRUE(SpinUntil([&] {
        while (failed.size() < machine.GetAttachFailures()) failed.push_back(std::chrono::steady_clock::now());
        return failed.size() >= 9;
    }));
    EXPECT_GE(failed[8] - failed[1], 5s);
    EXPECT_EQ(frontendLines("Cannot connect to peer"), 1u) << FrontendLog();
    static_assert(StateMachine::kAttachFailuresPerCount == 60);
    EXPECT_EQ(frontendLines("attempts in a row"), 0u) << FrontendLog();

    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTING)) << FrontendLog();
    const std::vector<std::string> attached = LinesContaining(FrontendLog(), "Attached to KAL after ");
    ASSERT_EQ(attached.size(), 1u) << FrontendLog();
    EXPECT_GE(std::stoul(attached[0].substr(attached[0].find(" after ") + 7)), 9u) << attached[0];
}

TEST_F(Connection, PingAnsweredWithAnEmptyBodyKeepsConnecting) {
    configureGuest("qor.ping=empty");
    startService();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4}));
    ASSERT_TRUE(guestShows("guest: Agent request GET /ping", 3)) << log();
    EXPECT_EQ(machine.GetState(), StateMachine::CONNECTING);

    control(GUEST_BUS_AGENT_ANSWER, 0, 200, AgentPayload("/ping", "pong"));
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4, 5, 6}));
}

// Out of descriptors while connected (another program's flood of connections, say), the service's pid file cannot be
// read: that is not the service gone, and the machine stays connected.
TEST_F(Connection, StaysConnectedWhileNoDescriptorIsLeft) {
    configureGuest();
    startService();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    const Transitions connected = recorder.transitions;
    // The log read through a descriptor taken before they run out.
    const int log = open(Qor::LogFilePath(std::string(Qor::kFrontendLogName) + ".log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(log, -1);
    const auto logged = [log](const char* text) {
        std::string content;
        char buffer[65536];
        for (ssize_t n; (n = pread(log, buffer, sizeof(buffer), static_cast<off_t>(content.size()))) > 0;) {
            content.append(buffer, static_cast<size_t>(n));
        }
        return content.find(text) != std::string::npos;
    };

    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) held.push_back(fd);
    // A few of the machine's checks while none is left.
    const bool checked = SpinUntil([&] {
        return logged("Cannot tell whether the service still runs") || logged("Detected guest shutdown");
    });
    for (const int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    close(log);
    EXPECT_TRUE(checked);
    EXPECT_EQ(frontendLines("Detected guest shutdown"), 0u) << FrontendLog();
    EXPECT_EQ(machine.GetState(), StateMachine::CONNECTED);
    EXPECT_EQ(recorder.transitions, connected);
}

TEST_F(Connection, EnterConnectingCallbackMayRefuseTheAttachment) {
    configureGuest();
    startService();
    StateMachine machine;
    Recorder recorder(machine);
    recorder.refuse = true;
    machine.Start(console_);
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4, 2}));
    EXPECT_EQ(machine.GetState(), StateMachine::STOPPED);
    EXPECT_EQ(machine.GetMonitor(), -1);
    EXPECT_EQ(machine.GetFrameBuffer(nullptr), nullptr);
    // The next stopped tick attaches again, and is refused again.
    ASSERT_TRUE(SpinUntil([&] { return recorder.transitions.size() >= 6; }));
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4, 2, 3, 4, 2}));

    recorder.refuse = false;
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    const Transitions& seen = recorder.transitions;
    EXPECT_EQ(Transitions(seen.end() - 4, seen.end()), (Transitions {3, 4, 5, 6}));
}

TEST_F(Connection, WithoutAForwardForTheAgentTheMachineKeepsConnecting) {
    configureGuest("", false);
    startService();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    ASSERT_TRUE(frontendShows("No network redirect rule for guest port 9999", 2));
    EXPECT_EQ(machine.GetState(), StateMachine::CONNECTING);
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4}));
}

TEST_F(Connection, FrameBufferThatComesLateIsAttachedWhenItComes) {
    configureGuest("qor.framebuffer=late");
    startService();
    StateMachine machine;
    Recorder recorder(machine);
    machine.Start(console_);
    EXPECT_EQ(recorder.transitions, (Transitions {1, 2}));
    // Tried again every second while the guest has no frame buffer; the reason is logged once.
    ASSERT_TRUE(frontendShows("Video attach request returned -1"));
    ASSERT_TRUE(SpinUntil([&] { return machine.GetAttachFailures() >= 3; }));
    EXPECT_EQ(frontendLines("Video attach request returned -1"), 1u) << FrontendLog();
    EXPECT_EQ(machine.GetState(), StateMachine::STOPPED);

    control(GUEST_BUS_FRAME_BUFFER);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    EXPECT_EQ(recorder.transitions, (Transitions {1, 2, 3, 4, 5, 6}));
}

TEST_F(Connection, OnlyA200WithABodyForTheCurrentAttachmentConnects) {
    configureGuest("", false);
    startService();
    StandIn agent;
    const auto redirect = [&] {
        WriteFile(Qor::NetworkRedirectFile("tcp", Qor::kGuestAgentPort), std::to_string(agent.port()) + "\n");
    };
    redirect();
    {
        StateMachine machine;
        machine.SetPingTimeout(3s);
        Recorder recorder(machine);
        // Not "ok" before the first ping can go out: an answered ping would connect.
        agent.command("mode 404");
        machine.Start(console_);
        for (const char* mode : {"404", "cut", "hold"}) {
            SCOPED_TRACE(mode);
            agent.command(std::string("mode ") + mode);
            ASSERT_TRUE(agent.shows(std::string("PING ") + mode, 2));
        }
        // A ping that hangs is given up after its time-out, so pings in flight stay bounded.
        ASSERT_TRUE(agent.shows("GONE", 1));
        EXPECT_EQ(machine.GetState(), StateMachine::CONNECTING);
        EXPECT_EQ(recorder.transitions, (Transitions {1, 4}));
    }

    // A 200 held until the service has restarted answers a ping of the earlier attachment: it connects nothing.
    agent.command("release");
    StateMachine machine;
    machine.SetPingTimeout(120s);
    Recorder recorder(machine);
    machine.Start(console_);
    const size_t held = agent.count("PING hold");
    ASSERT_TRUE(agent.shows("PING hold", held + 1));
    EXPECT_TRUE(ToolsRig::Control({"stop"}).out.ends_with("\nStopped\n"));
    ASSERT_TRUE(reaches(machine, StateMachine::STOPPED)) << FrontendLog();
    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTING)) << FrontendLog();
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4, 5, 2, 3, 4}));
    // The restarted service has no redirect file yet: no new ping goes out.
    agent.command("release");
    ASSERT_TRUE(agent.shows("RELEASED", 1));
    ASSERT_TRUE(frontendShows("Ignoring the guest agent's answer for an earlier connection")) << FrontendLog();
    EXPECT_EQ(machine.GetState(), StateMachine::CONNECTING);

    agent.command("mode ok");
    redirect();
    ASSERT_TRUE(reaches(machine, StateMachine::CONNECTED)) << FrontendLog();
    EXPECT_EQ(recorder.transitions, (Transitions {1, 4, 5, 2, 3, 4, 5, 6}));
}
