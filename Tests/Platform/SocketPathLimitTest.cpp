// Socket paths that cannot fit a socket address: where the limit lies, and every program that binds or connects a
// socket refusing at its start when the rendezvous root makes one of its paths too long, before it makes anything.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// A fresh folder below the sandbox whose path is exactly length bytes long.
std::string FolderOfLength(const Sandbox& sandbox, size_t length) {
    static int made = 0;
    std::string path = sandbox.root() + "/" + std::to_string(++made);
    if (path.size() >= length) throw std::runtime_error("sandbox path too long");
    path += std::string(length - path.size(), 'r');
    std::filesystem::create_directories(path);
    return path;
}

std::string Expected(const std::string& path) {
    return "Cannot use socket path " + path + ": it is " + std::to_string(path.size()) +
           " bytes long, and a socket path holds at most 107";
}

}  // namespace

// The check draws the line where the programs' binds and connects do: a path of 107 bytes binds, one of 108 is
// refused (a socket address has room for 107 and the NUL that ends them).
TEST(SocketPathLimit, IsWhereBindingDrawsIt) {
    Sandbox sandbox;
    const std::string folder = FolderOfLength(sandbox, 80);
    const std::string fits = folder + "/" + std::string(Qor::kSocketPathLimit - folder.size() - 1, 's');
    const std::string tooLong = fits + "t";
    ASSERT_EQ(fits.size(), 107u);
    EXPECT_EQ(Qor::SocketPathsTooLong({Qor::InstanceSocketPath(), fits}), "");
    EXPECT_EQ(Qor::SocketPathsTooLong({fits, tooLong, tooLong + "u"}), Expected(tooLong));
    for (const auto& [path, error] : {std::pair {fits, 0}, std::pair {tooLong, ENAMETOOLONG}}) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(Rendezvous::BindOwnSocket(fd, path), error) << path;
        close(fd);
    }
    EXPECT_TRUE(FileExists(fits));
}

// Each program, given a rendezvous root that makes one of its socket paths too long while the bus's still fits,
// stops at once: one line that names the path and the limit, a failed exit, and nothing in the root, no program
// started and nothing else done (the service loads no guest).
TEST(SocketPathLimit, EveryProgramRefusesToStartWithOneLine) {
    const std::string login = Qor::LoginName();
    const std::string bus = "/Qor-Instance-" + login + "-Socket";
    const std::string privateDir = "/Qor-Instance-" + login + "-Private";
    const pid_t self = getpid();
    struct Case {
        const char* program;
        // The path that must not fit, below the root; the root is made so that it is one byte too long.
        std::string tooLong;
        bool frontend;
    };
    const std::vector<Case> cases = {
        // The service's own bus fits, but the launcher's names in its folder, which a guest process needs, do not.
        {Qor::kKalProgram, "", false},
        // Started by this test, the launcher takes this process for the service.
        {Qor::kPalProgram, privateDir + "/" + Qor::LauncherForkReplyName(self, UINT32_MAX), false},
        {Qor::kBlockDeviceProgram, privateDir + "/device-helper-" + Qor::kBlockDeviceClient, false},
        {Qor::kNetworkProgram, privateDir + "/device-helper-" + Qor::kNetworkClient, false},
        {Qor::kSharedFolderProgram, privateDir + "/device-helper-" + Qor::kSharedFolderClient, false},
        {Qor::kFrontendProgram, "/Qor-Frontend-" + login + "-" + Qor::kFrontendInputMapperSocket, true},
    };
    Sandbox sandbox;
    WriteTestGuestPreferences(sandbox, {.kernel = QOR_TEST_GUEST_KERNEL, .bootParameters = "console=host qor.scenario=boot"});
    sandbox.writeGuid("00000000-socket-paths");
    for (const Case& each : cases) {
        SCOPED_TRACE(each.program);
        std::filesystem::remove(sandbox.coreLog());
        std::filesystem::remove(sandbox.logFolder() + "/FrontendApp.log");
        // For the service: the bus exactly at the limit.
        const size_t length = each.tooLong.empty() ? Qor::kSocketPathLimit - bus.size()
                                                   : Qor::kSocketPathLimit + 1 - each.tooLong.size();
        const std::string root = FolderOfLength(sandbox, length);
        ASSERT_LE(root.size() + bus.size(), Qor::kSocketPathLimit);
        SpawnOptions options;
        options.environment[Qor::kTestRendezvousRootVariable] = root;
        const RunResult run = RunProgram({RuntimeProgram(each.program)}, options);
        EXPECT_EQ(run.status, 1) << run.err;

        const std::string log = ReadFile(each.frontend ? sandbox.logFolder() + "/FrontendApp.log" : sandbox.coreLog());
        const std::vector<std::string> lines = LinesContaining(log, "Cannot use socket path ");
        EXPECT_EQ(lines.size(), 1u) << log;
        EXPECT_TRUE(std::filesystem::is_empty(root)) << "left in " << root;
        if (lines.size() != 1) continue;
        if (each.tooLong.empty()) {
            // The service's pid is part of the name: whichever it was, the line names that path and its length.
            const std::string named = lines[0].substr(lines[0].find("Cannot use socket path ") + 23);
            const std::string name = named.substr(0, named.find(':'));
            EXPECT_TRUE(name.starts_with(root + privateDir + "/com.tervalonix.Qor.ProcessKal-")) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(Expected(name))) << lines[0];
            EXPECT_GT(name.size(), Qor::kSocketPathLimit);
        } else {
            const std::string path = root + each.tooLong;
            ASSERT_EQ(path.size(), Qor::kSocketPathLimit + 1);
            EXPECT_TRUE(lines[0].ends_with(Expected(path))) << lines[0];
        }
        if (each.frontend) {
            // The person who started it sees the line too; the log holds nothing else.
            EXPECT_EQ(run.err, lines[0].substr(lines[0].find("Cannot use")) + "\n");
            EXPECT_EQ(SplitLines(log).size(), 1u) << log;
        } else {
            EXPECT_EQ(LinesContaining(log, "Kernel Path").size(), 0u) << log;
            if (each.tooLong.empty()) {
                EXPECT_EQ(LinesContaining(log, " Qor-Pal(").size(), 0u) << log;
            }
            const std::vector<std::string> all = SplitLines(log);
            ASSERT_FALSE(all.empty());
            EXPECT_NE(all.back().find("Process terminating due to fatal error"), std::string::npos) << log;
        }
    }
}
