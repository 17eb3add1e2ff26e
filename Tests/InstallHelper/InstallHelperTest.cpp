// Qor-InstallHelper against a loopback HTTPS server with a test CA: what it sends for each command, in which order,
// with which headers, and bodies decoded by Python's urllib and base64; the user's switch; bad command lines and a
// missing identifier; servers that are down, failing or silent, and one the helper must not trust; the screen size
// of an X display the helper runs on, as xdpyinfo reports it.

#include <gtest/gtest.h>

#include <sstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "Tests/Support/HttpsPeer.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr char kGuid[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
// Contains the same identifier as kGuid, so the two have to change together.
constexpr char kUserAgent[] = "Tervalonix/0.3.6.102/3F2504E0-4F89-11D3-9A0C-0305E82C3301 gzip";
// Its base64 holds '+', '/' and ends with "==": the characters a form body would misread.
constexpr char kGlMode[] = "aa>aa?a";

// Tests fill this by position, the statistics URL first and the analytics URL second, and leave
// the rest at its defaults: the test CA and sending switched on. The order of the fields therefore
// matters.
struct Servers {
    std::string statistics;
    std::string analytics;
    std::string caFile = HttpsPeer::CaFile();
    bool send = true;
};

// Builds the property list as the text of a Python dictionary, which is why the switch is written
// as True or False and the strings go through PythonLiteral for their quoting.
void WriteUserSettings(const Sandbox& sandbox, const Servers& servers) {
    WritePlist(sandbox.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist",
               std::string("{'SendStatistics': ") + (servers.send ? "True" : "False") + ", 'Services': {" +
                   "'StatisticsServer': " + PythonLiteral(servers.statistics) + ", 'AnalyticsServer': " +
                   PythonLiteral(servers.analytics) + ", 'AnalyticsAccount': 'UA-1234-5', 'CAFile': " +
                   PythonLiteral(servers.caFile) + "}}");
}

// Without the frame buffer the Android guest is still there but has no FrameBuffer entry, which is
// the case where the helper has no resolution and no GL mode to report.
void WritePreferences(const Sandbox& sandbox, bool withFrameBuffer = true) {
    sandbox.writePreferences(withFrameBuffer ? std::string("{'Guests': {'Android': {'FrameBuffer': {'0': {'Width': 1280, "
                                                           "'Height': 800, 'GlMode': ") +
                                                   PythonLiteral(kGlMode) + "}}}}}"
                                             : std::string("{'Guests': {'Android': {}}}"));
}

// The helper with arguments; prefix, when given, is the command line that runs it in place of the helper alone.
RunResult RunHelper(const std::vector<std::string>& arguments, std::map<std::string, std::string> environment = {},
                    std::vector<std::string> prefix = {}) {
    // A prefix has to name the helper itself, because it replaces the program path rather than
    // going in front of it.
    std::vector<std::string> argv = prefix.empty() ? std::vector<std::string>{RuntimeProgram("Qor-InstallHelper")} : prefix;
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    // No display (unless the prefix starts one): the screen is reported as 0x0. The locale is one the helper must
    // pass on as it is.
    options.environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"LANG", "pt_BR.UTF-8"}, {"LC_ALL", ""}};
    // Applied last, so a caller's value replaces the default of the same name.
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return RunProgram(argv, options);
}

// The helper on an X display of its own of the given size (WIDTHxHEIGHTxDEPTH); the run's output starts with what
// xdpyinfo says of that display just before the helper starts on it.
RunResult RunHelperOnDisplay(const std::string& screen, const std::string& command) {
    // The shell receives the helper's path as $0 and the command as $@. The && keeps the helper
    // from starting when xdpyinfo fails, and exec puts it in the shell's place, so its exit status
    // is the one that comes back. The argument list stays empty since the prefix already holds
    // everything.
    return RunHelper({}, {}, {QOR_PYTHON, SupportFile("with_xvfb.py"), "--screen", screen, "/bin/sh", "-c",
                              "/usr/bin/xdpyinfo && exec \"$0\" \"$@\"", RuntimeProgram("Qor-InstallHelper"), command});
}

// The screen size xdpyinfo reported ("dimensions:    1366x768 pixels (361x203 millimeters)").
std::string XdpyinfoSize(const std::string& output) {
    for (const std::string& line : SplitLines(output)) {
        const size_t at = line.find("dimensions:");
        if (at == std::string::npos) continue;
        // sizeof counts the terminating null, hence the -1. The extraction skips the blanks and
        // stops at the next one, which leaves "1366x768" of the whole line.
        std::istringstream words(line.substr(at + sizeof("dimensions:") - 1));
        std::string size;
        words >> size;
        return size;
    }
    return "<no dimensions>";
}

// A log that was never written reads as empty text, so a test fails on the line it misses and not
// on opening the file.
std::string SetupLog(const Sandbox& sandbox) {
    return FileExists(sandbox.logFolder() + "/Setup.log") ? ReadFile(sandbox.logFolder() + "/Setup.log") : "";
}

// A form body or query decoded by Python's own parser (urllib.parse.parse_qs); with base64, each value decoded
// back to its text as well.
QJsonObject Decode(const std::string& text, bool base64) {
    // parse_qs gives a list for each key, so a key that was sent twice stays visible to One.
    // Strict parsing and base64 validation raise an exception on malformed input; the script then
    // ends with an error status, which the check below reports together with its message.
    const RunResult result = RunPython(
        "import base64, json, sys, urllib.parse\n"
        "form = urllib.parse.parse_qs(sys.argv[1], keep_blank_values=True, strict_parsing=True)\n"
        "decode = (lambda v: base64.b64decode(v, validate=True).decode()) if sys.argv[2] == '1' else (lambda v: v)\n"
        "print(json.dumps({k: [decode(v) for v in vs] for k, vs in form.items()}))\n",
        {text, base64 ? "1" : "0"});
    EXPECT_EQ(result.status, 0) << result.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
}

// The peer records a body as base64 inside its JSON, so it has to be decoded before it can be
// compared.
std::string Body(const QJsonObject& request) {
    return QByteArray::fromBase64(request["body"].toString().toLatin1()).toStdString();
}

// Insists on exactly one value for the key. A missing key is reported and gives a text that no
// expected value equals, so the test can go on.
std::string One(const QJsonObject& form, const char* key) {
    const QJsonArray values = form[key].toArray();
    EXPECT_EQ(values.size(), 1) << key;
    return values.isEmpty() ? "<missing>" : values[0].toString().toStdString();
}

// The analytics service's domain hash as its own script computes it (starting from 0, as the helper does).
uint32_t PythonDomainHash(const std::string& text) {
    // Works from the last byte to the first. For the single letter "a", 97, the sum is 97 + (97 <<
    // 14) = 1589345; its bits from 21 upwards are zero, so nothing is folded back and that is the
    // result. Masking the shifted value to 28 bits keeps the total well within the 32 bits
    // returned.
    const RunResult result = RunPython(
        "import sys\n"
        "a = 0\n"
        "for o in reversed(sys.argv[1].encode()):\n"
        "    a = ((a << 6) & 268435455) + o + (o << 14)\n"
        "    c = a & 266338304\n"
        "    a = a ^ (c >> 21) if c != 0 else a\n"
        "print(a)\n",
        {text});
    return static_cast<uint32_t>(std::stoul(result.out));
}

// Gives each test a sandbox of its own with an identifier and full preferences. The user settings
// are left to the tests, because they need the URLs of servers that the tests start first.
class InstallHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeGuid(kGuid);
        WritePreferences(sandbox_);
    }
    Sandbox sandbox_;
};

// One row of the table below: the word on the command line, the category and action expected in
// the analytics event, and the type and status expected in the statistics form.
struct Command {
    const char* word;
    const char* category;
    const char* action;
    const char* type;
    const char* status;
};

TEST_F(InstallHelperTest, EveryCommandSendsItsEventInOrderWithItsHeaders) {
    const Command commands[] = {
        {"install-begin", "Install", "Started", "install", "started"},
        {"install-success", "Install", "Completed", "install", "completed"},
        {"install-failure", "Install", "Failed", "install", "failed"},
        {"uninstall-begin", "UnInstall", "Started", "uninstall", "started"},
        {"uninstall-success", "UnInstall", "Completed", "uninstall", "completed"},
    };
    HttpsPeer peer;
    WriteUserSettings(sandbox_, {peer.url(), peer.url()});
    for (const Command& command : commands) {
        SCOPED_TRACE(command.word);
        // The peer keeps the requests of all commands, so the ones counted here are cut off below
        // and only those of the current command remain.
        const size_t before = peer.requests().size();
        const RunResult run = RunHelper({command.word});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<QJsonObject> requests = peer.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
        // A completed installation also sends the machine's profile, which makes three requests
        // instead of two. It goes between the analytics request and the install event, so the
        // event is always the last one.
        const bool success = std::string(command.word) == "install-success";
        ASSERT_EQ(requests.size(), success ? 3u : 2u);

        const QJsonObject& analytics = requests[0];
        EXPECT_EQ(analytics["method"].toString(), "GET");
        EXPECT_EQ(analytics["path"].toString(), "/__utm.gif");
        EXPECT_EQ(Header(analytics, "User-Agent"),
                  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/534.56.5 (KHTML, like Gecko) Version/5.1.6 "
                  "Safari/0.3.6.102");
        const QJsonObject query = Decode(analytics["query"].toString().toStdString(), false);
        const QStringList keys = {"utmwv", "utmn", "utmhn", "utmcs", "utmul", "utmsr", "utmsc", "utmje", "utmfl",
                                  "utmdt", "utmhid", "utmr", "utmp", "utmac", "utmcc", "utmt", "utme"};
        EXPECT_EQ(query.keys().size(), keys.size());
        EXPECT_EQ(One(query, "utmwv"), "5.2.4");
        EXPECT_EQ(One(query, "utmhn"), peer.url());
        // LANG is pt_BR.UTF-8 in RunHelper; the character set is dropped and the rest is sent
        // unchanged.
        EXPECT_EQ(One(query, "utmul"), "pt_BR");
        EXPECT_EQ(One(query, "utmsr"), "0x0");
        EXPECT_EQ(One(query, "utmac"), "UA-1234-5");
        EXPECT_EQ(One(query, "utmp"), "/Installer");
        EXPECT_EQ(One(query, "utme"), std::string("5(0.3.6.102*") + command.category + "*" + command.action + ")(1)");
        // Converting to a number and back must give the same text, which rules out leading zeros,
        // signs such as "+" and trailing characters.
        EXPECT_EQ(std::to_string(std::stoll(One(query, "utmn"))), One(query, "utmn"));
        // The cookie starts with the domain hash of the statistics server; its "+" reads as a space in a query.
        const std::string hash = std::to_string(PythonDomainHash(peer.url()));
        // rfind with position 0 only looks at the start of the text, so this is a prefix test.
        EXPECT_EQ(One(query, "utmcc").rfind("__utma=" + hash + ".", 0), 0u) << One(query, "utmcc");
        EXPECT_NE(One(query, "utmcc").find("; __utmz=" + hash + "."), std::string::npos) << One(query, "utmcc");
        EXPECT_NE(One(query, "utmcc").find(".1.1.utmcsr=(direct)|utmccn=(direct)|utmcmd=(none)"), std::string::npos);

        if (success) {
            EXPECT_EQ(requests[1]["path"].toString(), "/stats/systeminfostats");
        }
        // Taken from the back because its index is 1 or 2 depending on the command.
        const QJsonObject& event = requests.back();
        EXPECT_EQ(event["method"].toString(), "POST");
        EXPECT_EQ(event["path"].toString(), "/stats/txinstallstats");
        EXPECT_EQ(Header(event, "User-Agent"), kUserAgent);
        EXPECT_EQ(Header(event, "Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(Body(event), std::string("install_type=") + command.type + "&install_status=" + command.status);

        const std::string log = SetupLog(sandbox_);
        EXPECT_NE(log.find("Using GUID " + std::string(kGuid)), std::string::npos);
        EXPECT_NE(log.find(std::string("Command: ") + command.word), std::string::npos);
        EXPECT_NE(log.find("GA: OK"), std::string::npos);
        EXPECT_NE(log.find("GAE-IS: OK"), std::string::npos);
        // Without this, lines of an earlier command could satisfy the checks of the next one.
        RemoveTree(sandbox_.logFolder() + "/Setup.log");
    }
}

// What the machine is, read by Python from the same sources the helper names.
QJsonObject MachineFacts() {
    // A core is a pair of physical id and core id, so hardware threads of one core count once:
    // eight processor blocks that share four pairs give "4". Memory is converted from kB to whole
    // MiB, so 16384000 kB gives "16000". PCI class codes that start with 0x03 are display
    // controllers. A value that cannot be read becomes 'ERROR', the same word the helper is
    // expected to send.
    const RunResult result = RunPython(R"(
import json, os, platform
cpu = open('/proc/cpuinfo').read().split('\n\n')
brand = next((l.split(':', 1)[1].strip() for l in open('/proc/cpuinfo') if l.startswith('model name')), 'ERROR')
cores = set()
for block in cpu:
    fields = dict((l.split(':', 1)[0].strip(), l.split(':', 1)[1].strip()) for l in block.splitlines() if ':' in l)
    if 'physical id' in fields and 'core id' in fields:
        cores.add((fields['physical id'], fields['core id']))
def read(path):
    try:
        return open(path).read().strip()
    except OSError:
        return ''
displays = [d for d in os.listdir('/sys/bus/pci/devices') if read('/sys/bus/pci/devices/%s/class' % d).startswith('0x03')]
try:
    pretty = platform.freedesktop_os_release().get('PRETTY_NAME', 'ERROR')
except OSError:
    pretty = 'ERROR'
oem = (read('/sys/class/dmi/id/sys_vendor') + ' ' + read('/sys/class/dmi/id/product_name')).strip() or 'ERROR'
mem = next(int(l.split()[1]) // 1024 for l in open('/proc/meminfo') if l.startswith('MemTotal:'))
print(json.dumps({'p': brand, 'nop': str(len(cores)) if cores else 'ERROR', 'displays': len(displays),
                  'gd': os.uname().release, 'o': pretty, 'oem_info': oem, 'ram': str(mem)}))
)");
    EXPECT_EQ(result.status, 0) << result.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
}

TEST_F(InstallHelperTest, SuccessfulInstallProfilesTheMachineInBase64) {
    HttpsPeer peer;
    WriteUserSettings(sandbox_, {peer.url(), peer.url()});
    ASSERT_EQ(RunHelper({"install-success"}).status, 0);
    const std::vector<QJsonObject> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The profile comes second, after the analytics request and before the install event.
    const QJsonObject& profile = requests[1];
    EXPECT_EQ(profile["method"].toString(), "POST");
    EXPECT_EQ(Header(profile, "User-Agent"), kUserAgent);
    EXPECT_EQ(Header(profile, "Content-Type"), "application/x-www-form-urlencoded");
    // The raw body is kept because decoding would hide the escaping. The base64 of kGlMode is
    // YWE+YWE/YQ==, so '+', '/' and both '=' have to appear as %2B, %2F and %3D.
    const std::string body = Body(profile);
    // Nothing a form parser would misread: '+' and '/' are encoded like '='.
    EXPECT_NE(body.find("glmode=YWE%2BYWE%2FYQ%3D%3D"), std::string::npos) << body;
    EXPECT_EQ(body.find('+'), std::string::npos) << body;
    EXPECT_EQ(body.find('/'), std::string::npos) << body;

    const QJsonObject form = Decode(body, true);
    // Twelve keys, each of which is checked below, so an additional or missing one shows up here.
    EXPECT_EQ(form.keys().size(), 12);
    const QJsonObject facts = MachineFacts();
    for (const char* key : {"p", "nop", "gd", "o", "oem_info", "ram"}) {
        EXPECT_EQ(One(form, key), facts[key].toString().toStdString()) << key;
    }
    const int displays = facts["displays"].toInt();
    if (displays == 0) {
        // Without a PCI display controller the helper has nothing to name; otherwise it sends one
        // entry per controller, separated by a comma and a space.
        EXPECT_EQ(One(form, "g"), "ERROR");
    } else {
        EXPECT_EQ(QString::fromStdString(One(form, "g")).split(", ").size(), displays) << One(form, "g");
    }
    EXPECT_EQ(One(form, "sr"), "0x0");
    // Width and height as WritePreferences stored them for the guest.
    EXPECT_EQ(One(form, "txtr"), "1280x800");
    EXPECT_EQ(One(form, "dnv"), "none");
    // The same locale as in the analytics query, but in lower case and with a hyphen.
    EXPECT_EQ(One(form, "osl"), "pt-br");
    EXPECT_EQ(One(form, "glmode"), kGlMode);
    EXPECT_NE(SetupLog(sandbox_).find("GAE-SI: OK"), std::string::npos);
}

// With a display, both the analytics query and the machine's profile carry its size as the X server reports it.
TEST_F(InstallHelperTest, ReachableDisplayGivesItsScreenSize) {
    HttpsPeer peer;
    WriteUserSettings(sandbox_, {peer.url(), peer.url()});
    const RunResult run = RunHelperOnDisplay("1366x768x24", "install-success");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string size = XdpyinfoSize(run.out);
    // Makes sure that the display has the requested size before it serves as the reference; the
    // text for a missing line would fail here.
    EXPECT_EQ(size, "1366x768") << run.out;
    const std::vector<QJsonObject> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The two requests encode their values differently: the query is plain, while the values of
    // the profile are base64 as well.
    EXPECT_EQ(One(Decode(requests[0]["query"].toString().toStdString(), false), "utmsr"), size);
    EXPECT_EQ(requests[1]["path"].toString(), "/stats/systeminfostats");
    EXPECT_EQ(One(Decode(Body(requests[1]), true), "sr"), size);
}

TEST_F(InstallHelperTest, MissingFrameBufferSendsErrorForTheGuestValues) {
    // Replaces the preferences that SetUp wrote.
    WritePreferences(sandbox_, false);
    HttpsPeer peer;
    WriteUserSettings(sandbox_, {peer.url(), peer.url()});
    ASSERT_EQ(RunHelper({"install-success"}).status, 0);
    const std::vector<QJsonObject> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string body = Body(requests[1]);
    // RVJST1I= is the base64 of "ERROR", with its '=' escaped. The '&' shows that the value ends
    // there and another field follows.
    EXPECT_NE(body.find("txtr=RVJST1I%3D&"), std::string::npos) << body;
    EXPECT_NE(body.find("glmode=RVJST1I%3D"), std::string::npos) << body;
    const std::string log = SetupLog(sandbox_);
    // Both values are looked up separately, so each leaves a line of its own about the missing
    // object.
    EXPECT_NE(log.find("GAEOrvantaResolution: no object for FrameBuffer"), std::string::npos) << log;
    EXPECT_NE(log.find("GAEGlMode: no object for FrameBuffer"), std::string::npos) << log;
}

TEST_F(InstallHelperTest, NothingIsSentWithoutTheUsersConsentOrAValidCommand) {
    HttpsPeer peer;
    // The command is logged when there is exactly one argument, even if the word is unknown or
    // statistics are off, so commandLogged tells a wrong number of arguments from the other
    // reasons for not sending.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool send;
        const char* line;  // expected in the log ("" for none)
        bool commandLogged;
    };
    const Case cases[] = {
        {"statistics off", {"install-success"}, false, "Statistics are off", true},
        {"no argument", {}, true, "", false},
        {"two arguments", {"install-begin", "install-success"}, true, "", false},
        {"unknown command", {"install"}, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Servers servers {peer.url(), peer.url()};
        servers.send = c.send;
        WriteUserSettings(sandbox_, servers);
        const RunResult run = RunHelper(c.arguments);
        // None of these cases counts as a failure for whoever runs the helper: it exits with 0 and
        // only the log tells the reason.
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string log = SetupLog(sandbox_);
        // Version and identifier are logged in all the cases, whether or not a command follows.
        EXPECT_NE(log.find("Using version 0.3.6.102"), std::string::npos);
        EXPECT_NE(log.find("Using GUID"), std::string::npos);
        EXPECT_EQ(log.find("Command:") != std::string::npos, c.commandLogged) << log;
        if (*c.line != '\0') {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        // Each case searches the whole log, so it has to start without the lines of the case
        // before.
        RemoveTree(sandbox_.logFolder() + "/Setup.log");
    }
    // Without a settings file statistics are off as well.
    RemoveTree(sandbox_.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist");
    EXPECT_EQ(RunHelper({"install-begin"}).status, 0);
    EXPECT_NE(SetupLog(sandbox_).find("Statistics are off"), std::string::npos);
    // Covers all the runs above at once, since the same peer was configured for every case and
    // would have kept any request.
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(InstallHelperTest, MissingIdentifierEndsTheHelper) {
    HttpsPeer peer;
    WriteUserSettings(sandbox_, {peer.url(), peer.url()});
    RemoveTree(sandbox_.guidFile());
    RunResult run = RunHelper({"install-begin"});
    // Unlike a server that cannot be reached, a missing identifier makes the helper exit with an
    // error, and it does so before it sends anything.
    EXPECT_NE(run.status, 0);
    EXPECT_NE(SetupLog(sandbox_).find("Cannot load GUID plist"), std::string::npos);

    // Now the file can be loaded but lacks the identifier, which has a message of its own. The log
    // still holds the first run's lines, but the different wording keeps the two cases apart.
    WritePlist(sandbox_.guidFile(), "{'Other': 'x'}");
    run = RunHelper({"install-begin"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(SetupLog(sandbox_).find("Cannot get GUID"), std::string::npos);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(InstallHelperTest, EveryRequestIsTriedWhateverTheServersDo) {
    // Down: nothing listens. Failing: 500 to everything.
    ClosedPort closed;
    const std::string down = "https://127.0.0.1:" + std::to_string(closed.port());
    RunResult run;
    WriteUserSettings(sandbox_, {down, down});
    run = RunHelper({"install-success"});
    EXPECT_EQ(run.status, 0);
    std::string log = SetupLog(sandbox_);
    // The colon matters: "GA:" does not occur in "GAE:". One line belongs to the analytics request
    // and two to the statistics server, for the profile and the install event, so a failed
    // connection does not keep the later requests from being tried.
    EXPECT_EQ(LinesContaining(log, "Cannot connect to GA:").size(), 1u) << log;
    EXPECT_EQ(LinesContaining(log, "Cannot connect to GAE:").size(), 2u) << log;
    RemoveTree(sandbox_.logFolder() + "/Setup.log");

    HttpsPeer failing({"--answer", "/__utm.gif=500:", "--answer", "/stats/txinstallstats=500:", "--answer",
                       "/stats/systeminfostats=500:"});
    WriteUserSettings(sandbox_, {failing.url(), failing.url()});
    EXPECT_EQ(RunHelper({"install-success"}).status, 0);
    // An error answer does not stop the sequence either: all three requests arrive, and each one
    // logs the server's reason phrase under its own label.
    EXPECT_EQ(failing.requests().size(), 3u);
    log = SetupLog(sandbox_);
    EXPECT_NE(log.find("GA: Internal Server Error"), std::string::npos) << log;
    EXPECT_NE(log.find("GAE-SI: Internal Server Error"), std::string::npos) << log;
    EXPECT_NE(log.find("GAE-IS: Internal Server Error"), std::string::npos) << log;
}

TEST_F(InstallHelperTest, SilentServerIsGivenUpAfterItsTimeOut) {
    // Two separate peers, so the counts below show which server received what. Only the statistics
    // server stays silent; the analytics request before it has to succeed.
    HttpsPeer silent({"--silent", "/stats/txinstallstats"});
    HttpsPeer analytics;
    WriteUserSettings(sandbox_, {silent.url(), analytics.url()});
    // Takes about half a minute, because the helper waits out its limit of 30 seconds without
    // progress.
    const RunResult run = RunHelper({"install-begin"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(analytics.requests().size(), 1u);
    // The request did arrive, so the helper gave up waiting for the answer and not for the
    // connection. A count of one also shows that it did not try again.
    EXPECT_EQ(silent.requests().size(), 1u);
    const std::string log = SetupLog(sandbox_);
    EXPECT_NE(log.find("GA: OK"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot connect to GAE: no progress for 30 s"), std::string::npos) << log;
}

TEST_F(InstallHelperTest, OnlyTrustedHttpsServersAreContacted) {
    HttpsPeer peer;
    // Without the test CA the server's certificate is not trusted: no request reaches it.
    Servers untrusted {peer.url(), peer.url()};
    untrusted.caFile = "";
    WriteUserSettings(sandbox_, untrusted);
    EXPECT_EQ(RunHelper({"install-begin"}).status, 0);
    EXPECT_TRUE(peer.requests().empty());
    // Without the colon the text matches the GA line as well as the GAE line, one each for the
    // analytics request and the install event, which makes two.
    EXPECT_EQ(LinesContaining(SetupLog(sandbox_), "Cannot connect to GA").size(), 2u) << SetupLog(sandbox_);
    RemoveTree(sandbox_.logFolder() + "/Setup.log");

    // Plain HTTP is refused before anything is sent; an empty analytics setting skips the tracking image.
    const std::string plain = "http://127.0.0.1:" + std::to_string(peer.port());
    WriteUserSettings(sandbox_, {plain, ""});
    EXPECT_EQ(RunHelper({"install-begin"}).status, 0);
    EXPECT_TRUE(peer.requests().empty());
    const std::string log = SetupLog(sandbox_);
    // Here the colon is needed again, because the GAE line that the next check expects would
    // otherwise match too.
    EXPECT_EQ(log.find("Cannot connect to GA:"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot connect to GAE: not an https URL"), std::string::npos) << log;
}

}  // namespace
