// The guest's agent end to end: the test guest kernel's network stack and agent reached by curl through the real
// forward (libslirp in the network helper, the redirect file), also when frames go missing; the guest's call via
// 10.0.2.2 reaching a command processor of the host; and the agent client's requests as Python's parse_qs reads them
// (a stand-in agent, the redirect file written by the test), with the caller's log lines.

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "Common/CommandProcessor.h"
#include "Frontend/Connection/GuestAgent.h"
#include "Tests/Frontend/Connection/ConnectionRig.h"

namespace {

using namespace ConnectionRig;

class GuestAgent : public Service {
protected:
    // Waits until the guest's network thread serves (the service runs well before).
    int servingPort() {
        EXPECT_TRUE(logShows("guest: Network up at 10.0.2.15")) << log();
        return agentPort();
    }

    // curl's output (the body, then what -w adds), or its failure.
    static std::string Curl(int port, const std::string& target, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-m", "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
        const RunResult result = RunProgram(argv);
        return result.status == 0 ? result.out : "curl failed " + std::to_string(result.status) + ": " + result.err;
    }
};

}  // namespace

TEST_F(GuestAgent, AnswersCurlThroughTheForward) {
    configureGuest();
    startService();
    const int port = servingPort();
    ASSERT_GT(port, 0);

    EXPECT_EQ(Curl(port, "/ping", {"-i"}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\npong");
    EXPECT_EQ(Curl(port, "/home"), "ok");
    EXPECT_EQ(Curl(port, "/setwindowsfrontendaddr?arg=10.0.2.2%3A10123"), "ok");
    EXPECT_TRUE(logShows("guest: Agent learned frontend address 10.0.2.2:10123")) << log();

    // A request in several segments, and an answer the test sets through the bus.
    const std::string body(6000, 'x');
    EXPECT_EQ(Curl(port, "/big", {"--data-binary", body}), "ok");
    control(GUEST_BUS_AGENT_ANSWER, 0, 404, AgentPayload("/gone", "not \xC3\xA9 here"));
    EXPECT_EQ(Curl(port, "/gone", {"-w", " %{http_code}"}), "not \xC3\xA9 here 404");
    control(GUEST_BUS_AGENT_ANSWER, 0, 0, AgentPayload("/mute", ""));
    EXPECT_EQ(Curl(port, "/mute").substr(0, 13), "curl failed 5");  // 52: empty reply
    EXPECT_EQ(Curl(port, "/huge", {"-w", "%{http_code}", "--data-binary", std::string(9000, 'y')}), "413");

    // Connections at once, more than one segment of answers in flight.
    std::vector<std::string> parallel = {"--parallel", "--parallel-max", "8"};
    for (int i = 0; i < 12; ++i) parallel.push_back("http://127.0.0.1:" + std::to_string(port) + "/many" + std::to_string(i));
    const RunResult many = RunProgram([&] {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-m", "60"};
        argv.insert(argv.end(), parallel.begin(), parallel.end());
        return argv;
    }());
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += "ok";
    EXPECT_EQ(many.out, twelve) << many.err;

    const std::vector<std::string> requests = LinesContaining(log(), "guest: Agent request ");
    ASSERT_GE(requests.size(), 4u);
    EXPECT_NE(requests[0].find("guest: Agent request GET /ping"), std::string::npos);
    EXPECT_NE(log().find("guest: Agent request POST /big\n"), std::string::npos);
    EXPECT_NE(log().find("guest: Agent request body " + std::string(300, 'x')), std::string::npos);
    EXPECT_EQ(LinesContaining(log(), "guest: Agent request GET /many").size(), 12u);
}

TEST_F(GuestAgent, RetransmitsWhenFramesGoMissing) {
    // Every fourth frame that reaches the guest is dropped: lost acknowledgements make the guest send again, lost
    // segments of the host make the host send again.
    configureGuest("qor.netdrop=4");
    startService();
    const int port = servingPort();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(port, "/ping"), "pong") << i;
    EXPECT_EQ(Curl(port, "/big", {"--data-binary", std::string(3000, 'z')}), "ok");
}

TEST_F(GuestAgent, GuestCallsTheHostsCommandProcessorAt10_0_2_2) {
    configureGuest();
    startService();
    servingPort();
    std::mutex lock;
    std::vector<std::string> seen;
    ListenerSupport::ServerThread host([&] {
        auto processor = std::make_shared<CommandProcessor>();
        processor->addPath("/topActivityInfo", [&](const HttpParameters& params, const std::optional<QString>& text) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(params.value("x").value_or("-").toStdString() + "|" + text.value_or("none").toStdString());
            return QStringLiteral("ok from the host");
        });
        return std::make_pair(std::shared_ptr<void>(processor), processor->listen() ? processor->port() : 0);
    });
    ASSERT_NE(host.port(), 0);

    // Announced as the front-end does it.
    bool announced = false;
    GuestAgentLines lines;
    lines.success = "Set host frontend address result: %s";
    GuestAgentBlocks blocks;
    blocks.success = [&](const QString&) { announced = true; };
    ASSERT_TRUE(GuestAgentGet(kGuestAgentSetFrontendAddress,
                              GuestAgentQuery().add("arg", "10.0.2.2:" + QString::number(host.port())), lines,
                              std::move(blocks)));
    ASSERT_TRUE(SpinUntil([&] { return announced; })) << FrontendLog();
    EXPECT_NE(FrontendLog().find("Set host frontend address result: ok"), std::string::npos);

    control(GUEST_BUS_AGENT_CALL, 0, 0, AgentPayload("/topActivityInfo?x=1", "packageName=com.example&activityName=Main"));
    EXPECT_EQ(LinesContaining(log(), "guest: Agent call /topActivityInfo?x=1 answered 200: ok from the host").size(),
              1u)
        << log();
    // The port named in the command; an unknown command answers "0".
    control(GUEST_BUS_AGENT_CALL, host.port(), 0, AgentPayload("/unknown", ""));
    EXPECT_EQ(LinesContaining(log(), "guest: Agent call /unknown answered 200: 0").size(), 1u) << log();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string> {"1|packageName=com.example&activityName=Main"}));
}

namespace {

class AgentClient : public ::testing::Test {
protected:
    void SetUp() override {
        ListenerSupport::EnsureQtApplication();
        LoggerInit(Qor::kFrontendLogName);
        // The service's private directory, as the service makes it.
        std::filesystem::create_directory(Qor::InstancePrivateDir());
        chmod(Qor::InstancePrivateDir().c_str(), 0700);
    }
    void redirect(int port) {
        WriteFile(Qor::NetworkRedirectFile("tcp", Qor::kGuestAgentPort), std::to_string(port) + "\n");
    }

    // Runs one call to its end: what its blocks reported, or "not sent".
    std::string call(const char* path, const GuestAgentQuery& query, const GuestAgentLines& lines = {}) {
        std::string outcome;
        GuestAgentBlocks blocks;
        blocks.success = [&](const QString& text) { outcome = "success " + text.toStdString(); };
        blocks.failure = [&](int status) { outcome = "failure " + std::to_string(status); };
        blocks.error = [&](const QString& description) { outcome = "error " + description.toStdString(); };
        if (!GuestAgentGet(path, query, lines, std::move(blocks))) return "not sent";
        EXPECT_TRUE(SpinUntil([&] { return !outcome.empty(); }));
        return outcome;
    }

    Sandbox sandbox_;
};

std::string LastText(const std::string& log) {
    const std::vector<std::string> lines = SplitLines(log);
    return lines.empty() ? "" : lines.back().substr(lines.back().find("): ") + 3);
}

}  // namespace

TEST_F(AgentClient, ValuesArriveAsGivenAndTheCallersLinesAreLogged) {
    StandIn agent;
    agent.command("mode echo");
    redirect(agent.port());
    GuestAgentLines lines;
    lines.success = "Result: %s";
    lines.failure = "Failed: %s";
    lines.error = "Broken";
    lines.noConnection = "Cannot connect to guest";

    const QString awkward = QString::fromUtf8("a&b=c#d%e+f g\xC3\xA9/\x01\x1f\x7f");
    const std::string reply = call(kGuestAgentPowerRun,
                                   GuestAgentQuery()
                                       .add("package", {"com.ex/a", QString::fromUtf8("Main \xC3\xA9")}, '/')
                                       .add("activity", "")
                                       .add("foo", awkward)
                                       .add("bar", "GMT+05:30:00")
                                       .add("k&=y", "v"),
                                   lines);
    ASSERT_EQ(reply.substr(0, 8), "success ") << reply;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(reply.substr(8))).object();
    EXPECT_EQ(json["path"].toString(), "/powerrun");
    // The separators stay literal; everything else of a value is escaped.
    EXPECT_EQ(json["query"].toString().toStdString(),
              "package=com.ex%2Fa/Main%20%C3%A9&activity=&foo=a%26b%3Dc%23d%25e%2Bf%20g%C3%A9%2F%01%1F%7F"
              "&bar=GMT%2B05:30:00&k%26%3Dy=v");
    const QJsonObject params = json["params"].toObject();
    EXPECT_EQ(params.size(), 5);
    const auto value = [&](const char* key) { return params[QString::fromUtf8(key)].toArray().first().toString(); };
    EXPECT_EQ(value("package"), QString::fromUtf8("com.ex/a/Main \xC3\xA9"));
    EXPECT_EQ(value("activity"), "");
    EXPECT_EQ(value("foo"), awkward);
    EXPECT_EQ(value("bar"), "GMT+05:30:00");
    EXPECT_EQ(value("k&=y"), "v");
    EXPECT_TRUE(LastText(FrontendLog()).starts_with("Result: {\"path\": \"/powerrun\"")) << FrontendLog();
    EXPECT_EQ(call(kGuestAgentPing, GuestAgentQuery(), lines), "success {\"path\": \"/ping\", \"query\": \"\", "
                                                                 "\"params\": {}}");

    agent.command("mode 404");
    EXPECT_EQ(call(kGuestAgentHome, GuestAgentQuery(), lines), "failure 404");
    EXPECT_EQ(LastText(FrontendLog()), "Failed: Not Found");
    agent.command("mode cut");
    EXPECT_EQ(call(kGuestAgentHome, GuestAgentQuery(), lines), "error Connection closed");
    EXPECT_EQ(LastText(FrontendLog()), "Broken: Connection closed");

    // A URL that cannot be made, and no forward at all: nothing is sent and no block runs.
    EXPECT_EQ(call("/no such path", GuestAgentQuery(), lines), "not sent");
    EXPECT_EQ(LastText(FrontendLog()), "Cannot connect to guest");
    std::filesystem::remove(Qor::NetworkRedirectFile("tcp", Qor::kGuestAgentPort));
    EXPECT_EQ(call(kGuestAgentHome, GuestAgentQuery(), lines), "not sent");
    EXPECT_EQ(LastText(FrontendLog()), "No network redirect rule for guest port 9999");
    lines.noRedirect = "No network redirect rules for guest port 9999";
    EXPECT_EQ(call(kGuestAgentControllerFlush, GuestAgentQuery(), lines), "not sent");
    EXPECT_EQ(LastText(FrontendLog()), "No network redirect rules for guest port 9999");
}
