// The front-end against the real service, on an X display of its own: it starts the service through the job layer,
// reaches CONNECTED and tells the guest's agent, in order, the time zone (as Python's zoneinfo gives its offset), its
// command port, a launch that waited, the controller flush and the controllers that waited; the guest's own calls
// to the front-end via 10.0.2.2, the soft buttons' key bytes, controllers while connected and after a restart of the
// service, launches with characters that need escaping (read back with Python's parse_qs), and a front-end that
// restarts a service that stops slowly. Quitting leaves the service running.

#include <fcntl.h>
#include <sys/resource.h>

#include <QLocale>
#include <QTimeZone>

#include "Common/Kal.h"
#include "Frontend/Connection/StateMachine.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Core/Tools/ToolsRig.h"
#include "Tests/Frontend/Console/FrontendRig.h"

namespace {

using namespace FrontendRig;

class FrontendTest : public FrontendService {
protected:
    // The guest calls the front-end at the address it learned (10.0.2.2:<port>): "<status>: <body>" of its answer.
    std::string guestCalls(const std::string& target, const std::string& body = "") {
        const size_t before = guestLines("guest: Agent call " + target + " ");
        control(GUEST_BUS_AGENT_CALL, 0, 0, AgentPayload(target, body));
        const std::vector<std::string> lines = LinesContaining(log(), "guest: Agent call " + target + " ");
        if (lines.size() <= before) return "no call logged";
        const std::string& line = lines.back();
        return line.substr(line.find(" answered ") == std::string::npos ? line.find(target) : line.find(" answered ") + 10);
    }

    // The agent's requests other than /ping, from the n-th on.
    std::vector<std::string> requestsFrom(size_t n) {
        const std::vector<std::string> requests = frontendRequests();
        return std::vector<std::string>(requests.begin() + static_cast<long>(std::min(n, requests.size())),
                                        requests.end());
    }
    static std::vector<std::string> Paths(const std::vector<std::string>& targets) {
        std::vector<std::string> paths;
        for (const std::string& target : targets) paths.push_back(target.substr(0, target.find('?')));
        return paths;
    }

    // The offset Python's zoneinfo gives the zone now, as /settz's bar reads once decoded.
    static std::string ZoneinfoOffset(const std::string& zone) {
        return RunPython("import datetime, sys, zoneinfo\n"
                         "o = int(datetime.datetime.now(zoneinfo.ZoneInfo(sys.argv[1])).utcoffset().total_seconds())\n"
                         "a = abs(o)\n"
                         "print(f\"bar=GMT{'+' if o >= 0 else '-'}{a // 3600:02}:{a // 60 % 60:02}:{a % 60:02}\")",
                         {zone})
            .out;
    }
};

}  // namespace

TEST_F(FrontendTest, StartsTheServiceConnectsAndTellsTheGuestInOrder) {
    configureFrontend();
    // A launch URL on the command line and controllers, all before the guest is there: they wait.
    auto frontend = startDriver({"tervalonix:Android%20com.example.game%20com.example.game.Main"},
                                {{"TZ", "Asia/Kolkata"}});
    frontend->command("attach 2 Xbox 360");
    frontend->command("attach 0 Generic Pad");
    frontend->command("detach 2 Xbox 360");
    frontend->command("guidance 1 0 Generic Pad");
    ASSERT_TRUE(frontend->reaches(StateMachine::CONNECTED)) << frontend->output() << FrontendLog();
    const pid_t service = KalGetPid();
    ASSERT_GT(service, 0);
    ASSERT_TRUE(agentGot("/controller_attach")) << log();

    const int port = frontend->port();
    std::vector<std::string> requests = requestsFrom(0);
    ASSERT_EQ(Paths(requests), (std::vector<std::string> {"/settz", "/setwindowsfrontendaddr", "/powerrun",
                                                          "/controller_flush", "/controller_attach"}))
        << log();
    const std::string settz = ParseQs(requests[0]);
    EXPECT_NE(settz.find(ZoneinfoOffset("Asia/Kolkata")), std::string::npos) << settz;
    EXPECT_NE(requests[0].find("&bar=GMT%2B05:30:00"), std::string::npos) << requests[0];
    EXPECT_EQ(ParseQs(requests[1]), "arg=10.0.2.2:" + std::to_string(port) + "\n");
    EXPECT_EQ(ParseQs(requests[2]), "activity=\npackage=com.example.game/com.example.game.Main\n");
    EXPECT_EQ(ParseQs(requests[4]), "id=0\ntype=Generic Pad\n");
    for (const char* line : {"Got deferred launch request for package com.example.game, activity com.example.game.Main",
                             "Queueing controller attach event 2 1 Xbox 360", "Using HTTP port",
                             "Set guest timezone result: ok", "Package launch result: ok",
                             "Controller event result: ok"}) {
        EXPECT_NE(FrontendLog().find(line), std::string::npos) << line;
    }

    // The guest calls the front-end back through 10.0.2.2.
    EXPECT_EQ(guestCalls("/switchorientation?orientation=3"), "200: ok");
    EXPECT_EQ(guestCalls("/topActivityInfo", "packageName=com.example.game&activityName=Main"), "200: ok");
    EXPECT_EQ(guestCalls("/topActivityInfo", "packageName=..%2Fsecrets&activityName=Main%0Aline"), "200: ok");
    for (const char* line : {"SetOrientation -> 3", "Got orientation change notification for 3",
                             "-[InputMapper setDisplayPortrait:rotated:] -> 1, 1",
                             "Top package com.example.game, activity Main",
                             "Ignoring top package that is no package name: ..%2Fsecrets"}) {
        EXPECT_NE(FrontendLog().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(LinesContaining(FrontendLog(), "activity Main%0Aline").size(), 1u);

    // The soft buttons reach the guest as key bytes through the input mapper's own bus socket.
    const size_t keys = guestLines("guest: Input kbrd");
    frontend->command("back");
    frontend->command("menu");
    ASSERT_TRUE(SpinUntil([&] { return guestLines("guest: Input kbrd") >= keys + 6; })) << log();
    std::vector<std::string> bytes;
    for (const std::string& line : LinesContaining(log(), "guest: Input kbrd")) bytes.push_back(line.substr(line.size() - 2));
    EXPECT_EQ(std::vector<std::string>(bytes.end() - 6, bytes.end()),
              (std::vector<std::string> {"01", "81", "e0", "5d", "e0", "dd"}));

    // While connected: controllers at once, and a launch whose names need escaping arrives intact.
    size_t seen = requestsFrom(0).size();
    frontend->command("attach 7 Pelloravin");
    frontend->command("guidance 1 0 Generic Pad");
    frontend->command("launch a&b=c#d%e+f Act#1");
    ASSERT_TRUE(SpinUntil([&] { return requestsFrom(seen).size() >= 3; })) << log();
    requests = requestsFrom(seen);
    EXPECT_EQ(Paths(requests),
              (std::vector<std::string> {"/controller_attach", "/controller_guidance_pressed", "/powerrun"}));
    EXPECT_EQ(ParseQs(requests[0]), "id=7\ntype=Pelloravin\n");
    EXPECT_EQ(ParseQs(requests[2]), "activity=\npackage=a&b=c#d%e+f/Act#1\n");
    EXPECT_NE(FrontendLog().find("Got immediate launch request for package a&b=c#d%e+f, activity Act#1"),
              std::string::npos);

    // The service restarts: the new guest gets every controller after its flush, also the one attached meanwhile.
    seen = requestsFrom(0).size();
    EXPECT_TRUE(ToolsRig::Control({"stop"}).out.ends_with("\nStopped\n"));
    ASSERT_TRUE(frontend->reaches(StateMachine::STOPPED, 2));
    ASSERT_EQ(ToolsRig::Control({"start"}).status, 0);
    ASSERT_TRUE(SpinUntil([&] { return requestsFrom(seen).size() >= 5; }, 120s)) << log();
    requests = requestsFrom(seen);
    EXPECT_EQ(Paths(requests), (std::vector<std::string> {"/settz", "/setwindowsfrontendaddr", "/controller_flush",
                                                          "/controller_attach", "/controller_attach"}));
    EXPECT_EQ(ParseQs(requests[3]), "id=0\ntype=Generic Pad\n");
    EXPECT_EQ(ParseQs(requests[4]), "id=7\ntype=Pelloravin\n");

    // Quitting leaves the service running and takes the pid file along.
    EXPECT_TRUE(FileExists(Qor::FrontendPidFile()));
    const pid_t restarted = KalGetPid();
    const std::optional<int> status = frontend->quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(KalGetPid(), restarted);
    EXPECT_FALSE(FileExists(Qor::FrontendPidFile()));
    EXPECT_NE(FrontendLog().find("applicationWillTerminate"), std::string::npos);

    // The guest devices came and went with each guest, and the controllers counted for the accelerometer while it
    // was there.
    KalRig::ExpectInOrder(FrontendLog(),
                          {"Entering state CONNECTED", "Device audio connecting to KAL", "Device camera connecting to KAL",
                           "Device sensor connecting to KAL", "Sensor device sees 1 controllers",
                           "Sensor device sees 2 controllers", "Exiting state CONNECTED",
                           "Sensor device sees 0 controllers", "Stopping audio thread", "Stopping camera thread",
                           "Stopping sensor thread", "Entering state CONNECTED", "Device audio connecting to KAL",
                           "Sensor device sees 2 controllers"});
}

TEST_F(FrontendTest, TimeZonesWestOfGreenwichAndNamesBeyondAscii) {
    configureFrontend();
    startService();
    struct Case {
        const char* zone;
        const char* language;
    };
    for (const Case& c : {Case {"America/Sao_Paulo", "C.UTF-8"}, Case {"Europe/Berlin", "de_DE.UTF-8"}}) {
        SCOPED_TRACE(c.zone);
        const size_t before = agentRequests("/settz").size();
        auto frontend = startDriver({}, {{"TZ", c.zone}, {"LANG", c.language}, {"LC_ALL", c.language}});
        ASSERT_TRUE(agentGot("/settz", before + 1)) << FrontendLog();
        const std::string settz = ParseQs(agentRequests("/settz").back());
        EXPECT_NE(settz.find(ZoneinfoOffset(c.zone)), std::string::npos) << settz;
        if (std::string(c.zone) == "America/Sao_Paulo") {
            // "%2D" is "-" on the wire: HTTP clients send an escaped unreserved character as itself.
            EXPECT_NE(agentRequests("/settz").back().find("&bar=GMT-03:00:00"), std::string::npos)
                << agentRequests("/settz").back();
        }
        // The zone's name as the locale gives it, in UTF-8.
        const QString name = QTimeZone(c.zone).displayName(QTimeZone::StandardTime, QTimeZone::LongName,
                                                           QLocale(QString(c.language).section('.', 0, 0)));
        EXPECT_NE(settz.find("foo=" + name.toStdString() + "\n"), std::string::npos) << settz;
        if (std::string(c.language).starts_with("de")) {
            EXPECT_GT(name.toUtf8().size(), name.size()) << settz;  // beyond ASCII ("Mitteleuropäische ...")
        }
        EXPECT_TRUE(frontend->quit().has_value());
    }
}

TEST_F(FrontendTest, RestartOnLaunchRefusesTheDyingServiceAndConnectsToTheNewOne) {
    configureFrontend("qor.stop=slow", "'RestartGuestOnFrontendLaunch': 1");
    const pid_t old = startService();
    auto frontend = startDriver();
    ASSERT_TRUE(frontend->reaches(StateMachine::CONNECTED)) << FrontendLog();
    const pid_t fresh = KalGetPid();
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(logShowsFrom(old, "guest: Stopping slowly"));
    const std::string frontendLog = FrontendLog();
    KalRig::ExpectInOrder(frontendLog, {"Will not attach to a KAL with PID " + std::to_string(old),
                                        "KAL has PID " + std::to_string(old), "Attached to dying KAL, aborting",
                                        "KAL has PID " + std::to_string(fresh), "Entering state CONNECTED"});
    // The restart runs beside the machine, on a thread of its own, and may report after the machine connected.
    ASSERT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"), "Successfully started KAL", 60s));
    KalRig::ExpectInOrder(FrontendLog(), {"Stopping KAL", "Starting KAL", "Successfully started KAL"});
    EXPECT_EQ(LinesContaining(frontendLog, "Entering state CONNECTED").size(), 1u);
    EXPECT_EQ(LinesContaining(frontendLog, "Cannot stop KAL").size(), 0u);
}

// A service whose guest kernel is missing refuses to start with one line, and nothing of it stays behind. The
// console stays on its splash and tries to attach every second; its log says why once and that the start failed
// once, however many attempts follow, until a minute's attempts are counted in one line.
TEST_F(FrontendTest, AServiceThatCannotStartLeavesOneLineInEachLog) {
    configureFrontend("", "'PelloravinEnabled': 0", "", sandbox_.root() + "/missing-kernel");
    Frontend frontend({RuntimeProgram(Qor::kFrontendProgram)}, environment());
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "Process terminating due to fatal error")) << log();
    // Qor-Control gives the service ten seconds to write its pid file before the console says that it failed.
    const std::string frontendLog = Qor::LogFilePath("FrontendApp.log");
    ASSERT_TRUE(WaitForFileText(frontendLog, "Cannot start KAL")) << FrontendLog();
    static_assert(StateMachine::kAttachFailuresPerCount == 60);
    ASSERT_TRUE(WaitForFileText(frontendLog, " attempts in a row)", 300s)) << FrontendLog();

    EXPECT_EQ(LinesContaining(log(), "Cannot open " + sandbox_.root() + "/missing-kernel: No such file or directory")
                  .size(),
              1u)
        << log();
    EXPECT_EQ(LinesContaining(log(), "Starting Tervalonix Orvanta KAL").size(), 1u) << log();
    EXPECT_FALSE(FileExists(Qor::InstancePrivateDir()));
    const std::string lines = FrontendLog();
    // The reason once, then the minute's count.
    EXPECT_EQ(LinesContaining(lines, "Cannot connect to peer").size(), 2u) << lines;
    EXPECT_EQ(LinesContaining(lines, "attempts in a row").size(), 1u) << lines;
    EXPECT_EQ(LinesContaining(lines, "Cannot start KAL").size(), 1u) << lines;
    EXPECT_EQ(LinesContaining(lines, "Entering state STOPPED").size(), 1u) << lines;
    EXPECT_TRUE(frontend.quit().has_value());
}

// Another user holds a thousand idle connections to the command port, more than the descriptors a default soft limit
// of 1024 leaves the front-end. They are refused at once and cost nothing: the front-end (started with that limit,
// which it raises to the hard one) keeps its descriptors, stays connected to the guest, and serves the guest.
TEST_F(FrontendTest, AnotherUsersIdleConnectionsNeitherExhaustNorDisconnectIt) {
    const std::optional<uid_t> stranger = StrangerUid();
    if (!stranger) GTEST_SKIP() << kNeedsRootToActAsAnotherUser;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is below 4096";
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    configureFrontend();
    Frontend frontend(WithDefaultDescriptorLimit({RuntimeProgram("FrontendDriver")}), environment());
    ASSERT_TRUE(frontend.reaches(StateMachine::CONNECTED)) << frontend.output() << FrontendLog();
    const int port = frontend.port();
    ASSERT_NE(port, 0);
    const std::pair<std::string, std::string> limits = DescriptorLimits(frontend.pid());
    EXPECT_EQ(limits.first, limits.second);
    EXPECT_EQ(limits.second, hard);

    SpawnOptions asStranger;
    asStranger.user = *stranger;
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    asStranger.stdinFd = release[0];
    Child holder = Spawn({"/usr/bin/prlimit", "--nofile=4096:" + hard, "--", kSystemPython, "-c",
                          "import socket, sys\n"
                          "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=int(sys.argv[2]))"
                          " for _ in range(1100)]\n"
                          "print('held', len(held), flush=True)\n"
                          "sys.stdin.read()\n",
                          std::to_string(port), HangLimitSeconds()},
                         asStranger);
    close(release[0]);
    std::string said;
    EXPECT_TRUE(WaitForOutput(holder.stdoutFd, &said, "held 1100\n")) << said << ReadAll(holder.stderrFd, 1s);
    EXPECT_TRUE(WaitForFileText(Qor::LogFilePath("FrontendApp.log"),
                                "Refused HTTP connection from user " + std::to_string(*stranger)));
    // The guest's own calls come through the network helper, as the user: served while the stranger holds on.
    EXPECT_EQ(guestCalls("/switchorientation?orientation=0"), "200: ok");
    EXPECT_LT(ProcessDescriptors(frontend.pid()).size(), 500u);
    EXPECT_EQ(guestCalls("/topActivityInfo", "packageName=com.example.game&activityName=Main"), "200: ok");
    close(release[1]);
    EXPECT_TRUE(WaitExit(holder).has_value());
    EXPECT_EQ(FrontendLog().find("Detected guest shutdown"), std::string::npos) << FrontendLog();
    const std::string states = frontend.output();
    EXPECT_EQ(states.find("state 1", states.find("state 3")), std::string::npos) << states;
    EXPECT_TRUE(frontend.quit().has_value());
}
