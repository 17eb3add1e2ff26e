#pragma once
// What the setup's tests share: the product tree as `cmake --install` lays it out in a temporary prefix (made once
// per test program), the user's side of it in a sandboxed home (the per-user link to the tree that the front-end
// keeps), and the test driver that runs the setup headless or with its window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Constants.h"
#include "Tests/Core/Tools/ToolsRig.h"
#include "Tests/Support/TestSupport.h"

namespace SetupRig {

using namespace TestSupport;

// "<prefix>/lib/tervalonix-orvanta" of the installed prefix; the prefix goes when the test program ends.
const std::string& InstalledTree();
const std::string& InstalledPrefix();
// The tree's CFBundleVersion.
std::string TreeVersion();

// A copy of a tree (links kept as links), for cases that change what the tree ships.
void CopyTree(const std::string& from, const std::string& to);

// Its helpers are public, for the tables of cases that use them.
class SetupTest : public ::testing::Test {
public:
    void SetUp() override { linkTree(InstalledTree()); }
    // Stops whatever the job layer runs for the sandbox (a service a case started).
    void TearDown() override { ToolsRig::KillAllJobs(); }

    // The per-user link "AppBundle" to a tree, as the front-end makes it before it asks for setup.
    void linkTree(const std::string& tree);
    // Runs the setup headless to its end, the guest display sized for the screen given.
    RunResult runSetup(const std::string& screen = "1600x900", const SpawnOptions& options = {});
    std::vector<std::string> driver(const std::string& mode, const std::vector<std::string>& extra = {}) const;

    // Moves the user to another home folder (HOME), with the link to the tree the current one had.
    void moveHome(const std::string& path);

    // A path below the per-user folder, and the user's files.
    std::string lib(const std::string& relative = "") const;
    std::string home(const std::string& relative) const { return home_ + "/" + relative; }
    std::string logFile(const std::string& name) const { return home("Library/Logs/Tervalonix Orvanta/" + name); }
    std::string setupLog() const { return ReadFile(setupLogPath()); }
    std::string setupLogPath() const { return logFile("Setup.log"); }
    // Runs Python code with the home folder, the tree and the per-user folder as its arguments; its output.
    std::string python(const std::string& code) const;
    // The tree's control tool (through the per-user Runtime link), and whether the install helper ran with the
    // command (it runs on its own: its line comes when it comes).
    RunResult control(const std::string& verb) const { return RunProgram({lib("Runtime/Qor-Control"), verb}); }
    bool helperRan(const std::string& command) const {
        return WaitForFileText(setupLogPath(), "Command: " + command);
    }

    ToolsRig::OrphanReaper reaper_;  // declared first: it reaps once the sandbox is gone
    Sandbox sandbox_;
    std::string home_ = sandbox_.home();
    std::string tree_ = InstalledTree();  // the tree the link names
};

// Python that prints what setup's files hold (plistlib, struct), and what it prints after a setup that sized the
// guest display "WIDTH HEIGHT" with the installed tree's defaults.
extern const char kContents[];
std::string ExpectedContents(const std::string& display);

// Python that has the home folder, the tree and the per-user folder in home, tree and lib, and reads a sparse
// image: image_bytes(path, length) is its first length bytes (Map and Store taken
// apart as the image format lays them out), image_size(path) its size.
extern const char kSparseReader[];

}  // namespace SetupRig
