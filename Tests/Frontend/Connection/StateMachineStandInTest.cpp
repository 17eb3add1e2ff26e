// The connection state machine with stand-ins for everything around it, so that it also runs in the sanitized
// trees: the Python bus (fake_bus.py) hands out a frame buffer file, a shell named Qor-Kal stands in the pid file for
// the service, and the Python agent (agent_standin.py) answers the pings. Another thread reads the state all along,
// as the input mapper's work queue does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Frontend/Connection/StateMachine.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Frontend/Connection/ConnectionSupport.h"
#include "Tests/Support/FakeBus.h"

namespace {

using namespace ConnectionRig;
using namespace TestSupport;

void Record(void* argument) {
    auto* slot = static_cast<std::pair<std::vector<int>*, int>*>(argument);
    slot->first->push_back(slot->second);
}

// A process that runs Qor-Kal: a stand-in of that program (the shell) in the tree at folder, waiting on its standard
// input.
Child FakeService(const std::string& folder) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    SpawnOptions options;
    options.stdinFd = input[0];
    Child child = Spawn({StandInProgram(folder, Qor::kKalProgram), "-c", "echo ready; read line"}, options);
    close(input[0]);
    if (ReadBytes(child.stdoutFd, 6) != "ready\n") throw std::runtime_error("stand-in service did not start");
    WriteFile(Qor::InstancePidFile(), std::to_string(child.pid) + "\n");
    return child;  // input[1] stays open (and leaks into nothing: close-on-exec) until the child is killed
}

}  // namespace

TEST(StateMachineStandIn, FollowsAServiceThatDiesAndComesBack) {
    Sandbox sandbox;
    ListenerSupport::EnsureQtApplication();
    LoggerInit(Qor::kFrontendLogName);
    FakeBus bus("ok");
    const std::string frameBuffer = sandbox.root() + "/framebuffer";
    std::string bytes(4096 + 64 * 32 * 2, '\0');
    const FrameBufferHeader header {kFrameBufferMagic, 0, 4096, 64 << 19 | 32 << 6 | 16, 0, 1};
    memcpy(bytes.data(), &header, sizeof(header));
    WriteFile(frameBuffer, bytes);
    bus.command("attach 0 2 32 " + frameBuffer);
    StandIn agent;
    WriteFile(Qor::NetworkRedirectFile("tcp", Qor::kGuestAgentPort), std::to_string(agent.port()) + "\n");
    Child service = FakeService(sandbox.root() + "/first");

    StateMachine machine;
    std::vector<int> transitions;
    std::pair<std::vector<int>*, int> records[8];
    for (int t = StateMachine::LEAVE_INITIAL; t <= StateMachine::LEAVE_CONNECTED; ++t) {
        records[t] = {&transitions, t};
        machine.SetCallback(static_cast<StateMachine::TRANSITION>(t), &Record, &records[t]);
    }
    std::atomic<bool> reading {true};
    std::atomic<int> seenConnected {0};
    std::thread reader([&] {
        while (reading.load()) {
            if (machine.GetState() == StateMachine::CONNECTED) seenConnected.store(1);
        }
    });

    machine.Start(Qor::FrontendRendezvousPath("Console"));
    EXPECT_EQ(transitions, (std::vector<int> {1, 4}));
    EXPECT_TRUE(SpinUntil([&] { return machine.GetState() == StateMachine::CONNECTED; })) << FrontendLog();
    EXPECT_EQ(transitions, (std::vector<int> {1, 4, 5, 6}));

    // Killed: until it is reaped, the pid file names a zombie.
    kill(service.pid, SIGKILL);
    ASSERT_TRUE(WaitForProcessEnd(service.pid));
    EXPECT_TRUE(SpinUntil([&] { return machine.GetState() == StateMachine::STOPPED; })) << FrontendLog();
    EXPECT_EQ(transitions, (std::vector<int> {1, 4, 5, 6, 7, 2}));
    // A pid file that names a live process which is not the service attaches nothing.
    WriteFile(Qor::InstancePidFile(), std::to_string(getpid()) + "\n");
    const size_t attempts = LinesContaining(FrontendLog(), "Received video FD").size();
    // Each attempt binds the console socket anew (a freed inode number may come back: the time tells).
    const auto socketMade = [] {
        struct stat st {};
        lstat(Qor::FrontendRendezvousPath("Console").c_str(), &st);
        return std::make_tuple(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto before = socketMade();
    EXPECT_TRUE(SpinUntil([&] { return socketMade() != before; }));
    EXPECT_EQ(machine.GetState(), StateMachine::STOPPED);
    EXPECT_EQ(LinesContaining(FrontendLog(), "Received video FD").size(), attempts);

    Child again = FakeService(sandbox.root() + "/second");
    EXPECT_TRUE(SpinUntil([&] { return machine.GetState() == StateMachine::CONNECTED; })) << FrontendLog();
    EXPECT_EQ(transitions, (std::vector<int> {1, 4, 5, 6, 7, 2, 3, 4, 5, 6}));
    int length = 0;
    ASSERT_NE(machine.GetFrameBuffer(&length), nullptr);
    EXPECT_EQ(length, static_cast<int>(bytes.size()));
    // The reader may not have been scheduled yet on a busy machine: wait for it to see the state.
    EXPECT_TRUE(SpinUntil([&] { return seenConnected.load() == 1; }));
    reading.store(false);
    reader.join();
    Dispose(again);
    Dispose(service);
}

// The machine leaves INITIAL once: started again it finds itself in another state, and a machine whose record of
// its state is wrong stops (an application's fatal line aborts) rather than call the wrong callbacks.
TEST(StateMachineStandIn, StartedTwiceStops) {
    Sandbox sandbox;
    ListenerSupport::EnsureQtApplication();
    LoggerInit(Qor::kFrontendLogName);
    const std::string console = Qor::FrontendRendezvousPath("Console");
    EXPECT_EXIT(
        {
            StateMachine machine;
            machine.Start(console);
            machine.Start(console);
        },
        testing::KilledBySignal(SIGABRT), "");
    const std::string log = FrontendLog();
    EXPECT_EQ(LinesContaining(log, "StateInitialExit called from state 1").size(), 1u) << log;
}
