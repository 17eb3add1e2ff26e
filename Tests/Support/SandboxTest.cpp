// The tests' sandbox goes with the process that made it, also when that process ends in exit() without unwinding,
// and never with a forked child's exit.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;

// Runs body in a forked child, which then exits through exit() with the code body returns; the child's first line
// on the pipe comes back, with its exit code.
std::pair<std::string, int> InChild(const std::function<int(int fd)>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        exit(body(pipeFds[1]));
    }
    close(pipeFds[1]);
    std::string line;
    WaitForOutput(pipeFds[0], &line, "\n");
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {line.substr(0, line.find('\n')), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void Say(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) exit(90);
}

TEST(SandboxTest, TheFolderGoesHoweverItsProcessExits) {
    const struct {
        const char* name;
        std::function<int(int fd)> body;
    } cases[] = {
        // A process that ends in exit() with a sandbox still on its stack, or kept by a rig for its whole life.
        {"exit() without unwinding",
         [](int fd) {
             auto* sandbox = new Sandbox;
             WriteFile(sandbox->home() + "/left", "x");
             Say(fd, sandbox->root());
             return 3;
         }},
        {"the object's end",
         [](int fd) {
             std::string root;
             {
                 Sandbox sandbox;
                 root = sandbox.root();
             }
             Say(fd, FileExists(root) ? "still there" : root);
             return 4;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [root, code] = InChild(c.body);
        ASSERT_EQ(root.rfind("/tmp/qor-test-", 0), 0u) << root;
        EXPECT_GT(code, 0);
        EXPECT_FALSE(FileExists(root));
    }
}

// The child of a threadsafe death test, which the product's fatal path ends with _exit, makes its sandbox inside
// the test's, which goes with the test's.
TEST(SandboxTest, ADeathTestsChildMakesItsSandboxInTheTests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string root;
    {
        Sandbox sandbox;
        root = sandbox.root();
        EXPECT_EXIT(
            {
                Sandbox inner;
                _exit(FileExists(inner.home()) ? 1 : 2);
            },
            testing::ExitedWithCode(1), "");
        int nested = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root)) {
            if (entry.path().filename().string().rfind("qor-test-", 0) == 0) ++nested;
        }
        EXPECT_EQ(nested, 1);
    }
    EXPECT_FALSE(FileExists(root));
}

TEST(SandboxTest, AForkedChildsExitLeavesTheParentsFolders) {
    Sandbox sandbox;
    const std::string kept = sandbox.root() + "-kept";
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    RemoveAtExit(kept);
    // The child's copy of the sandbox is never destroyed (exit() does not unwind), but the exit handlers run.
    const auto [line, code] = InChild([&](int fd) {
        Say(fd, "exiting");
        return 5;
    });
    EXPECT_EQ(line, "exiting");
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(FileExists(sandbox.home()));
    EXPECT_TRUE(FileExists(kept));
    RemoveTree(kept);
    ForgetAtExit(kept);
}

}  // namespace
