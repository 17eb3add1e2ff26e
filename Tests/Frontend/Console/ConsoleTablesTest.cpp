// The console's decisions as tables, without the service: hot keys and the keys the guest may see, the model and
// version rules, console access against Python's hashlib, the time-zone offset, launch URLs, package names, the
// controllers the guest is told about, the per-user links, the pid file, and what a started program inherits (read
// back from the kernel's /proc).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>

#include "Common/Logger.h"
#include "Frontend/Console/AppLaunchUrl.h"
#include "Common/Programs.h"
#include "Frontend/Console/ConsoleAccess.h"
#include "Frontend/Console/ConsoleAgent.h"
#include "Frontend/Console/ConsoleControllers.h"
#include "Frontend/Console/ConsoleHotKeys.h"
#include "Frontend/Console/InputMapperGlue.h"
#include "Frontend/Console/LaunchChecks.h"
#include "Frontend/Console/PelloravinGlue.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;

constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers kAlt = Qt::AltModifier;
constexpr Qt::KeyboardModifiers kSuper = Qt::MetaModifier;

std::string FrontendLog() { return ReadFile(Qor::LogFilePath("FrontendApp.log")); }

}  // namespace

TEST(ConsoleHotKeys, ActionsByModifiersGlModeAccessAndRepeat) {
    using A = ConsoleHotKeyAction;
    struct Case {
        const char* name;
        unsigned scan;
        bool down;
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        int glMode;
        bool access;
        A action;
        bool consumed;
    };
    const Case cases[] = {
        {"Ctrl+Super+I opens the mapping dialog", 0x17, true, kCtrl | kSuper, false, 0, false, A::ConfigDialog, true},
        {"its repeat is swallowed", 0x17, true, kCtrl | kSuper, true, 0, false, A::None, true},
        {"its release goes on", 0x17, false, kCtrl | kSuper, false, 0, false, A::None, false},
        {"Ctrl+I alone is a key", 0x17, true, kCtrl, false, 0, false, A::None, false},
        {"Alt+F1 with access in GL mode hides the renderer", 0x3B, true, kAlt, false, 1, true, A::HideGlSubview, false},
        {"Alt+F5 likewise, on release too", 0x3F, false, kAlt, false, 2, true, A::HideGlSubview, false},
        {"Alt+F7 shows it again", 0x41, true, kAlt, false, 1, true, A::ShowGlSubview, false},
        {"Alt+F6 does nothing", 0x40, true, kAlt, false, 1, true, A::None, false},
        {"a repeated Alt+F3 does nothing", 0x3D, true, kAlt, true, 1, true, A::None, false},
        {"Alt+F1 without access", 0x3B, true, kAlt, false, 1, false, A::None, false},
        {"Alt+F1 without GL mode", 0x3B, true, kAlt, false, 0, true, A::None, false},
        {"Ctrl+Alt+T in GL mode is a renderer key", 0x14, true, kCtrl | kAlt, false, 1, false, A::RendererCommand, false},
        {"and so is its release", 0x14, false, kCtrl | kAlt, false, 1, false, A::RendererCommand, false},
        {"but not its repeat", 0x14, true, kCtrl | kAlt, true, 1, false, A::None, false},
        {"Ctrl+Alt+T without GL mode", 0x14, true, kCtrl | kAlt, false, 0, false, A::None, false},
        {"with access, Alt takes Ctrl+Alt keys", 0x14, true, kCtrl | kAlt, false, 1, true, A::None, false},
        {"a plain key", 0x1E, true, kNone, false, 1, true, A::None, false},
    };
    for (const Case& c : cases) {
        const ConsoleHotKey key = ConsoleHotKeyFor(c.scan, c.down, c.modifiers, c.repeat, c.glMode, c.access);
        EXPECT_EQ(key.action, c.action) << c.name;
        EXPECT_EQ(key.consumed, c.consumed) << c.name;
    }
}

TEST(ConsoleHotKeys, KeysHeldBackWithoutConsoleAccess) {
    for (const short code : {122, 120, 99, 118, 123, 124}) {
        EXPECT_FALSE(ConsoleKeyAllowed(code, kAlt, false)) << code;
        EXPECT_FALSE(ConsoleKeyAllowed(code, kAlt | kCtrl, false)) << code;
        EXPECT_TRUE(ConsoleKeyAllowed(code, kAlt, true)) << code;
        EXPECT_TRUE(ConsoleKeyAllowed(code, kCtrl, false)) << code;
    }
    // F5, Down, Up and A stay allowed with Alt.
    for (const short code : {96, 125, 126, 0}) EXPECT_TRUE(ConsoleKeyAllowed(code, kAlt, false)) << code;
}

TEST(LaunchChecks, ModelAndVersionRules) {
    for (const char* model : {"MacBook1,1", "Macmini1,1", "iMac4,1"}) EXPECT_TRUE(IsDeviceModelUnsupported(model));
    for (const char* model : {"MacBook2,1", "iMac4,2", "Standard PC (Q35 + ICH9, 2009)", ""}) {
        EXPECT_FALSE(IsDeviceModelUnsupported(model)) << model;
    }
    struct Version {
        int major, minor;
        bool macUnsupported, linuxUnsupported;
    };
    // The first platform's rule compares (major, minor): 11.0 and 12.3 are later than 10.6, whatever their minor.
    const Version versions[] = {{9, 9, true, false},   {10, 5, true, false},  {10, 6, false, false},
                                {11, 0, false, false}, {12, 3, false, false}, {4, 19, true, true},
                                {5, 9, true, true},    {5, 10, true, false},  {6, 1, true, false}};
    for (const Version& v : versions) {
        EXPECT_EQ(IsDeviceOSUnsupported(v.major, v.minor), v.macUnsupported) << v.major << "." << v.minor;
        EXPECT_EQ(IsKernelUnsupported(v.major, v.minor), v.linuxUnsupported) << v.major << "." << v.minor;
    }
    const KernelVersion kernel = ParseKernelRelease("6.1.0-18-amd64");
    EXPECT_EQ(kernel.major, 6);
    EXPECT_EQ(kernel.minor, 1);
    EXPECT_EQ(kernel.patch, 0);
    const KernelVersion cut = ParseKernelRelease("5.10");
    EXPECT_EQ(cut.minor, 10);
    EXPECT_EQ(cut.patch, 0);
}

TEST(LaunchChecks, UnsupportedReasonFromTheModelFileAndTheKernel) {
    Sandbox sandbox;
    const std::string model = sandbox.root() + "/product_name";
    struct Case {
        const char* model;  // null: no file
        const char* release;
        const char* reason;  // null: supported
    };
    const Case cases[] = {
        {"iMac4,1\n", "6.1.0-18-amd64", "Hardware model iMac4,1 is not supported."},
        {"Standard PC (i440FX + PIIX, 1996)\n", "6.1.0", nullptr},
        {nullptr, "6.1.0", nullptr},  // no DMI, as in many virtual machines
        {nullptr, "5.4.0-150-generic", "Linux 5.4.0 is not supported."},
        {"ThinkPad\n", "4.19.282", "Linux 4.19.282 is not supported."},
        {nullptr, "5.10.0-28-amd64", nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(model);
        if (c.model != nullptr) WriteFile(model, c.model);
        const std::optional<std::string> reason = DeviceUnsupportedReason(model, c.release);
        if (c.reason == nullptr) {
            EXPECT_FALSE(reason) << c.release << ": " << *reason;
        } else {
            EXPECT_EQ(reason.value_or(""), c.reason);
        }
    }
}

TEST(ConsoleAccess, DigestAgainstHashlibAndTheComparison) {
    for (const std::string& text : std::vector<std::string> {"", "open sesame", "Zugang für Entwickler", std::string(300, 'x')}) {
        const RunResult python =
            RunPython("import hashlib, sys\nprint(hashlib.sha1(sys.argv[1].encode()).hexdigest().upper(), end='')",
                      {text});
        EXPECT_EQ(ConsoleAccessDigest(QString::fromStdString(text)).toStdString(), python.out) << text;
    }
    const QString digest = ConsoleAccessDigest("open sesame");
    EXPECT_TRUE(ConsoleAccessMatches("open sesame", digest));
    EXPECT_FALSE(ConsoleAccessMatches("open sesame ", digest));
    EXPECT_FALSE(ConsoleAccessMatches("open sesame", digest.toLower()));  // the form is fixed
    EXPECT_FALSE(ConsoleAccessMatches("", ""));                            // a build without a digest unlocks nothing
    EXPECT_FALSE(ConsoleAccessMatches("open sesame", ""));
}

TEST(ConsoleAgent, TimeZoneOffsets) {
    const std::pair<int, const char*> cases[] = {{19800, "GMT+05:30:00"}, {-10800, "GMT-03:00:00"},
                                                 {0, "GMT+00:00:00"},     {20700, "GMT+05:45:00"},
                                                 {-34200, "GMT-09:30:00"}, {50400, "GMT+14:00:00"},
                                                 {-1, "GMT-00:00:01"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(ConsoleTimeZoneOffsetText(seconds).toStdString(), text);
    // In the query the plus is escaped, the colons stay.
    EXPECT_EQ(GuestAgentQuery().add("bar", ConsoleTimeZoneOffsetText(19800)).encoded(), "bar=GMT%2B05:30:00");
}

TEST(AppLaunchUrl, ParsedAsTheSchemeSays) {
    using K = AppLaunchUrl::Kind;
    struct Case {
        const char* url;
        K kind;
        const char* package;
        const char* activity;
        const char* shown;
    };
    const Case cases[] = {
        {"tervalonix:Android com.example.game com.example.game.Main", K::kLaunch, "com.example.game",
         "com.example.game.Main", "Android com.example.game com.example.game.Main"},
        {"tervalonix:Android%20com.example%20Main%20extra", K::kLaunch, "com.example", "Main",
         "Android com.example Main extra"},
        {"tervalonix:Android a%26b%3Dc%23d%25e%2Bf Act%C3%A9", K::kLaunch, "a&b=c#d%e+f", "Acté",
         "Android a&b=c#d%e+f Acté"},
        {"tervalonix:Android com.example", K::kInvalidLaunch, "", "", "Android com.example"},
        {"tervalonix:Android  com.example", K::kLaunch, "", "com.example", "Android  com.example"},
        {"tervalonix:iOS com.example Main", K::kUnsupportedLaunch, "", "", "iOS com.example Main"},
        {"Tervalonix:Android a b", K::kUnsupportedUrl, "", "", "Tervalonix:Android a b"},
        {"https://example.com/", K::kUnsupportedUrl, "", "", "https://example.com/"},
    };
    for (const Case& c : cases) {
        const AppLaunchUrl url = ParseAppLaunchUrl(QString::fromUtf8(c.url));
        EXPECT_EQ(url.kind, c.kind) << c.url;
        EXPECT_EQ(url.package.toStdString(), c.package) << c.url;
        EXPECT_EQ(url.activity.toStdString(), c.activity) << c.url;
        EXPECT_EQ(url.shown.toStdString(), c.shown) << c.url;
    }
}

TEST(InputMapperGlue, PackageNames) {
    const std::string longest = std::string(127, 'a') + "." + std::string(127, 'b');  // 255 bytes
    for (const std::string& name : {std::string("com.example.game"), std::string("a"), std::string("A_b.C9"),
                                   std::string("com.example_"), std::string("_._"), longest}) {
        EXPECT_TRUE(InputMapper::IsPackageName(QString::fromStdString(name))) << name;
    }
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string(".hidden"),
                                   std::string("com..example"), std::string("com.example."), std::string("../../x"),
                                   std::string("../../etc/passwd"), std::string("com/example"), std::string("com example"),
                                   std::string("com.ex\xc3\xa4mple"), std::string("com.example\n"), std::string("%2e%2e"),
                                   longest + "c"}) {
        EXPECT_FALSE(InputMapper::IsPackageName(QString::fromUtf8(name.c_str()))) << name;
    }
}

TEST(PelloravinGlue, ScrollsAsFractionsOfTheWindow) {
    struct Case {
        float dx, dy;
        QSize window;
        bool scrolls;
        float x, y;
    };
    for (const Case& c : std::vector<Case> {{100, 50, {1000, 500}, true, 0.1f, 0.1f},
                                            {-250, 0, {1000, 500}, true, -0.25f, 0},
                                            {100, 50, {0, 500}, false, 0, 0},
                                            {100, 50, {1000, 0}, false, 0, 0},
                                            {100, 50, {-1, -1}, false, 0, 0}}) {
        float x = 0;
        float y = 0;
        EXPECT_EQ(PelloravinGlue::ScrollFraction(c.dx, c.dy, c.window, &x, &y), c.scrolls) << c.window.width();
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
    }
}

// The controller events the guest gets, as "<path> <id> <type>" lines, and the sensor device's calls.
class Controllers : public ::testing::Test {
protected:
    void SetUp() override { LoggerInit("FrontendApp"); }
    void TearDown() override { LoggerFini(); }

    Sandbox sandbox_;
    ConsoleControllers controllers {{
        [this](const char* path, int id, const QString& type) {
            events.push_back(std::string(path) + " " + std::to_string(id) + " " + type.toStdString());
        },
        [this](std::function<void()> completion) {
            events.push_back("/controller_flush");
            flush = std::move(completion);
        },
        [this](const QString& type) { sensor.push_back("+" + type.toStdString()); },
        [this](const QString& type) { sensor.push_back("-" + type.toStdString()); },
    }};
    std::vector<std::string> events;
    std::vector<std::string> sensor;
    std::function<void()> flush;
};

TEST_F(Controllers, QueuedBeforeTheConnectionAndAnnouncedOnceFlushed) {
    // Attach of id 2, attach of id 0, detach of id 2, a guidance press: all before the guest is there.
    controllers.handleAttach(true, 2, "Xbox 360");
    controllers.handleAttach(true, 0, "Generic Pad");
    controllers.handleAttach(false, 2, "Xbox 360");
    controllers.handleGuidance(true, 0, "Generic Pad");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(sensor.empty());
    EXPECT_EQ(LinesContaining(FrontendLog(), "Queueing controller attach event").size(), 3u);

    controllers.enterConnected();
    EXPECT_EQ(events, std::vector<std::string>({"/controller_flush"}));
    // Attached while the flush is on its way: announced with the others once it has completed.
    controllers.handleAttach(true, 5, "Pelloravin");
    EXPECT_EQ(events.size(), 1u);
    flush();
    EXPECT_EQ(events, std::vector<std::string>({"/controller_flush", "/controller_attach 0 Generic Pad",
                                                "/controller_attach 5 Pelloravin"}));
    EXPECT_EQ(sensor, std::vector<std::string>({"+Generic Pad", "+Pelloravin"}));
}

TEST_F(Controllers, WhileConnectedAtOnceAndReplayedToTheNextGuest) {
    controllers.enterConnected();
    flush();
    controllers.handleAttach(true, 1, "Xbox One");
    controllers.handleGuidance(true, 1, "Xbox One");
    controllers.handleGuidance(false, 1, "Xbox One");
    controllers.handleAttach(true, 3, "DualShock 4");
    controllers.handleAttach(false, 3, "DualShock 4");
    EXPECT_EQ(events, std::vector<std::string>({"/controller_flush", "/controller_attach 1 Xbox One",
                                                "/controller_guidance_pressed 1 Xbox One",
                                                "/controller_guidance_released 1 Xbox One",
                                                "/controller_attach 3 DualShock 4",
                                                "/controller_detach 3 DualShock 4"}));
    EXPECT_EQ(sensor, std::vector<std::string>({"+Xbox One", "+DualShock 4", "-DualShock 4"}));

    // The guest restarts: the pad attached while the first one ran reaches the new one too, counted once more.
    events.clear();
    sensor.clear();
    controllers.leaveConnected();
    EXPECT_EQ(sensor, std::vector<std::string>({"-Xbox One"}));
    controllers.handleGuidance(true, 1, "Xbox One");  // dropped while not connected
    controllers.enterConnected();
    const std::function<void()> first = flush;
    // A flush of a connection that has ended announces nothing.
    controllers.leaveConnected();
    controllers.enterConnected();
    first();
    EXPECT_EQ(events, std::vector<std::string>({"/controller_flush", "/controller_flush"}));
    flush();
    EXPECT_EQ(events, std::vector<std::string>({"/controller_flush", "/controller_flush",
                                                "/controller_attach 1 Xbox One"}));
    EXPECT_EQ(sensor, std::vector<std::string>({"-Xbox One", "+Xbox One"}));
}

// Whatever is at the link's place gives way to the link, and a folder that holds something is kept aside.
TEST(LaunchChecks, LinksToTheRunningTree) {
    Sandbox sandbox;
    LoggerInit("FrontendApp");
    const std::string folder = sandbox.home() + "/Library/Tervalonix Orvanta";
    const std::string link = folder + "/AppBundle";
    const std::string tree = sandbox.root() + "/tree";
    const char* line = "Recreating application bundle symbolic link";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool made;
        bool recreated;
    };
    const std::vector<Case> cases = {
        {"no folder", [] {}, true, true},
        {"the right link", [] {}, true, false},
        {"a link elsewhere", [&] { std::filesystem::remove(link), std::filesystem::create_symlink("/elsewhere", link); },
         true, true},
        {"a file", [&] { std::filesystem::remove(link), WriteFile(link, "x"); }, true, true},
        {"an empty folder", [&] { std::filesystem::remove(link), std::filesystem::create_directory(link); }, true,
         true},
        {"a folder with content", [&] {
             std::filesystem::remove(link);
             std::filesystem::create_directory(link);
             WriteFile(link + "/keep", "data");
         }, true, true},
    };
    for (const Case& c : cases) {
        c.prepare();
        const size_t before = LinesContaining(FrontendLog(), line).size();
        EXPECT_EQ(UpdateSymlink(folder, link, tree, line), c.made) << c.name;
        EXPECT_EQ(LinesContaining(FrontendLog(), line).size(), before + (c.recreated ? 1 : 0)) << c.name;
        if (c.made) {
            EXPECT_EQ(std::filesystem::read_symlink(link), tree) << c.name;
        }
    }
    // The folder with content went aside whole, under a name of its own beside the link, and the log says where.
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("AppBundle.moved-", 0) == 0) aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0] + "/keep"), "data");
    EXPECT_EQ(LinesContaining(FrontendLog(), "Moved the folder at '" + link + "' aside to '" + aside[0] + "'").size(),
              1u);
    EXPECT_TRUE(LinesContaining(FrontendLog(), "Cannot create symbolic link at '" + link + "'").empty());
    // A second folder with content at the link goes to another name: the first one aside is kept.
    std::filesystem::remove(link);
    std::filesystem::create_directory(link);
    WriteFile(link + "/keep", "more");
    EXPECT_TRUE(UpdateSymlink(folder, link, tree, line));
    EXPECT_EQ(std::filesystem::read_symlink(link), tree);
    EXPECT_EQ(ReadFile(aside[0] + "/keep"), "data");
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("AppBundle.moved-", 0) == 0) ++kept;
    }
    EXPECT_EQ(kept, 2u);
    LoggerFini();
}

TEST(LaunchChecks, PidFileNeverWrittenThroughALinkAndRemovedOnlyWhileItIsOurs) {
    Sandbox sandbox;
    const std::string path = Qor::FrontendPidFile();
    const std::string victim = sandbox.root() + "/victim";
    WriteFile(victim, "precious");
    std::filesystem::create_symlink(victim, path);
    WritePidFile(path);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + "\n");

    WriteFile(path, "1\n");  // a later front-end's
    RemovePidFile(path);
    EXPECT_TRUE(FileExists(path));
    WritePidFile(path);
    RemovePidFile(path);
    EXPECT_FALSE(FileExists(path));
}

// Another user plants FIFOs in the folder everyone can write (as /tmp) at the names that writing and removing the
// pid file could open: the name its replacement once had ("<pid file>.new-<pid>"), and the pid file itself. Neither is
// ever opened (the open of a FIFO blocks until a peer comes, and so would the front-end), the pid file is written
// all the same, and the planted FIFO stays as it was.
TEST(LaunchChecks, PidFileNeverOpensWhatAnotherUserPlanted) {
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    Sandbox sandbox;
    sandbox.openRendezvousToEveryone();
    const StickyFolderProtectionsOff protections;
    LoggerInit("FrontendApp");
    const std::string path = Qor::FrontendPidFile();
    const std::string replacement = path + ".new-" + std::to_string(getpid());
    SpawnOptions asStranger;
    asStranger.user = *stranger;
    ASSERT_EQ(RunProgram({"/usr/bin/mkfifo", "-m", "0666", replacement}, asStranger).status, 0);
    // Held open for reading here: a product that opened it for writing would not block, but write into it.
    const int reader = open(replacement.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(reader, -1);
    WritePidFile(path);
    char bytes[64];
    EXPECT_LE(read(reader, bytes, sizeof(bytes)), 0) << "written into the planted FIFO";
    close(reader);
    EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + "\n");
    struct stat planted {};
    ASSERT_EQ(lstat(replacement.c_str(), &planted), 0);
    EXPECT_TRUE(S_ISFIFO(planted.st_mode));

    // A FIFO at the pid file's own name, holding this process's id, as the removal at quitting meets it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(RunProgram({"/usr/bin/mkfifo", "-m", "0666", path}, asStranger).status, 0);
    const int holder = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    const std::string own = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(holder, own.data(), own.size()), static_cast<ssize_t>(own.size()));
    RemovePidFile(path);
    ASSERT_EQ(lstat(path.c_str(), &planted), 0) << "another user's FIFO removed";
    EXPECT_TRUE(S_ISFIFO(planted.st_mode));
    EXPECT_EQ(read(holder, bytes, sizeof(bytes)), static_cast<ssize_t>(own.size())) << "the planted FIFO was read";
    close(holder);
    LoggerFini();
}

TEST(Programs, StartsWithAnEmptyMaskDefaultSignalsAndNoInheritedDescriptors) {
    Sandbox sandbox;
    LoggerInit("FrontendApp");
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    const auto previous = signal(SIGPIPE, SIG_IGN);
    const int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
    const std::string out = sandbox.root() + "/child";
    EXPECT_EQ(ProgramRun({"/bin/sh", "-c",
                          "grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + out + "'; ls /proc/self/fd >> '" +
                              out + "'"}),
              0);
    close(leaked);
    signal(SIGPIPE, previous);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    const std::string status = ReadFile(out);
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    // Of the ignored signals only the C library's own real-time ones (32 and up) may stay.
    const size_t ignored = status.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << status;
    EXPECT_EQ(std::stoull(status.substr(ignored + 8, 16), nullptr, 16) & 0x7FFFFFFFull, 0u) << status;
    // The shell's 0, 1, 2, the redirection's 1 again, and ls's own directory descriptor (3).
    for (const std::string& line : SplitLines(status)) {
        if (line.starts_with("Sig")) continue;
        EXPECT_LE(std::stoi(line), 3) << status;
    }
    EXPECT_EQ(ProgramRun({"/nonexistent/program"}), -1);
    EXPECT_FALSE(LinesContaining(FrontendLog(), "Cannot start '/nonexistent/program'").empty());
    LoggerFini();
}

namespace {

// The sockets this process holds, by number.
std::set<int> OwnSockets() {
    std::set<int> sockets;
    for (const std::string& entry : ProcessDescriptors(getpid())) {
        const size_t colon = entry.find(':');
        if (entry.compare(colon + 1, 7, "socket:") == 0) sockets.insert(std::stoi(entry.substr(0, colon)));
    }
    return sockets;
}

// Runs the event loop until done holds (or the hang limit has passed).
bool ProcessEventsUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
}

int ConnectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    return fd;
}

}  // namespace

// A URL is launched once its sender has shut its end; a connection that ends in an error (the sender went with the
// receiver's bytes unread: ECONNRESET) has perhaps lost the URL's end, and what came launches nothing.
TEST(UrlReceiver, OnlyAWholeUrlIsLaunched) {
    Sandbox sandbox;
    LoggerInit("FrontendApp");
    int argc = 1;
    char name[] = "ConsoleTablesTest";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    std::vector<QString> launched;
    UrlReceiver receiver([&](const QString& url) { launched.push_back(url); });
    ASSERT_TRUE(receiver.listen());
    const std::string path = Qor::FrontendRendezvousPath(Qor::kFrontendUrlSocket);
    const QString url = QStringLiteral("tervalonix:Android%20com.example.game%20com.example.game.Main");
    const QByteArray bytes = url.toUtf8();

    // Cut off with an error: the sender has unread bytes (the receiver's, written here through its end) when it goes.
    {
        const std::set<int> before = OwnSockets();
        const int sender = ConnectTo(path);
        int accepted = -1;
        ASSERT_TRUE(ProcessEventsUntil([&] {
            for (const int fd : OwnSockets()) {
                if (fd != sender && before.count(fd) == 0) accepted = fd;
            }
            return accepted != -1;
        }));
        ASSERT_EQ(send(accepted, "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_EQ(send(sender, bytes.constData(), 20, MSG_NOSIGNAL), 20);
        close(sender);
        ASSERT_TRUE(ProcessEventsUntil([&] { return OwnSockets().count(accepted) == 0; }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(launched.empty()) << launched.front().toStdString();
        EXPECT_EQ(LinesContaining(FrontendLog(), "Dropping URL whose connection failed").size(), 1u);
    }

    // Whole: sent, then the sender's end shut; the receiver answers "ok".
    {
        const int sender = ConnectTo(path);
        ASSERT_EQ(send(sender, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
        ASSERT_EQ(shutdown(sender, SHUT_WR), 0);
        const size_t before = launched.size();
        ASSERT_TRUE(ProcessEventsUntil([&] { return launched.size() > before; }));
        EXPECT_EQ(launched, std::vector<QString>({url}));
        char reply[3] = {};
        EXPECT_EQ(recv(sender, reply, 2, MSG_WAITALL), 2);
        EXPECT_STREQ(reply, "ok");
        close(sender);
    }
    LoggerFini();
}
