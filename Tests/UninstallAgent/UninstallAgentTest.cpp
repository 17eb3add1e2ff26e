// The uninstall agent as its job runs it, in a sandboxed home whose desktop data folders (XDG_DATA_HOME and
// XDG_DATA_DIRS) the test lays out, with a stand-in for the user-data uninstaller that only says it ran.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"
#include "UninstallAgent/FrontendLookup.h"

using namespace TestSupport;

namespace {

// One run of the agent. The steps of a case share a sandbox, so files, and whatever the agent
// remembers from one run to the next, carry over into the following step.
struct Step {
    std::function<void(const Sandbox&)> prepare;
    std::vector<std::string> args;
    // "%t" stands for the AppBundle link in the user's home and "%s" for the sandbox's root. An
    // empty list means that the run must add nothing to the log.
    std::vector<std::string> lines;  // what this run adds to the log, after the line prefix ("%p": the program)
    bool uninstalled = false;        // the stand-in uninstaller ran
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The command is a symbolic link into the tree, so removing the prefix takes both away together.
std::string Program(const Sandbox& s) { return s.root() + "/prefix/bin/tervalonix-orvanta"; }
std::string Tree(const Sandbox& s) { return s.root() + "/prefix/lib/tervalonix-orvanta"; }
std::string PerUser(const Sandbox& s) { return s.home() + "/Library/Tervalonix Orvanta"; }

// The program is quoted in Exec, so a path with spaces would stay one argument.
void Entry(const std::string& folder, const std::string& program) {
    std::filesystem::create_directories(folder + "/applications");
    WriteFile(folder + "/applications/com.Tervalonix.Orvanta.Frontend.desktop",
              "[Desktop Entry]\nType=Application\nName=Tervalonix Orvanta\nExec=\"" + program + "\" %u\n");
}
// The product as an install leaves it: the tree, the command and the entry in the user's data folder, the link.
void Installed(const Sandbox& s) {
    std::filesystem::create_directories(Tree(s) + "/Runtime");
    std::filesystem::create_directories(std::filesystem::path(Program(s)).parent_path());
    WriteFile(Tree(s) + "/Runtime/Qor-Frontend", "", 0755);
    // The target is relative to prefix/bin, the folder of the link, so it resolves to prefix/lib.
    // Both folders have to exist before this, since creating a link makes no parents.
    std::filesystem::create_symlink("../lib/tervalonix-orvanta/Runtime/Qor-Frontend", Program(s));
    Entry(s.root() + "/data-home", Program(s));
    std::filesystem::create_directories(PerUser(s) + "/Uninstall");
    // This link lies outside the prefix. It dangles once the prefix is removed and works again as
    // soon as the tree folder is recreated, which a later case relies on.
    std::filesystem::create_directory_symlink(Tree(s), PerUser(s) + "/AppBundle");
}
void Removed(const Sandbox& s) { RemoveTree(s.root() + "/prefix"); }  // the entry stays, naming nothing
// Needs the Uninstall folder that Installed makes. The script leaves its mark in HOME, which is
// the sandbox's home, and mode 0755 lets it be executed.
void StandIn(const Sandbox& s) {
    WriteFile(PerUser(s) + "/Uninstall/Clear Tervalonix User Data", "#!/bin/sh\necho ran > \"$HOME/uninstalled\"\n",
              0755);
}
// For a step that runs the agent again on exactly what the previous step left.
void Nothing(const Sandbox&) {}

const char kMissing[] = "Cannot find frontend bundle";
const char kFirst[] = "Frontend missing for the first time, uninstalling if it is still missing on the next run";

}  // namespace

// Each case is a history of runs. The agent has to remember a missing frontend between separate
// processes, and a run that finds it, or cannot tell, has to clear that memory.
TEST(UninstallAgent, StartsTheUninstallerOnlyOnceTheFrontendWasCertainlyMissingTwiceInARow) {
    const std::vector<Case> cases = {
        {"the entry names a program that is there",
         {{Installed, {}, {}}, {Nothing, {"-v"}, {"Checking for Orvanta", "Found frontend at '%p'"}}}},
        {"the entry lies in a system data folder",
         {{[](const Sandbox& s) {
               // The entry moves from the user's data folder to the second folder of
               // XDG_DATA_DIRS. The first one there does not exist, so the look-up has to go past
               // it.
               Installed(s);
               RemoveTree(s.root() + "/data-home/applications");
               Entry(s.root() + "/system-data", Program(s));
           },
           {"-v"},
           {"Checking for Orvanta", "Found frontend at '%p'"}}}},
        {"no entry, but the tree is there",
         {{[](const Sandbox& s) {
               // Without an entry, the frontend is found through the per-user link, so the logged
               // path is the link's and not that of the tree it points to.
               Installed(s);
               RemoveTree(s.root() + "/data-home/applications");
           },
           {"-v"},
           {"Checking for Orvanta", "Found frontend at '%t'"}}}},
        {"gone twice: the uninstaller runs",
         {{[](const Sandbox& s) {
               Installed(s);
               StandIn(s);
               Removed(s);
           },
           {},
           {kMissing, kFirst}},
          {Nothing, {}, {kMissing, "Running uninstaller"}, true}}},
        {"gone twice without an uninstaller",
         {{[](const Sandbox& s) {
               Installed(s);
               Removed(s);
           },
           {"-v"},
           {"Checking for Orvanta", kMissing, kFirst}},
          {Nothing,
           {},
           {kMissing, "Running uninstaller", "Cannot launch uninstaller: No such file or directory"}}}},
        {"a look-up that fails breaks the row",
         {{[](const Sandbox& s) {
               Installed(s);
               StandIn(s);
               Removed(s);
           },
           {},
           {kMissing, kFirst}},
          {[](const Sandbox& s) { std::filesystem::create_directories(s.root() + "/system-data/applications/"
                                                                      "com.Tervalonix.Orvanta.Frontend.desktop"); },
           {},
           {"Cannot look for frontend at '%s/system-data/applications/com.Tervalonix.Orvanta.Frontend.desktop': Is a "
            "directory"}},
          {[](const Sandbox& s) { RemoveTree(s.root() + "/system-data"); }, {}, {kMissing, kFirst}}}},
        {"found again in between breaks the row",
         {{[](const Sandbox& s) {
               Installed(s);
               StandIn(s);
               Removed(s);
           },
           {},
           {kMissing, kFirst}},
          {[](const Sandbox& s) {
               // The command is still gone, but an empty tree folder makes the per-user link
               // resolve, and that alone counts as found. Without -v this logs nothing, so only
               // the third run's first-time line shows that the count began anew.
               std::filesystem::create_directories(Tree(s));
           },
           {},
           {}},
          {[](const Sandbox& s) { RemoveTree(Tree(s)); }, {}, {kMissing, kFirst}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case keeps one history from leaking into the next.
        Sandbox sandbox;
        SpawnOptions desktop;
        desktop.environment["XDG_DATA_HOME"] = sandbox.root() + "/data-home";
        desktop.environment["XDG_DATA_DIRS"] = sandbox.root() + "/nothing:" + sandbox.root() + "/system-data";
        const std::string log = sandbox.logFolder() + "/Uninstall.log";
        // The log grows over the steps of a case; this is how many lines earlier runs wrote, so
        // that each step checks only its own.
        size_t logged = 0;
        for (const Step& step : c.steps) {
            step.prepare(sandbox);
            std::vector<std::string> argv = {RuntimeProgram(Qor::kUninstallAgentProgram)};
            argv.insert(argv.end(), step.args.begin(), step.args.end());
            const RunResult run = RunProgram(argv, desktop);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            // The empty text is contained in every line, so this takes the whole log.
            const std::vector<std::string> lines = LinesContaining(ReadFile(log), "");
            // Has to be an assertion that stops the test, as the loop below indexes the log by the
            // expected count.
            ASSERT_EQ(lines.size(), logged + step.lines.size()) << ReadFile(log);
            for (size_t i = 0; i < step.lines.size(); ++i) {
                std::string expected = step.lines[i];
                for (const auto& [mark, value] : {std::pair{"%p", Program(sandbox)}, {"%t", PerUser(sandbox) + "/AppBundle"},
                                                  {"%s", sandbox.root()}}) {
                    // Replaces the first occurrence of each mark; 2 is the length of a mark.
                    if (const size_t at = expected.find(mark); at != std::string::npos) expected.replace(at, 2, value);
                }
                // Only the end of the line is compared, because the prefix before "): " is not
                // fixed by the test.
                EXPECT_TRUE(lines[logged + i].ends_with("): " + expected)) << lines[logged + i];
            }
            logged = lines.size();
            if (step.uninstalled) {
                // Waits instead of looking once, so the check also holds if the script writes its
                // mark after the agent has ended.
                EXPECT_TRUE(WaitForFileText(sandbox.home() + "/uninstalled", "ran"));
            }
        }
    }
}

// Covers a repeated flag, a stray word and the flag in the wrong case. The log is checked once
// after all three runs, so none of them may have created it.
TEST(UninstallAgent, AnyArgumentButOneVerboseFlagGetsTheUsageTextAndWritesNoLog) {
    Sandbox sandbox;
    const std::string program = RuntimeProgram(Qor::kUninstallAgentProgram);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-v", "-v"}, {"x"}, {"-V"}}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult run = RunProgram(argv);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Usage: " + program + " [-v]\n");
    }
    EXPECT_FALSE(FileExists(sandbox.logFolder() + "/Uninstall.log"));
}

TEST(DesktopEntryProgram, IsTryExecOrExecsFirstArgumentOfTheEntrysOwnGroup) {
    // The third entry holds two backslashes and a quote inside the quoted argument: the first
    // unescaping turns the two backslashes into one, and the quoting rules then turn backslash and
    // quote into a plain quote. The others show that TryExec wins over Exec, that spaces around
    // "=" and a carriage return are dropped, and that an Exec of another group is never used, even
    // when the entry's own group has none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[Desktop Entry]\nExec=/opt/o/bin/tervalonix-orvanta %u\n", "/opt/o/bin/tervalonix-orvanta"},
        {"[Desktop Entry]\nExec=\"/opt/my apps/bin/tervalonix-orvanta\" %u\n", "/opt/my apps/bin/tervalonix-orvanta"},
        {"[Desktop Entry]\nExec=\"/opt/a\\\\\"b/run\" %u\n", "/opt/a\"b/run"},
        {"[Desktop Entry]\nTryExec=/usr/bin/orvanta\nExec=orvanta-wrapper %u\n", "/usr/bin/orvanta"},
        {"[Desktop Entry]\nExec = tervalonix-orvanta\r\n", "tervalonix-orvanta"},
        {"# comment\n[Desktop Action New]\nExec=/wrong\n[Desktop Entry]\nName=x\n", ""},
        {"[Other]\nExec=/wrong\n", ""},
        {"", ""},
    };
    for (const auto& [content, program] : cases) EXPECT_EQ(DesktopEntryProgram(content), program) << content;
}
