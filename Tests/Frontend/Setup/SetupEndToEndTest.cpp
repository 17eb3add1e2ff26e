// The first-run setup end to end: the steps run headless by the test driver, against the product tree that
// `cmake --install` laid out in a temporary prefix, in a sandboxed home. Python (os, plistlib, struct) reads back
// what setup left; the job layer, the control tool and the service itself show that it works. The Part's edge
// cases are in SetupEdgeTest.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Platform/ProcessTable.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Frontend/Setup/SetupRig.h"

namespace {

using namespace SetupRig;
using namespace std::chrono_literals;

// Runs setup, the service and the uninstall tools as child processes in a sandboxed home, then
// judges them by the files, preferences and logs they leave. The fixture supplies the home and the
// link to the installed tree, and the Python helper gets those paths as variables. Most of the
// tests here run setup first, because the jobs, the images and the uninstall programs exist in the
// home only after it. What makes setup run again is the installed version record: a test rewrites
// it to stage an upgrade or deletes it to stage a first run.
const char* const kLabels[] = {"com.Tervalonix.Orvanta.Service", "com.Tervalonix.Orvanta.LogRotator",
                               "com.Tervalonix.Orvanta.UpdaterAgent", "com.Tervalonix.Orvanta.UninstallAgent"};

// The per-user layout as Python's os sees it: one line per path, its kind and mode or link target.
const char kLayout[] = R"(
import os, stat
paths = ['Library/Tervalonix Orvanta', 'Library/Tervalonix Orvanta/AppBundle', 'Library/Tervalonix Orvanta/Runtime',
         'Library/Tervalonix Orvanta/Android', 'Library/Tervalonix Orvanta/Uninstall',
         'Library/Tervalonix Orvanta/InstalledVersion.txt']
for image in ['Root', 'Prebundled', 'Data', 'SDCard']:
    paths += ['Library/Tervalonix Orvanta/Android/%s.sparsefs' % image + leaf for leaf in ['', '/Map', '/Store']]
paths += ['Library/Tervalonix Orvanta/Uninstall/' + name
          for name in ['Qor-UninstallAgent', 'Clear Tervalonix User Data', 'Qor-InstallHelper']]
paths += ['Library/Preferences/com.Tervalonix.Orvanta.plist', 'Library/Preferences/com.Tervalonix.Orvanta.Guid.plist',
          'Library/LaunchAgents']
paths += ['Library/LaunchAgents/com.Tervalonix.Orvanta.%s.plist' % job
          for job in ['Service', 'LogRotator', 'UpdaterAgent', 'UninstallAgent']]
for path in paths:
    st = os.lstat(home + '/' + path)
    if stat.S_ISLNK(st.st_mode):
        kind = 'link ' + os.readlink(home + '/' + path).replace(tree, 'TREE')
    else:
        kind = ('folder ' if stat.S_ISDIR(st.st_mode) else 'file ') + oct(stat.S_IMODE(st.st_mode))
    print(path, '|', kind)
)";

// Compared as one text with the script's output, so the rows must keep the order in which the
// script builds its list of paths. It uses lstat, so a link is reported as a link and not as what
// it points to, and the temporary prefix is replaced by TREE to make the text the same on every
// run. Runtime is a relative link through AppBundle, so pointing AppBundle at another tree moves
// both.
const char kExpectedLayout[] =
    "Library/Tervalonix Orvanta | folder 0o755\n"
    "Library/Tervalonix Orvanta/AppBundle | link TREE\n"
    "Library/Tervalonix Orvanta/Runtime | link AppBundle/Runtime\n"
    "Library/Tervalonix Orvanta/Android | folder 0o755\n"
    "Library/Tervalonix Orvanta/Uninstall | folder 0o755\n"
    "Library/Tervalonix Orvanta/InstalledVersion.txt | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Root.sparsefs | folder 0o755\n"
    "Library/Tervalonix Orvanta/Android/Root.sparsefs/Map | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Root.sparsefs/Store | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Prebundled.sparsefs | folder 0o755\n"
    "Library/Tervalonix Orvanta/Android/Prebundled.sparsefs/Map | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Prebundled.sparsefs/Store | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Data.sparsefs | folder 0o755\n"
    "Library/Tervalonix Orvanta/Android/Data.sparsefs/Map | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/Data.sparsefs/Store | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/SDCard.sparsefs | folder 0o755\n"
    "Library/Tervalonix Orvanta/Android/SDCard.sparsefs/Map | file 0o644\n"
    "Library/Tervalonix Orvanta/Android/SDCard.sparsefs/Store | file 0o644\n"
    "Library/Tervalonix Orvanta/Uninstall/Qor-UninstallAgent | file 0o755\n"
    "Library/Tervalonix Orvanta/Uninstall/Clear Tervalonix User Data | file 0o755\n"
    "Library/Tervalonix Orvanta/Uninstall/Qor-InstallHelper | file 0o755\n"
    "Library/Preferences/com.Tervalonix.Orvanta.plist | file 0o644\n"
    "Library/Preferences/com.Tervalonix.Orvanta.Guid.plist | file 0o644\n"
    "Library/LaunchAgents | folder 0o755\n"
    "Library/LaunchAgents/com.Tervalonix.Orvanta.Service.plist | file 0o644\n"
    "Library/LaunchAgents/com.Tervalonix.Orvanta.LogRotator.plist | file 0o644\n"
    "Library/LaunchAgents/com.Tervalonix.Orvanta.UpdaterAgent.plist | file 0o644\n"
    "Library/LaunchAgents/com.Tervalonix.Orvanta.UninstallAgent.plist | file 0o644\n";

class SetupEndToEnd : public SetupTest {};

}  // namespace

// Takes a home from nothing to a running guest: setup, its files, its jobs, then start and stop
// through the control tool. The order matters, since the control tool can start only a job that
// setup has installed, and the last launch needs the version record that the first one wrote.
TEST_F(SetupEndToEnd, AFirstRunLaysOutTheUsersFilesInstallsTheJobsAndTheServiceStarts) {
    std::filesystem::remove_all(home("Library/Preferences"));  // a home that never saw the product
    const RunResult setup = runSetup("1920x1080");
    ASSERT_EQ(setup.status, 0) << setup.out << setupLog();
    // There are twelve steps, and each line gives the share reached with that step counted in: the
    // first is 100 / 12 = 8.33, the seventh 700 / 12 = 58.33. The whole output is compared, so
    // adding a step changes nearly every percentage; with thirteen the first would read 7.69.
    EXPECT_EQ(setup.out,
              "progress 8.33 Preparing Setup\nprogress 16.67 Cleaning Old Install\nprogress 25.00 Creating Directories\n"
              "progress 33.33 Perparing Per-User Files\nprogress 41.67 Preparing Orvanta\n"
              "progress 50.00 Preparing Apps\nprogress 58.33 Preparing User Data\n"
              "progress 66.67 Preparing User Storage\nprogress 75.00 Applying Configuration\n"
              "progress 83.33 Preparing Services\nprogress 91.67 Finishing Up\nprogress 100.00 Setup Complete\n"
              "completed\n");
    EXPECT_EQ(python(kLayout), kExpectedLayout);
    // The 1920x1080 screen passed to setup above must come out as a 1600 by 900 guest display in
    // the installed preferences.
    EXPECT_EQ(python(kContents), ExpectedContents("1600 900"));
    EXPECT_TRUE(helperRan("install-begin"));
    EXPECT_TRUE(helperRan("install-success"));
    // The first text is what the launch check logs when there is no version record, so it shows
    // that setup ran for that reason.
    for (const char* line : {"Installed version information does not exist at", "Launching Setup UI"}) {
        EXPECT_NE(ReadFile(sandbox_.logFolder() + "/FrontendApp.log").find(line), std::string::npos) << line;
    }

    const std::string list = ToolsRig::Launchctl({"list"}).out;
    for (const char* label : kLabels) EXPECT_NE(list.find(label), std::string::npos) << list;
    const RunResult started = control("start");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Running PID "), std::string::npos) << started.out;
    // The guest runs from the tree's kernel, with the four images the block helper opened.
    EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), "guest: Clock started")) << ReadFile(sandbox_.coreLog());
    const std::string core = ReadFile(sandbox_.coreLog());
    for (const char* image : {"Root", "Prebundled", "Data", "SDCard"}) {
        EXPECT_NE(core.find(lib("Android/") + image + ".sparsefs"), std::string::npos) << image;
    }
    // Only the end of the output is compared, as the tool may print other lines before it. The
    // service has to be down before the front-end is launched again below.
    EXPECT_TRUE(control("stop").out.ends_with("Stopped\n"));

    // Once set up, the front-end starts its console without asking again.
    const RunResult again = runSetup();
    // The driver answers 2 when the launch check finds nothing to do, which keeps a skipped setup
    // apart from one that ran and succeeded with 0.
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.out, "no setup\n");
}

namespace {

// Python: the preferences setup installed, changed for a run of the test guest's block scenarios on the Data image
// alone (the pattern ranges and a margin of 1 MiB checked: the whole 4 GiB would take minutes).
std::string BlockScenarioPreferences(const std::string& scenario, const std::string& image) {
    // Returns the text of a Python program that relies on home, tree and lib being defined for it.
    // For block-write the preferences are built from scratch, because no setup has run yet; Python
    // evaluates only the chosen side of the conditional, so the missing file is not opened. Any
    // other scenario loads the installed file and changes just the boot parameters and the block
    // devices. Both arguments are pasted between single quotes, so neither may contain one.
    return "import plistlib\npath = home + '/Library/Preferences/com.Tervalonix.Orvanta.plist'\n"
           "prefs = plistlib.load(open(path, 'rb')) if '" + scenario + "' != 'block-write' else {"
           "'Version': '0.9.0.1', 'RuntimeDir': tree + '/Runtime', 'Guests': {'Android': {'Memory': 64 << 20, "
           "'Kernel': tree + '/Android/kernel.elf', 'Initrd': tree + '/Android/initrd.img', "
           "'FrameBuffer': {'0': {'Width': 320, 'Height': 200, 'Depth': 16}}, 'Network': {'0': {'InboundRules': []}}}}}\n"
           "android = prefs['Guests']['Android']\n"
           "android['BootParameters'] = 'qor.scenario=" + scenario + " qor.block.margin=1048576'\n"
           "android['BlockDevice'] = {'0': {'Name': 'Data', 'Path': lib + '/Android/" + image + "'}}\n"
           "plistlib.dump(prefs, open(path, 'wb'))\n";
}

}  // namespace

TEST_F(SetupEndToEnd, AnUpgradeEndedWhileItConvertsTheDataImageLosesNothing) {
    // An older version's install: a flat Data image of the full size, written by the guest.
    std::filesystem::create_directories(lib("Android"));
    // resize_file needs an existing file, hence the empty write first. Growing it to 4294967296
    // bytes, 4 GiB, leaves a hole on file systems that support one, so only what the guest writes
    // takes up disk space.
    WriteFile(lib("Android/Data.fs"), "");
    std::filesystem::resize_file(lib("Android/Data.fs"), 4294967296ULL);
    sandbox_.writeGuid("GUID-OLD");
    // The same version as in the block-write preferences. The record therefore agrees with the old
    // preferences but not with the tree, and that is what makes the next launch an upgrade.
    WriteFile(lib("InstalledVersion.txt"), "0.9.0.1");
    python(BlockScenarioPreferences("block-write", "Data.fs"));
    auto runService = [&] {
        // The service is run directly and waited for, not started as a job, so its exit code
        // reaches the test. Nothing here reads its output, and a captured pipe that filled up
        // would block it for good; the checks use the core log instead.
        SpawnOptions quiet;
        quiet.captureStdout = quiet.captureStderr = false;
        Child service = Spawn({tree_ + "/Runtime/Qor-Kal"}, quiet);
        return KalRig::ExitCode(WaitExit(service));
    };
    ASSERT_EQ(runService(), 0) << ReadFile(sandbox_.coreLog());
    ASSERT_NE(ReadFile(sandbox_.coreLog()).find("guest: Block checks passed"), std::string::npos);

    // The upgrade ends (killed) in the middle of step 7's conversion: the image tool has written a chunk.
    const std::string marker = home("tool-paused");
    SpawnOptions paused;
    // The environment passes from setup to the programs it starts, which is how the preloaded
    // library reaches the image tool. The second variable tells it which marker file to write once
    // the tool is held.
    paused.environment["LD_PRELOAD"] = TestProgram("libPauseTool.so");
    paused.environment["QOR_TEST_PAUSE_TOOL"] = marker;
    // Spawned and not run to its end, as this setup must still be working when it is killed. The
    // marker is the only sign that the conversion has begun; killing earlier could hit a step that
    // has not touched the image.
    Child setup = Spawn(driver("headless", {"--screen", "1600x900"}), paused);
    ASSERT_TRUE(WaitForFileText(marker, "paused")) << setupLog();
    // The tool's process id has to be taken while setup still lives and the tool is held, since
    // afterwards there should be nothing left to find.
    const std::vector<pid_t> tools = ProcessTable::InstanceProcesses(Qor::kBlockDeviceToolProgram);
    ASSERT_EQ(tools.size(), 1u);
    // SIGKILL cannot be caught, so setup gets no chance to stop the tool or tidy up. The tool is
    // not a child of this test, so its end is watched by process id and not by waiting on it as
    // for setup.
    kill(setup.pid, SIGKILL);
    WaitExit(setup);
    EXPECT_TRUE(WaitForProcessEnd(tools[0])) << "the image tool outlived the setup that ran it";
    // The flat image is still the only full copy of the data at this point. The final name must
    // stay free until the conversion is complete, or the next run could take half an image for a
    // finished one.
    EXPECT_TRUE(FileExists(lib("Android/Data.fs")));
    EXPECT_FALSE(FileExists(lib("Android/Data.sparsefs")));

    // The next launch runs setup again, in full; the guest then finds its data in the converted image.
    const RunResult rerun = runSetup();
    ASSERT_EQ(rerun.status, 0) << setupLog();
    // After a full run the flat image has gone, and so has the partial one under its working name.
    // From here on the data exists only in the converted image, which the verify run below reads.
    EXPECT_FALSE(FileExists(lib("Android/Data.fs")));
    EXPECT_FALSE(FileExists(lib("Android/Data-partial.sparsefs")));
    python(BlockScenarioPreferences("block-verify", "Data.sparsefs"));
    // The log still holds the lines of the block-write run; without it, whatever is found or
    // printed below comes from the verify run alone.
    RemoveTree(sandbox_.coreLog());
    ASSERT_EQ(runService(), 0) << ReadFile(sandbox_.coreLog());
    EXPECT_NE(ReadFile(sandbox_.coreLog()).find("guest: Block data verified"), std::string::npos);
}

TEST_F(SetupEndToEnd, ARunningServiceIsStoppedAndGoneBeforeAnyImageIsReplaced) {
    ASSERT_EQ(runSetup().status, 0);
    ASSERT_EQ(control("start").status, 0);
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "guest: Clock started"));
    // Read while the service runs, because the process id is needed after setup has stopped it.
    // stoi throws on an empty file, which ends the test here.
    const pid_t service = std::stoi(ReadFile(Qor::InstancePidFile()));
    WriteFile(lib("InstalledVersion.txt"), "0.9.0.1");  // an upgrade

    ASSERT_EQ(runSetup().status, 0) << setupLog();
    EXPECT_FALSE(ProcessTable::IsLive(service));
    EXPECT_TRUE(ProcessTable::InstanceProcesses(Qor::kBlockDeviceProgram).empty());
    const std::string log = setupLog();
    // Killing the updater is the first entry listed after the service has stopped, and the Root
    // image comes after that. A setup that replaced images under a running service would break
    // this order.
    KalRig::ExpectInOrder(log, {"Killing tasks named 'Qor-Kal'", "Stopping service", "Stopped",
                                "Killing tasks named 'Qor-UpdaterAgent'", "Installing standard file system 'Root'"});
    // The service and its block helper had ended before setup went on (the logs' UTC time stamps).
    const std::string core = ReadFile(sandbox_.coreLog());
    // The first 26 characters are the time stamp, of fixed width, so comparing the strings
    // compares the times. A missing line makes at(0) throw. For setup's log the last match is
    // used, as the first run may have logged the same line. Equal stamps pass.
    const std::string goneAt = LinesContaining(core, "Block device helper process exiting").at(0).substr(0, 26);
    const std::string shutdownAt = LinesContaining(core, "Shutdown complete, exiting").at(0).substr(0, 26);
    const std::string onAt = LinesContaining(log, "Killing tasks named 'Qor-UpdaterAgent'").back().substr(0, 26);
    EXPECT_LE(goneAt, onAt);
    EXPECT_LE(shutdownAt, onAt);
}

TEST_F(SetupEndToEnd, TheUninstallToolsRunAfterTheTreeHasGoneAndClearTheUsersData) {
    // The test deletes the tree, so it works on a copy and leaves the installed one to the other
    // tests. The link must point at the copy before setup runs, or the home would be tied to a
    // tree that never goes away.
    const std::string copy = home("Tree");
    CopyTree(InstalledTree(), copy);
    linkTree(copy);
    ASSERT_EQ(runSetup().status, 0);
    RemoveTree(copy);  // the user removed the product: no tree, no desktop entry
    SpawnOptions desktop;
    // Both search paths for desktop entries are turned to folders in the sandbox, so an entry
    // installed on the machine cannot lead the agent to a product.
    desktop.environment["XDG_DATA_HOME"] = home("share");
    desktop.environment["XDG_DATA_DIRS"] = home("system-share");
    const std::string agent = lib("Uninstall/Qor-UninstallAgent");

    // One run that misses the tree only logs it and keeps the user's data; the clearing comes with
    // the second run below. The log is read in between because its folder is among the things
    // cleared.
    ASSERT_EQ(RunProgram({agent, "-v"}, desktop).status, 0);
    const std::string uninstallLog = logFile("Uninstall.log");
    EXPECT_NE(ReadFile(uninstallLog).find("Cannot find frontend bundle"), std::string::npos);
    EXPECT_TRUE(FileExists(lib("Android/Data.sparsefs")));

    // Each of them is there before, or waiting for it to go would prove nothing.
    const std::vector<std::string> cleared = {"Library/Preferences/com.Tervalonix.Orvanta.plist",
                                              "Library/Preferences/com.Tervalonix.Orvanta.Guid.plist",
                                              "Library/LaunchAgents/com.Tervalonix.Orvanta.Service.plist",
                                              "Library/LaunchAgents/com.Tervalonix.Orvanta.UninstallAgent.plist",
                                              "Library/Caches/Tervalonix Orvanta",
                                              "Library/Logs/Tervalonix Orvanta"};
    ASSERT_TRUE(FileExists(lib()));
    for (const std::string& path : cleared) ASSERT_TRUE(FileExists(home(path))) << path;

    ASSERT_EQ(RunProgram({agent, "-v"}, desktop).status, 0);
    // The agent may return before the clearing is over, so each path is waited for and not just
    // looked up once.
    EXPECT_TRUE(WaitForPathGone(lib())) << ReadFile(uninstallLog);
    for (const std::string& path : cleared) EXPECT_TRUE(WaitForPathGone(home(path))) << path;
}

TEST_F(SetupEndToEnd, TheGuestDisplayIsSizedForTheXScreenSetupRunsOn) {
    const std::vector<std::pair<std::string, std::string>> screens = {
        {"2560x1440x24", "1600 900"}, {"1920x1080x24", "1600 900"}, {"1920x1000x24", "1280 720"},
        {"1440x900x24", "1280 720"},  {"1366x768x24", "1024 576"},
    };
    for (const auto& [screen, display] : screens) {
        SCOPED_TRACE(screen);
        // Without the record each round counts as a first run. Left in place, it would make the
        // driver answer 2 from the second screen on, and the preferences would keep the first
        // screen's size. Removing a file that is not there is no error.
        std::filesystem::remove(lib("InstalledVersion.txt"));
        std::vector<std::string> argv = {QOR_PYTHON, SupportFile("with_xvfb.py"), "--screen", screen};
        for (const std::string& arg : driver("headless")) argv.push_back(arg);
        const RunResult run = RunProgram(argv);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(python("import plistlib\nprefs = plistlib.load(open(home + "
                         "'/Library/Preferences/com.Tervalonix.Orvanta.plist', 'rb'))\n"
                         "frame = prefs['Guests']['Android']['FrameBuffer']['0']\nprint(frame['Width'], frame['Height'])\n"),
                  display + "\n");
        // Cutting at the last x drops the colour depth: 2560x1440x24 becomes 2560x1440. Of the
        // guest size only the width is matched, 1600x for "1600 900", which works because every
        // width in the table has four digits.
        EXPECT_NE(setupLog().find("Screen size " + screen.substr(0, screen.rfind('x')) + ", guest size " +
                                  display.substr(0, 4) + "x"),
                  std::string::npos);
    }
}

TEST_F(SetupEndToEnd, TheInstallPutsTheTreeTheCommandAndADesktopEntryThatValidates) {
    const std::string prefix = InstalledPrefix();
    const std::string entry = prefix + "/share/applications/com.Tervalonix.Orvanta.Frontend.desktop";
    const RunResult valid = RunProgram({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    const std::string text = ReadFile(entry);
    // Unquoted, as the prefix needs no quotes: launchers that split Exec at blanks (xdg-open without a desktop)
    // would take the quotes for part of the name.
    EXPECT_NE(text.find("\nExec=" + prefix + "/bin/tervalonix-orvanta %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tervalonix;\n"), std::string::npos) << text;
    // read_symlink gives the stored text, not the resolved path. Being relative, the link resolves
    // from the bin folder and does not depend on where the prefix lies.
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "/bin/tervalonix-orvanta"),
              "../lib/tervalonix-orvanta/Runtime/Qor-Frontend");
    EXPECT_TRUE(FileExists(prefix + "/share/icons/hicolor/scalable/apps/com.Tervalonix.Orvanta.Frontend.svg"));
    // The folder listings are sorted because listdir promises no order. The versions in Info.plist
    // and in the shipped preferences must agree, as the launch check compares one installed record
    // with both the tree and the preferences. Shared libraries are left out of the executable
    // check.
    EXPECT_EQ(python("import os, plistlib\ninfo = plistlib.load(open(tree + '/Info.plist', 'rb'))\n"
                     "prefs = plistlib.load(open(tree + '/Config/com.Tervalonix.Orvanta.plist', 'rb'))\n"
                     "print(info['CFBundleIdentifier'], info['CFBundleVersion'] == prefs['Version'])\n"
                     "print(sorted(os.listdir(tree)))\nprint(sorted(os.listdir(tree + '/Android')))\n"
                     "print(all(os.access(tree + '/Runtime/' + name, os.X_OK) for name in os.listdir(tree + "
                     "'/Runtime') if not name.endswith('.so')))\n"),
              "com.Tervalonix.Orvanta.Frontend True\n"
              "['Android', 'Config', 'Info.plist', 'InputMapper', 'Resources', 'Runtime']\n"
              "['Data.sparsefs.tar.bz2', 'Prebundled.sparsefs.tar.bz2', 'Root.sparsefs.tar.bz2', "
              "'SDCard.sparsefs.tar.bz2', 'initrd.img', 'kernel.elf']\nTrue\n");
    // The programs the per-user Uninstall folder keeps copies of need nothing of the tree to run.
    for (const char* program : {Qor::kUninstallAgentProgram, Qor::kInstallHelperProgram}) {
        // ldd prints the path each library resolves to, so the prefix in its output means a
        // library from the tree. Given a single file it does not print that file's own name, which
        // would otherwise match too.
        const RunResult libraries = RunProgram({"/usr/bin/ldd", tree_ + "/Runtime/" + program});
        EXPECT_EQ(libraries.out.find(prefix), std::string::npos) << libraries.out;
        EXPECT_EQ(libraries.out.find("not found"), std::string::npos) << libraries.out;
    }
}
