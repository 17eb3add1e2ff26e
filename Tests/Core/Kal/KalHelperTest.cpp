// The service's helper processes: helpers that cannot start stop the service before the guest runs, and the end of
// a helper while the guest runs stops it through the crash handler.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "Tests/Core/Kal/KalRig.h"

namespace {

using namespace KalRig;

class KalHelpers : public KalService {};

}  // namespace

TEST_F(KalHelpers, HelpersThatCannotStartStopTheService) {
    const std::string runtime = sandbox_.root() + "/runtime";
    const std::string network = runtime + "/" + Qor::kNetworkProgram;
    std::filesystem::create_directory(runtime);
    for (const char* program : {Qor::kPalProgram, Qor::kBlockDeviceProgram, Qor::kSharedFolderProgram}) {
        std::filesystem::create_symlink(RuntimeProgram(program), runtime + "/" + program);
    }
    const struct {
        const char* name;
        const char* script;  // in place of the network helper; none: missing
        std::vector<std::string> lines;
    } cases[] = {
        {"missing", nullptr,
         {"HelperParentSpawnChild: using path " + network, "Cannot exec " + network + ": No such file or directory",
          "Helper process exited prematurely"}},
        {"bad ready message", "#!/bin/sh\nprintf 'NO\\000'\n", {"Helper process sent bad ready message"}},
        {"short ready message", "#!/bin/sh\nprintf 'O'\n", {"Helper process sent bad ready message"}},
        {"ends without a word", "#!/bin/sh\nexit 3\n", {"Helper process exited prematurely"}},
    };
    configure(QOR_TEST_GUEST_KERNEL, "bus", kGuestMemory, runtime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(sandbox_.coreLog());
        RemoveTree(network);
        if (c.script != nullptr) WriteFile(network, c.script, 0755);
        Child kal = start();
        const pid_t service = kal.pid;
        EXPECT_EQ(ExitCode(WaitExit(kal)), 1);
        std::vector<std::string> lines = {"Got PID", "Spawning network helper process"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        lines.push_back("Process terminating due to fatal error");
        ExpectInOrder(log(), lines);
        EXPECT_EQ(logLine("Spawning shared folder helper process"), "");
        EXPECT_EQ(logLine("Calling entry point"), "");
        EXPECT_EQ(LineIds(logLine(c.lines.back())).first, service);
        if (c.script == nullptr) {
            // The start itself reports that the program could not be executed; no code of the service's runs in
            // the helper's process before its program does.
            EXPECT_EQ(LineIds(logLine("Cannot exec " + network)).first, service);
        }
        Dispose(kal);
    }
}

// A helper starts with a clean signal state (nothing blocked, ignored or caught, although the service blocks its
// control signals) and with the service's standard input and error, the ready pipe, and nothing else.
TEST_F(KalHelpers, AHelperStartsCleanWithOnlyItsDescriptors) {
    const std::string runtime = sandbox_.root() + "/runtime";
    std::filesystem::create_directory(runtime);
    for (const char* program : {Qor::kPalProgram, Qor::kBlockDeviceProgram, Qor::kSharedFolderProgram}) {
        std::filesystem::create_symlink(RuntimeProgram(program), runtime + "/" + program);
    }
    std::filesystem::create_symlink(TestProgram("qor-start-probe"), runtime + "/" + Qor::kNetworkProgram);
    configure(QOR_TEST_GUEST_KERNEL, "boot", kGuestMemory, runtime);
    Child kal = start();
    ASSERT_TRUE(logShows("guest: Running scenario boot")) << log();
    const pid_t network = HelperPid(log(), "network");
    ASSERT_GT(network, 0);
    ExpectCleanSignals(network);
    EXPECT_NE(ProcessStatusField(kal.pid, "SigBlk"), "0000000000000000");  // the service's own control signals
    const std::string service = "/proc/" + std::to_string(kal.pid) + "/fd/";
    const std::vector<std::string> descriptors = ProcessDescriptors(network);
    ASSERT_EQ(descriptors.size(), 3u) << testing::PrintToString(descriptors);
    EXPECT_EQ(descriptors[0], "0:" + std::filesystem::read_symlink(service + "0").string());
    EXPECT_EQ(descriptors[1].rfind("1:pipe:[", 0), 0u) << descriptors[1];
    EXPECT_EQ(descriptors[2], "2:" + std::filesystem::read_symlink(service + "2").string());
    kill(kal.pid, SIGTERM);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 0);
    Dispose(kal);
}

TEST_F(KalHelpers, HelperKilledWhileTheGuestRunsStopsTheService) {
    configure(QOR_TEST_GUEST_KERNEL, "bus");
    Child kal = start();
    ASSERT_TRUE(logShows("guest: Message receiver installed")) << log();
    const pid_t network = HelperPid(log(), "network");
    ASSERT_GT(network, 0);
    ASSERT_EQ(kill(network, SIGKILL), 0);
    EXPECT_EQ(ExitCode(WaitExit(kal)), 1);
    Dispose(kal);
    ExpectInOrder(log(), {"Child PID " + std::to_string(network) + " caught signal 9", "FRAME    IP",
                          "Terminating due to fatal error"});
    EXPECT_EQ(logLine("Guest kernel returned"), "");
    EXPECT_FALSE(FileExists(Qor::InstanceSocketPath()));
}
