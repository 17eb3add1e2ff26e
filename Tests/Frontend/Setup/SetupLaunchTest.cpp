// The launch check that decides whether setup runs, and the guest display size chosen for a screen.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include <QApplication>
#include <QEventLoop>

#include "Common/Logger.h"
#include "Frontend/Setup/Setup.h"
#include "Frontend/Setup/SetupSteps.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

TEST(GuestResolution, FollowsTheScreensSize) {
    struct Case {
        int width, height, guestWidth, guestHeight;
    };
    // Both sides of the screen must reach a limit. 1920x1000 is wide enough for 1600x900 but too
    // low, so it gets 1280x720; 1439x900 misses that size by one pixel of width. An unknown screen
    // of 0x0 still gets the smallest size.
    const Case cases[] = {{2560, 1440, 1600, 900}, {1920, 1080, 1600, 900}, {1920, 1000, 1280, 720},
                          {1440, 900, 1280, 720},  {1439, 900, 1024, 576},  {1366, 768, 1024, 576},
                          {0, 0, 1024, 576}};
    for (const Case& c : cases) {
        const GuestResolution guest = GuestResolutionForScreen(c.width, c.height);
        EXPECT_EQ(guest.width, c.guestWidth) << c.width << "x" << c.height;
        EXPECT_EQ(guest.height, c.guestHeight) << c.width << "x" << c.height;
    }
}

TEST(ShouldDoSetup, WhenTheInstalledVersionIsUnknownOrDiffersFromThePreferencesOrTheTree) {
    struct Case {
        const char* name;
        std::string installed;  // "" no file, "/" a folder in its place
        std::string preferences;  // a plistlib dictionary, or "raw:" text
        std::string tree;       // the tree's CFBundleVersion
        bool setup;
        std::string line;       // the last line logged, after the prefix
    };
    // Apart from the value under test, each case holds 1.0 throughout, so the logged line names
    // the one thing that called for setup. The third case is the only one without setup, and its
    // record of " 1.0\n" shows that blanks are trimmed before comparing.
    const std::vector<Case> cases = {
        {"no record", "", "{'Version': '1.0'}", "1.0", true, "Installed version information does not exist at %i"},
        {"no readable record", "/", "{'Version': '1.0'}", "1.0", true,
         "Cannot read installed version information file at %i"},
        {"all the same, blanks around the record", " 1.0\n", "{'Version': '1.0'}", "1.0", false,
         "Application bundle version 1.0"},
        {"no preferences", "1.0", "", "1.0", true, "Cannot read current configuration at %p"},
        {"broken preferences", "1.0", "raw:junk", "1.0", true, "Cannot parse current configuration at %p"},
        {"other preferences", "1.0", "{'Version': '0.9'}", "1.0", true,
         "Installed version 1.0 differs from current configuration version 0.9"},
        {"another tree", "1.0", "{'Version': '1.0'}", "1.1", true,
         "Installed version 1.0 differs from application bundle version 1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // The sandbox must exist first, since the log is written and later read inside it.
        LoggerInit("FrontendApp");
        const std::string record = sandbox.home() + "/Library/Tervalonix Orvanta/InstalledVersion.txt";
        std::filesystem::create_directories(std::filesystem::path(record).parent_path());
        // A folder exists but cannot be read as a file, even by root, whom file permissions would
        // not stop.
        if (c.installed == "/") {
            std::filesystem::create_directory(record);
        } else if (!c.installed.empty()) {
            WriteFile(record, c.installed);
        }
        if (c.preferences.starts_with("raw:")) {
            WriteFile(sandbox.preferencesFile(), c.preferences.substr(4));
        } else if (!c.preferences.empty()) {
            sandbox.writePreferences(c.preferences);
        }
        WritePlist(sandbox.root() + "/Info.plist", "{'CFBundleVersion': '" + c.tree + "'}");
        EXPECT_EQ(Setup::shouldDoSetup(sandbox.root()), c.setup);
        LoggerFini();
        // The paths differ with each sandbox, so the table marks them with two characters at the
        // end of the line, which are replaced here.
        std::string line = c.line;
        if (line.ends_with("%i")) line.replace(line.size() - 2, 2, record);
        if (line.ends_with("%p")) line.replace(line.size() - 2, 2, sandbox.preferencesFile());
        // An empty text is contained in every line, so this returns the whole log split into
        // lines.
        const std::vector<std::string> lines = LinesContaining(ReadFile(sandbox.logFolder() + "/FrontendApp.log"), "");
        ASSERT_FALSE(lines.empty());
        // Matching from the end of the prefix on compares the whole message, not just its tail.
        EXPECT_TRUE(lines.back().ends_with("): " + line)) << lines.back();
    }
}

// The user quits while the steps run: the setup and its window go with the application, and what the steps'
// thread reports afterwards (progress, the end) reaches nothing: neither the window nor the console's start.
TEST(SetupQuit, QuittingDuringTheStepsLeavesTheirThreadNothingToUse) {
    Sandbox sandbox;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "SetupLaunchTest";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> ended;
    bool handedOver = false;
    auto setup = std::make_unique<::Setup>(
        [&] { handedOver = true; },
        [&, released = release.get_future().share()](SetupSteps::Callbacks callbacks, int, int) {
            started.set_value();
            released.wait();
            callbacks.progress(50, "Installing the Android system");
            callbacks.completed();
            ended.set_value();
        });
    setup->doSetup();
    setup->acceptLicense();
    std::future<void> running = started.get_future();
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    // Events are processed while waiting, as the steps' start may depend on this thread's event
    // loop; the deadline turns a start that never comes into a failure.
    while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The order is the point of the test: the object goes while the steps' thread is held, and
    // only then may the thread report. A destructor that waited for the thread would hang here.
    setup.reset();
    release.set_value();
    ASSERT_EQ(ended.get_future().wait_for(kHangLimit), std::future_status::ready);
    // Calls that the thread queued for this one would be delivered now, so the check below covers
    // those as well.
    QCoreApplication::processEvents();
    EXPECT_FALSE(handedOver);
    LoggerFini();
}
