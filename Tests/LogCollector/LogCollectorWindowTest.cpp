// The collector's window as a user meets it, on an X display of its own: xdotool types and presses keys, xwd takes
// the screenshots (left in the working directory as LogCollectorWindow-*.png). An incomplete form brings up the
// alert and sends nothing; a complete one reaches the loopback report server with the texts as typed, and the
// Finish button ends the program. A refused upload keeps the archive in the log folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/HttpsPeer.h"
#include "Tests/Support/TestSupport.h"
#include "Tests/Support/WindowSupport.h"

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

constexpr char kTitle[] = "Tervalonix Feedback Tool";

RunResult Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The visible windows of the collector (the form, and the alert over it).
std::vector<std::string> Windows() {
    const RunResult found = Xdotool({"search", "--onlyvisible", "--name", kTitle});
    std::vector<std::string> ids;
    for (const std::string& line : SplitLines(found.out)) {
        if (!line.empty() && line.find('<') == std::string::npos) ids.push_back(line);
    }
    return ids;
}

void Screenshot(const std::string& name) {
    RunProgram({QOR_PYTHON, SupportFile("screenshot.py"), "LogCollectorWindow-" + name + ".png"});
}

// Takes screenshots until the measure of the window's part of one (Python, over the screenshot module; it prints
// one line) is expected; false after a minute. The last screenshot stays as LogCollectorWindow-<name>.png.
bool ScreenshotUntil(const std::string& name, const std::string& window, const std::string& measure,
                     const std::string& expected) {
    const RunResult geometry = Xdotool({"getwindowgeometry", "--shell", window});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        Screenshot(name);
        seen = RunPython(
                   "import sys\nsys.path.insert(0, sys.argv[2])\nimport screenshot\n"
                   "g = dict(l.split('=') for l in sys.argv[3].split())\n"
                   "x, y, w, h = (int(g[k]) for k in ('X', 'Y', 'WIDTH', 'HEIGHT'))\n"
                   "image = screenshot.Screen.load(sys.argv[1])\n"
                   "points = [(x + i * w // 40, y + j * h // 40) for i in range(1, 40) for j in range(1, 40)]\n" +
                       measure,
                   {"LogCollectorWindow-" + name + ".png", std::string(QOR_TEST_SUPPORT_DIR), geometry.out})
                   .out;
        if (seen == expected + "\n") return true;
    }
    ADD_FAILURE() << name << ": " << seen;
    return false;
}

// Most of the window is drawn over the black screen.
constexpr char kDrawn[] =
    "print('drawn' if sum(1 for p in points if image.pixel(*p) != (0, 0, 0)) > len(points) * 0.9 else 'black')\n";
// A sheet covers part of the window: its pixels differ from the bare form's (LogCollectorWindow-form.png) in more
// places than a typed text makes.
constexpr char kSheet[] =
    "form = screenshot.Screen.load('LogCollectorWindow-form.png')\n"
    "changed = sum(1 for p in points if image.pixel(*p) != form.pixel(*p))\n"
    "print('sheet' if changed > len(points) * 0.06 else 'form')\n";

class LogCollectorWindowTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox_.writeGuid("AAAA-BBBB"); }

    void settings(const std::string& server) {
        WritePlist(sandbox_.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist",
                   "{'Services': {'ReportServer': " + PythonLiteral(server) +
                       ", 'ReachabilityHost': 'www.example.org', 'CAFile': " + PythonLiteral(HttpsPeer::CaFile()) + "}}");
    }

    // Starts the collector and gives its form the keyboard.
    std::string start() {
        child_ = Spawn({RuntimeProgram("Qor-LogCollector")});
        WindowSupport::WaitForWindow(kTitle);
        const std::vector<std::string> windows = Windows();
        EXPECT_EQ(windows.size(), 1u);
        if (windows.empty()) return "";
        EXPECT_EQ(Xdotool({"windowfocus", "--sync", windows[0]}).status, 0);
        return windows[0];
    }

    // The alert sheet came up over the form: its picture is kept, and Return dismisses it.
    void expectAlert(const std::string& form, const std::string& name) {
        ASSERT_TRUE(ScreenshotUntil(name, form, kSheet, "sheet"));
        Xdotool({"key", "Return"});
        ASSERT_TRUE(ScreenshotUntil(name + "-dismissed", form, kSheet, "form"));
    }

    // Presses the progress view's button until the program ends: only Finish does that, and it comes once the
    // report is done with. The last picture before the end stays.
    void finish(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < deadline) {
            Screenshot(name);
            Xdotool({"key", "space"});
            const std::optional<int> status = WaitExit(child_, 500ms);
            if (status) {
                EXPECT_EQ(*status, 0);
                return;
            }
        }
        ADD_FAILURE() << "the Finish button never ended the program";
    }

    Sandbox sandbox_;
    Child child_;
};

TEST_F(LogCollectorWindowTest, IncompleteFormsAreRefusedAndACompleteOneIsSent) {
    HttpsPeer peer({"--answer", "/uploaddebuglogs=200:\"https://127.0.0.1:{port}/upload\""});
    settings(peer.url());
    const std::string form = start();
    ASSERT_FALSE(form.empty());
    ASSERT_TRUE(ScreenshotUntil("form", form, kDrawn, "drawn"));

    Xdotool({"type", "--delay", "20", "   "});
    Xdotool({"key", "Return"});
    expectAlert(form, "no-email");

    Xdotool({"key", "ctrl+a"});
    Xdotool({"type", "--delay", "20", "user@example.org"});
    Xdotool({"key", "Tab", "Return", "Return", "Tab", "space"});
    expectAlert(form, "no-feedback");
    EXPECT_TRUE(peer.requests().empty());

    // Focus is back on Send; the description is the field before it.
    Xdotool({"key", "shift+Tab"});
    Xdotool({"type", "--delay", "20", "It froze"});
    Xdotool({"key", "Tab", "space"});
    ASSERT_TRUE(peer.waitForRequests(2, 300s));
    const std::vector<QJsonObject> requests = peer.requests();
    const QJsonObject upload = requests[1];
    EXPECT_EQ(upload["path"].toString(), "/upload");
    EXPECT_EQ(upload["form"].toObject()["email"].toArray()[0].toString(), "user@example.org");
    EXPECT_EQ(upload["form"].toObject()["desc"].toArray()[0].toString(), "Linux:\r\n\r\n\n\nIt froze");
    EXPECT_GT(upload["files"].toObject()["file"].toObject()["size"].toInt(), 0);
    finish("sent");
}

TEST_F(LogCollectorWindowTest, RefusedUploadKeepsTheReport) {
    HttpsPeer peer({"--answer", "/uploaddebuglogs=200:\"https://127.0.0.1:{port}/upload\"", "--answer", "/upload=500:"});
    settings(peer.url());
    const std::string form = start();
    ASSERT_FALSE(form.empty());
    Xdotool({"type", "--delay", "20", "user@example.org"});
    Xdotool({"key", "Tab"});
    Xdotool({"type", "--delay", "20", "Broken"});
    Xdotool({"key", "Tab", "space"});
    ASSERT_TRUE(peer.waitForRequests(2, 300s));
    finish("failed");
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.logFolder())) {
        if (entry.path().filename().string().rfind("Qor-Support-Files-", 0) == 0) ++kept;
    }
    EXPECT_EQ(kept, 1u);
}

}  // namespace
