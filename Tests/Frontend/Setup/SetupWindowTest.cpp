// The setup window as a user meets it, on an X display of its own: xdotool clicks and presses keys, xwd takes the
// screenshots (left in the working directory as SetupWindow-*.png), and the pixels show where the window is and
// how far the progress bar has come. The steps run against the installed tree, paused in the middle of step 7 by
// the image tool's pause so that the progress page stays up, then failed there for the crash view.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "Platform/ProcessTable.h"
#include "Tests/Frontend/Setup/SetupRig.h"
#include "Tests/Support/WindowSupport.h"

namespace {

using namespace SetupRig;
using namespace std::chrono_literals;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class SetupWindow : public SetupTest {
protected:
    // Starts the window; what it prints comes into output_.
    Child start(const SpawnOptions& options = {}) {
        output_.clear();
        return Spawn(driver("window"), options);
    }
    // Waits for the window to show a page, and where it put the page's parts.
    void waitForPage(Child& window, const std::string& page) {
        ASSERT_TRUE(WaitForOutput(window.stdoutFd, &output_, "page " + page + "\n")) << output_;
    }
    Rect geometry(const std::string& name) {
        const std::vector<std::string> lines = LinesContaining(output_, "geometry " + name + " ");
        Rect rect;
        if (!lines.empty()) {
            std::istringstream(lines.back().substr(10 + name.size())) >> rect.x >> rect.y >> rect.width >> rect.height;
        }
        return rect;
    }
    void xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(RunProgram(argv).status, 0);
    }
    // Return on the page's default button, with the pointer over the window (there is no window manager to give
    // the window the focus).
    void pressReturn() {
        const Rect window = geometry("window");
        xdotool({"mousemove", std::to_string(window.x + 5), std::to_string(window.y + 5), "key", "Return"});
    }

    // Takes screenshots until Python's measure of one (printed as one line) is what is expected, or a minute has
    // passed: the window draws itself when it gets round to it. The last screenshot stays as SetupWindow-<name>.png.
    std::string screenUntil(const std::string& name, const std::string& measure, const std::string& expected) {
        return WindowSupport::ScreenUntil("SetupWindow-" + name + ".png", measure, expected);
    }
    // The window is the only thing on the black screen: its box, and whether it is the window the driver reports,
    // centred on the 1280x1024 screen.
    void expectCentredWindow(const std::string& name, int width, int height) {
        const Rect window = geometry("window");
        EXPECT_EQ(window.width, width);
        EXPECT_EQ(window.height, height);
        EXPECT_EQ(window.x, (1280 - width) / 2);
        EXPECT_EQ(window.y, (1024 - height) / 2);
        const std::string box = std::to_string(window.x) + " " + std::to_string(window.y) + " " +
                                std::to_string(window.x + width) + " " + std::to_string(window.y + height) + "\n";
        EXPECT_EQ(screenUntil(name, "print(*image.box())", box), box);
    }

    std::string output_;
};

}  // namespace

TEST_F(SetupWindow, AgreementProgressAndCrashPagesThenACompletedSetupOnTheNextLaunch) {
    // A user of an older version, whose Data image is still flat: step 7 converts it.
    std::filesystem::create_directories(lib("Android"));
    WriteFile(lib("Android/Data.fs"), std::string(1 << 20, 'd'));
    // The feedback tool, stood in for: it says that it ran.
    WriteFile(InstalledTree() + "/Runtime/Qor-LogCollector", "#!/bin/sh\necho reported > \"$HOME/feedback\"\n", 0755);

    const std::string marker = home("tool-paused");
    SpawnOptions paused;
    paused.environment["LD_PRELOAD"] = TestProgram("libPauseTool.so");
    paused.environment["QOR_TEST_PAUSE_TOOL"] = marker;
    Child window = start(paused);
    waitForPage(window, "license");
    expectCentredWindow("license", 640, 480);
    const Rect box = geometry("sendStatistics");
    xdotool({"mousemove", std::to_string(box.x + 7), std::to_string(box.y + box.height / 2), "click", "1"});
    pressReturn();

    // The progress page, held at step 7 of 12 while the image tool is paused.
    ASSERT_TRUE(WaitForFileText(marker, "paused")) << output_ << setupLog();
    waitForPage(window, "progress");
    expectCentredWindow("progress", 480, 150);
    const Rect bar = geometry("progressBar");
    // The share of the bar's middle row, inside its frame, that has the filled part's colour (that of its left end).
    const std::string fill = "y = " + std::to_string(bar.y + bar.height / 2) + "\nxs = range(" +
                             std::to_string(bar.x + 3) + ", " + std::to_string(bar.x + bar.width - 3) +
                             ")\nfilled = image.pixel(xs[0], y)\n"
                             "share = sum(1 for x in xs if image.pixel(x, y) == filled) / len(xs)\n"
                             "print(round(share * 12))\n";
    EXPECT_EQ(screenUntil("progress", fill, "7\n"), "7\n");

    // The conversion fails (the tool dies): the crash view, whose default button opens the feedback tool and quits.
    const std::vector<pid_t> tools = ProcessTable::InstanceProcesses(Qor::kBlockDeviceToolProgram);
    ASSERT_EQ(tools.size(), 1u);
    kill(tools[0], SIGKILL);
    waitForPage(window, "crash");
    expectCentredWindow("crash", 480, 190);
    pressReturn();
    EXPECT_TRUE(WaitForFileText(home("feedback"), "reported"));
    const std::optional<int> ended = WaitExit(window);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(WEXITSTATUS(*ended), 3);  // quit without handing over to the console
    for (const char* line : {"-[Setup doSetup]", "-[Setup acceptLicense:]", "Sending install statistics: yes",
                             "Reason: Cannot convert from flat to sparse", "-[Setup crashFeedback:]"}) {
        EXPECT_NE(setupLog().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(RunPython("import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')))",
                        {home("Library/Preferences/com.Tervalonix.Orvanta.User.plist")})
                  .out,
              "{'SendStatistics': True}\n");
    EXPECT_EQ(ReadFile(lib("Android/Data.fs")), std::string(1 << 20, 'd'));
    EXPECT_FALSE(FileExists(lib("InstalledVersion.txt")));

    // The next launch: the agreement again (the statistics box ticked as stored), then setup to its end.
    Child again = start();
    waitForPage(again, "license");
    pressReturn();
    ASSERT_TRUE(WaitForOutput(again.stdoutFd, &output_, "doOrvanta\n")) << output_ << setupLog();
    const std::optional<int> completed = WaitExit(again);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(WEXITSTATUS(*completed), 0);
    EXPECT_EQ(ReadFile(lib("InstalledVersion.txt")), TreeVersion());
    EXPECT_FALSE(FileExists(lib("Android/Data.fs")));
    EXPECT_EQ(LinesContaining(setupLog(), "Sending install statistics").size(), 1u);  // unchanged: not stored again
}
