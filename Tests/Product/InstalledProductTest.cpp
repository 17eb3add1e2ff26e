// The product as a person meets it first, installed by `cmake --install` into a temporary prefix (the setup tests'
// installation, made once per test program): every installed program finds its libraries (ldd), its run path
// naming the installed tree's folders and never the build tree's; and on a desktop (Xvfb with openbox, a window
// manager) the installed command, started for a new user, shows the first-run setup, which xdotool accepts, then
// the console with the guest's colour bars; started again, it leaves one console, the new one, which the guest's
// agent is told about. The test runs in a network namespace of its own, so the console's discovery beacon reaches
// nobody. Screenshots stay in the working directory as InstalledProduct-*.png.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"
#include "Tests/Core/Tools/ToolsRig.h"
#include "Tests/Frontend/Setup/SetupRig.h"
#include "Tests/Support/WindowSupport.h"

namespace {

using namespace SetupRig;
using namespace WindowSupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A first-run setup unpacks and grows four images and boots the guest: on a busy machine that takes a while.
constexpr auto kSetupLimit = 600s;

bool IsElf(const fs::path& path) {
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, sizeof(magic));
    return std::string(magic, sizeof(magic)) == "\x7f" "ELF";
}

// The folders of a program's run path (readelf -d), $ORIGIN left as it stands.
std::vector<std::string> RunPath(const std::string& program) {
    const RunResult result = RunProgram({"/usr/bin/readelf", "-d", program});
    EXPECT_EQ(result.status, 0) << program << result.err;
    std::vector<std::string> folders;
    for (const std::string& line : SplitLines(result.out)) {
        if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos) continue;
        const size_t open = line.find('[');
        std::istringstream list(line.substr(open + 1, line.rfind(']') - open - 1));
        for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);
    }
    return folders;
}

class InstalledProduct : public ::testing::Test {
protected:
    void TearDown() override {
        // What the command started beside the console: the menu-bar agent, and the service through the job layer.
        for (const char* program : {Qor::kFrontendProgram, Qor::kAgentProgram}) {
            for (pid_t pid : ProcessTable::InstanceProcesses(program)) kill(pid, SIGKILL);
        }
        ToolsRig::KillAllJobs();
    }

    std::string command() const { return InstalledPrefix() + "/bin/tervalonix-orvanta"; }
    std::string frontendLog() const { return ReadFile(Qor::LogFilePath("FrontendApp.log")); }

    Child start() {
        SpawnOptions options;
        options.captureStdout = options.captureStderr = false;  // Qt's warnings go to the test's own output
        // No sound reaches the desktop's daemon; GStreamer's registry is the one the tests share.
        options.environment = {{"TZ", "UTC"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"SDL_AUDIODRIVER", "dummy"},
                               {"GST_REGISTRY_1_0", kSharedGstreamerRegistry}};
        return Spawn({command()}, options);
    }

    // ScreenUntil, the last screenshot kept as InstalledProduct-<name>.png.
    std::string screenUntil(const std::string& name, const std::string& measure, const std::string& expected) {
        return ScreenUntil("InstalledProduct-" + name + ".png", measure, expected, 120s);
    }

    ToolsRig::OrphanReaper reaper_;  // declared first: it reaps once the sandbox is gone
    Sandbox sandbox_;
};

}  // namespace

TEST_F(InstalledProduct, EveryInstalledProgramFindsItsLibraries) {
    // The command and every program the install put anywhere under the prefix, but the guest's (its kernel is no
    // program of this machine's).
    std::vector<std::string> programs = {command()};
    const std::string guest = InstalledTree() + "/" + Qor::kTreeAndroidFolder;
    for (auto entry = fs::recursive_directory_iterator(InstalledPrefix()); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->path() == guest) entry.disable_recursion_pending();
        if (entry->is_regular_file() && !entry->is_symlink() && IsElf(entry->path())) {
            programs.push_back(entry->path());
        }
    }
    const std::string runtime = InstalledTree() + "/" + Qor::kTreeRuntimeFolder + "/";
    for (const char* name :
         {Qor::kFrontendProgram, Qor::kKalProgram, Qor::kAgentProgram, Qor::kInstallDetectorObject}) {
        EXPECT_NE(std::find(programs.begin(), programs.end(), runtime + name), programs.end()) << name;
    }
    // Nothing of the caller's: the programs are started from a desktop entry, a job file or a terminal.
    SpawnOptions clean;
    clean.environment["LD_LIBRARY_PATH"] = "";
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const RunResult ldd = RunProgram({"/usr/bin/ldd", program}, clean);
        EXPECT_EQ(ldd.status, 0) << ldd.out << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
        // The run path is the installed tree's: its own folder, or a library folder of the system's packages.
        for (const std::string& folder : RunPath(program)) {
            EXPECT_TRUE(folder.starts_with("$ORIGIN") ||
                        (folder.starts_with("/usr/") && !folder.starts_with(QOR_BUILD_DIR) && fs::is_directory(folder)))
                << folder;
        }
    }
}

TEST_F(InstalledProduct, TheCommandSetsUpThenShowsTheGuestAndStaysOneConsole) {
    // The desktop's window manager; its start-up command runs once it manages the screen.
    SpawnOptions quiet;
    quiet.captureStderr = false;
    Child windowManager = Spawn({"/usr/bin/openbox", "--sm-disable", "--startup", "echo managing"}, quiet);
    std::string said;
    ASSERT_TRUE(WaitForOutput(windowManager.stdoutFd, &said, "managing\n")) << said;

    // A new user: the setup's window with its agreement page, the only thing on the black screen. Its frame (the
    // window manager's border, and a title bar above the page in the colours of the window with the focus) stands
    // where the setup put the window, in the middle of the screen; the page's own grey at its corners, and the
    // agreement's white box filling much of it.
    Child first = start();
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("Setup.log"), "-[Setup doSetup]")) << frontendLog();
    const std::string setup = WaitForWindow("^Tervalonix Orvanta Setup$");
    const std::string setupPixels =
        "print(*image.box(), image.pixel(360, 282)[2] - image.pixel(360, 282)[0] > 40,\n"
        "      {image.pixel(323, 294), image.pixel(958, 294), image.pixel(323, 769), image.pixel(958, 769)},\n"
        "      sum(image.pixel(x, y) == (255, 255, 255) for x in range(321, 961) for y in range(292, 772)) >\n"
        "      640 * 480 * 0.4)\n";
    EXPECT_EQ(screenUntil("setup", setupPixels, "320 272 962 773 True {(239, 239, 239)} True\n"),
              "320 272 962 773 True {(239, 239, 239)} True\n");

    // Accepted as it stands (Return on its default button, the statistics box not ticked).
    Xdotool({"windowactivate", "--sync", setup, "key", "Return"});
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Entering state CONNECTED", kSetupLimit))
        << frontendLog();
    EXPECT_NE(ReadFile(Qor::LogFilePath("Setup.log")).find("-[Setup acceptLicense:]"), std::string::npos);
    EXPECT_TRUE(WaitForFileText(Qor::LogFilePath("Setup.log"), "Statistics are off"));

    // The console: the guest's eight colour bars, side by side and equally wide, across its display.
    // Any row of the screen will do: the window manager places the console where it likes.
    WaitForWindow("^Tervalonix Orvanta$");
    const std::string bars =
        "bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255)]\n"
        "near = lambda p, q: all(abs(a - b) <= 8 for a, b in zip(p, q))\n"
        "def runs(y):\n"
        "    found = []\n"
        "    for p in (image.pixel(x, y) for x in range(image.width)):\n"
        "        if found and found[-1][0] == p: found[-1][1] += 1\n"
        "        else: found.append([p, 1])\n"
        "    return found\n"
        "def shows_bars(row):\n"
        "    for i in range(len(row) - 6):\n"
        "        if all(near(row[i + k][0], bars[k]) for k in range(7)):\n"
        "            widths = [row[i + k][1] for k in range(7)]\n"
        "            if max(widths) - min(widths) <= 2 and min(widths) >= 16: return True\n"
        "    return False\n"
        "print('bars' if any(shows_bars(runs(y)) for y in range(0, image.height, 8)) else\n"
        "      runs(image.height // 3)[:40])\n";
    EXPECT_EQ(screenUntil("console", bars, "bars\n"), "bars\n");

    // Started again, the command ends the console that runs and takes its place: one console window, the new
    // one's, whose command port the guest's agent is told.
    Child second = start();
    const std::optional<int> ended = WaitExit(first, kHangLimit);
    ASSERT_TRUE(ended.has_value()) << "the first console still runs";
    ASSERT_TRUE(WaitForFileTextCount(Qor::LogFilePath("FrontendApp.log"), "Entering state CONNECTED", 2))
        << frontendLog();
    const std::string owner = std::to_string(second.pid) + "\n";
    EXPECT_EQ(WaitForWindowOwners("^Tervalonix Orvanta$", owner), owner);
    const std::vector<std::string> ports = LinesContaining(frontendLog(), "Using HTTP port ");
    ASSERT_EQ(ports.size(), 2u);
    const std::string port = std::to_string(std::atoi(ports.back().c_str() + ports.back().find("port ") + 5));
    const std::string request = "guest: Agent request GET /setwindowsfrontendaddr?arg=10.0.2.2:" + port + "\n";
    EXPECT_TRUE(WaitForFileText(sandbox_.coreLog(), request)) << request;
    EXPECT_EQ(screenUntil("second", bars, "bars\n"), "bars\n");
    EXPECT_EQ(ExitCode(ended), 0);
}
