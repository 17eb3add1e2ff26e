// One problem report end to end against outside judges: the archive checked by unzip -t and Python's zipfile
// against the table of collected items, the upload read by werkzeug's form parser on a loopback HTTPS server, the
// answers of the report server that must not lead to an upload, and the folders another user could have prepared.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>

#include "Common/UserSettings.h"
#include "LogCollector/CollectorLog.h"
#include "LogCollector/Report.h"
#include "LogCollector/ReportCommand.h"
#include "Platform/Constants.h"
#include "Tests/Support/HttpsPeer.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

constexpr char kGuid[] = "11111111-2222-3333-4444-555555555555";

// The items of the collection that are never empty, as the fixture prepares the home folder and the stand-ins.
const char* const kCollected[] = {
    "SystemInfo.txt", "sysctl.txt", "netstat.txt", "route.txt", "vm_stat.txt", "Folder-Library.txt",
    "Folder-LaunchAgents.txt", "Process-List.txt", "Process-Threads.txt", "Process-Files.txt",
    "com.Tervalonix.Orvanta.plist", "com.Tervalonix.Orvanta.Guid.plist", "com.Tervalonix.Orvanta.Service.txt",
    "com.Tervalonix.Orvanta.LogRotator.txt", "com.Tervalonix.Orvanta.UpdaterAgent.txt",
    "com.Tervalonix.Orvanta.UninstallAgent.txt", "Folder-Orvanta.txt", "Folder-Runtime.txt", "Logs/Core.log",
    "DumpState.txt", "arm-logs/arm.log", "Guest-nslookup.txt", "Process-Mapping.txt", "Network-Redirects.txt",
    "DiagnosticReports/Qor-Kal_2026.crash", "DiagnosticReports/Qor-Link.crash"};

std::string Sha256(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeGuid(kGuid);
        sandbox_.writePreferences("{'Version': '1'}");
        const std::string home = sandbox_.home();
        const std::string runtime = home + "/Library/Tervalonix Orvanta/Runtime";
        for (const std::string& folder : {runtime, home + "/Library/LaunchAgents", home + "/Library/Logs/DiagnosticReports"}) {
            std::filesystem::create_directories(folder);
        }
        // Stand-ins of the guest debugging tool and the job layer: they note how they were called.
        WriteFile(runtime + "/Qor-Adb",
                  "#!/bin/sh\n"
                  "echo \"$@\" >> \"$HOME/adb-calls\"\n"
                  "case \"$*\" in\n"
                  "  *dumpstate*)\n"
                  "    if [ -e \"$HOME/adb-hangs\" ]; then\n"  // as a guest that never answers: its pids, then waits
                  "      sleep 3600 & echo $$ $! > \"$HOME/adb-hung\"; wait\n"
                  "    fi\n"
                  "    echo DUMPSTATE ;;\n"
                  "  *pull*) mkdir -p \"$5\" && echo guest > \"$5/arm.log\" ;;\n"
                  "  *nslookup*) echo \"Name: $5\" ;;\n"
                  "  *hostpid*) echo /proc/1/hostpid:4242 ;;\n"
                  "esac\n",
                  0755);
        WriteFile(runtime + "/Qor-Launchctl", "#!/bin/sh\necho \"job $2\"\n", 0755);
        WriteFile(sandbox_.logFolder() + "/Core.log", "core line\n");
        WriteFile(home + "/secret", "not to be archived\n");
        symlink((home + "/secret").c_str(), (sandbox_.logFolder() + "/link").c_str());
        WriteFile(home + "/Library/Logs/DiagnosticReports/Qor-Kal_2026.crash", "crash\n");
        WriteFile(home + "/Library/Logs/DiagnosticReports/Other_2026.crash", "other\n");
        WriteFile(home + "/elsewhere.crash", "linked crash\n");
        symlink((home + "/elsewhere.crash").c_str(), (home + "/Library/Logs/DiagnosticReports/Qor-Link.crash").c_str());
        // The network helper's redirect of the guest's debugging port.
        const std::string instance = sandbox_.rendezvous() + "/Qor-Instance-" + Qor::LoginName() + "-Private";
        mkdir(instance.c_str(), 0700);
        WriteFile(instance + "/network-redirect-tcp-5555", "6123", 0600);
    }

    void Settings(const std::string& reportServer) {
        WritePlist(sandbox_.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist",
                   "{'Services': {'ReportServer': " + PythonLiteral(reportServer) +
                       ", 'ReachabilityHost': 'www.example.org', 'CAFile': " + PythonLiteral(HttpsPeer::CaFile()) + "}}");
        UserSettingsInit();
    }

    std::string caches() const { return sandbox_.home() + "/Library/Caches/Tervalonix Orvanta"; }

    // The archive's files as Python's zipfile reads them: name, then "L" for a link or the file's size class: "0"
    // empty, "+" not empty.
    static std::vector<std::string> Listing(const std::string& zipPath) {
        const RunResult listing = RunPython(
            "import stat, sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1]) as z:\n"
            "    for i in z.infolist():\n"
            "        if i.is_dir(): continue\n"
            "        link = stat.S_ISLNK(i.external_attr >> 16)\n"
            "        print(i.filename, 'L' if link else ('+' if i.file_size else '0'))\n",
            {zipPath});
        EXPECT_EQ(listing.status, 0) << listing.err;
        return SplitLines(listing.out);
    }

    Sandbox sandbox_;
};

TEST_F(ReportTest, ArchiveHoldsTheCollectedItems) {
    Settings("");
    Report report("user@example.org", "It stopped.");
    EXPECT_EQ(report.dirPath(), caches() + "/Qor-Support-Files");
    report.getSystemInfo();
    report.getProcessInfo();
    report.getProductInfo();
    report.compress();
    ASSERT_TRUE(FileExists(report.zipPath()));
    const RunResult test = RunProgram({"/usr/bin/unzip", "-t", report.zipPath()});
    EXPECT_EQ(test.status, 0) << test.out;

    const std::vector<std::string> lines = Listing(report.zipPath());
    const std::string listing = ::testing::PrintToString(lines);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    for (const char* name : kCollected) EXPECT_TRUE(has(std::string("Qor-Support-Files/") + name + " +")) << name;
    // The link in the log folder stays a link; crash reports of other programs stay out.
    EXPECT_TRUE(has("Qor-Support-Files/Logs/link L")) << listing;
    EXPECT_EQ(listing.find("Other_2026"), std::string::npos);
    // The system's install log, as far as it had been written (the package manager only appends), where readable.
    for (const auto& [system, name] : {std::pair {"/var/log/dpkg.log", "install.log"},
                                       std::pair {"/var/log/apt/history.log", "apt-history.log"}}) {
        SCOPED_TRACE(name);
        const std::string collected = report.dirPath() + "/" + name;
        if (access(system, R_OK) != 0) {
            EXPECT_FALSE(FileExists(collected));
            continue;
        }
        ASSERT_TRUE(FileExists(collected));
        EXPECT_TRUE(ReadFile(system).starts_with(ReadFile(collected)));
        if (!ReadFile(collected).empty()) EXPECT_TRUE(has(std::string("Qor-Support-Files/") + name + " +")) << listing;
    }

    // The guest is reached through the redirected port.
    const std::string calls = ReadFile(sandbox_.home() + "/adb-calls");
    EXPECT_NE(calls.find("connect localhost:6123\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-s localhost:6123 shell wget -O /dev/null http://www.example.org/\n"), std::string::npos);
    const std::string redirects = ReadFile(report.dirPath() + "/Network-Redirects.txt");
    EXPECT_NE(redirects.find("network-redirect-tcp-5555:6123"), std::string::npos) << redirects;
}

// The guest debugging tool hangs on the guest's state dump, as it does when the guest never answers: the collector
// waits for it as long as it lets a guest command run, then ends it and what it started, and goes on; the archive
// holds every other item, and the dump's file empty. This test waits out the real bound, so it runs as a test entry
// of its own beside the others (Tests/LogCollector/CMakeLists.txt).
TEST_F(ReportTest, HangingGuestToolIsEndedAndTheArchiveComplete) {
    Settings("");
    WriteFile(sandbox_.home() + "/adb-hangs", "");
    std::string kept;
    double seconds = 0;
    testing::internal::CaptureStderr();
    {
        Report report("a@b.c", "It hangs.");
        report.getSystemInfo();
        report.getProcessInfo();
        seconds = SecondsOf([&] { report.getProductInfo(); });
        report.compress();
        EXPECT_EQ(report.upload(), Report::Delivery::Saved);
        kept = report.keptPath();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(seconds, std::chrono::duration<double>(kGuestCommandLimit).count());
    EXPECT_EQ(LinesContaining(log, "ADB command timed out").size(), 1u) << log;

    // The stand-in and the child it waited on are gone.
    std::istringstream pids(ReadFile(sandbox_.home() + "/adb-hung"));
    int ended = 0;
    for (pid_t pid = 0; pids >> pid; ++ended) EXPECT_TRUE(WaitForProcessEnd(pid, 60s)) << pid << " still running";
    EXPECT_EQ(ended, 2);

    const RunResult test = RunProgram({"/usr/bin/unzip", "-t", kept});
    EXPECT_EQ(test.status, 0) << test.out;
    const std::vector<std::string> lines = Listing(kept);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    for (const std::string name : kCollected) {
        const std::string size = name == "DumpState.txt" ? " 0" : " +";
        EXPECT_TRUE(has("Qor-Support-Files/" + name + size)) << name << size;
    }
    // The guest commands after the hanging one ran.
    const std::string calls = ReadFile(sandbox_.home() + "/adb-calls");
    EXPECT_NE(calls.find("-s localhost:6123 shell grep .* /proc/*/hostpid\n"), std::string::npos) << calls;
}

TEST_F(ReportTest, UploadIsAStandardFormWithTheArchive) {
    HttpsPeer peer({"--answer", "/uploaddebuglogs=200:{\"url\": \"https://127.0.0.1:{port}/upload?k=1\", \"x\": 1}"});
    Settings(peer.url());
    const std::string email = "  someone@example.org ";
    const std::string description = "Line one\nline \"two\" & three\n";
    // Twice in a row: each starts from an empty collection folder and sends its own archive.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string digest;
        std::string archive;
        {
            Report report(QString::fromStdString(email), QString::fromStdString(description));
            archive = report.zipPath();
            WriteFile(report.dirPath() + "/round-" + std::to_string(round), "x");
            report.compress();
            digest = Sha256(report.zipPath());
            EXPECT_EQ(report.upload(), Report::Delivery::Sent);
            const RunResult names = RunProgram({"/usr/bin/unzip", "-Z1", report.zipPath()});
            EXPECT_EQ(names.out.find("round-" + std::to_string(1 - round)), std::string::npos) << names.out;
        }
        // The report is gone once it is done with.
        EXPECT_FALSE(FileExists(archive));

        const std::vector<QJsonObject> requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u * (round + 1));
        const QJsonObject& ask = requests[2 * round];
        EXPECT_EQ(ask["method"].toString(), "GET");
        EXPECT_EQ(ask["path"].toString(), "/uploaddebuglogs");
        const QJsonObject& upload = requests[2 * round + 1];
        EXPECT_EQ(upload["method"].toString(), "POST");
        EXPECT_EQ(upload["path"].toString(), "/upload");
        EXPECT_EQ(upload["query"].toString(), "k=1");
        EXPECT_EQ(Header(upload, "User-Agent"), std::string("Tervalonix/UNKNOWN/") + kGuid);
        EXPECT_EQ(Header(upload, "Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        const QJsonObject form = upload["form"].toObject();
        EXPECT_EQ(form["culture"].toArray()[0].toString().toStdString(), "en-US");
        EXPECT_EQ(form["email"].toArray()[0].toString().toStdString(), email);
        EXPECT_EQ(form["desc"].toArray()[0].toString().toStdString(), "Linux:\r\n\r\n" + description);
        const QJsonObject file = upload["files"].toObject()["file"].toObject();
        EXPECT_EQ(file["filename"].toString(), "Qor-Support-Files.zip");
        EXPECT_EQ(file["sha256"].toString().toStdString(), digest);
    }
}

TEST_F(ReportTest, OnlyAnHttpsLinkOfASuccessfulAnswerIsUsed) {
    struct Case {
        const char* name;
        std::string answer;  // of /uploaddebuglogs
        const char* line;
    };
    const Case cases[] = {
        {"link in a failure", "500:\"https://127.0.0.1:{port}/upload\"", "Submission URL request failed with code 500"},
        {"no link", "200:{\"url\": \"\"}", "Cannot find beginning of submission URL in"},
        {"no end", "200:https://127.0.0.1:{port}/upload", "Cannot find the end of submission URL in"},
        {"plain http link", "200:\"http://127.0.0.1:{port}/upload\" \"https://\"", "Cannot use submission URL"},
        {"upload refused", "200:\"https://127.0.0.1:{port}/refuse\"", "HTTP request failed with code 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsPeer peer({"--answer", "/uploaddebuglogs=" + c.answer, "--answer", "/refuse=500:no"});
        Settings(peer.url());
        std::string kept;
        std::string digest;
        testing::internal::CaptureStderr();
        {
            Report report("a@b.c", "text");
            report.compress();
            digest = Sha256(report.zipPath());
            EXPECT_EQ(report.upload(), Report::Delivery::Failed);
            kept = report.keptPath();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("Successfully sent"), std::string::npos) << log;
        // What could not be sent is kept in the log folder, whole.
        EXPECT_EQ(kept.rfind(sandbox_.logFolder() + "/Qor-Support-Files-", 0), 0u) << kept;
        EXPECT_EQ(Sha256(kept), digest);
        RemoveTree(kept);
        const std::vector<QJsonObject> requests = peer.requests();
        const bool refused = std::string(c.name) == "upload refused";
        ASSERT_EQ(requests.size(), refused ? 2u : 1u);
        if (refused) {
            EXPECT_EQ(requests[1]["path"].toString(), "/refuse");
        }
    }
}

// Without the network helper's redirect the guest is sought on its debugging port itself; an archive that cannot
// be made (a folder holds its name) is logged, and so is the upload that then has no archive to read.
TEST_F(ReportTest, TheGuestsOwnPortAndAnArchiveThatCannotBeMade) {
    HttpsPeer peer({"--answer", "/uploaddebuglogs=200:\"https://127.0.0.1:{port}/upload\""});
    Settings(peer.url());
    std::filesystem::remove(sandbox_.rendezvous() + "/Qor-Instance-" + Qor::LoginName() +
                            "-Private/network-redirect-tcp-5555");
    testing::internal::CaptureStderr();
    {
        Report report("a@b.c", "text");
        report.getProductInfo();
        std::filesystem::create_directories(report.zipPath() + "/in the way");
        report.compress();
        EXPECT_EQ(report.upload(), Report::Delivery::Failed);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* line : {"Cannot resolve host port for ADB, using 5555", "Cannot create support archive",
                             "Cannot open zip file"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const std::string calls = ReadFile(sandbox_.home() + "/adb-calls");
    EXPECT_NE(calls.find("connect localhost:5555\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-s localhost:5555 shell dumpstate\n"), std::string::npos) << calls;
    // Nothing was sent: only the address was asked for.
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(ReportTest, WithoutReportServerTheArchiveIsSaved) {
    Settings("");
    std::string kept;
    {
        Report report("a@b.c", "text");
        report.compress();
        EXPECT_EQ(report.upload(), Report::Delivery::Saved);
        kept = report.keptPath();
    }
    EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-t", kept}).status, 0);
}

TEST_F(ReportTest, FoldersOtherUsersCouldPrepareAreNotUsed) {
    Settings("");
    // Links left in the shared temporary folder under the collection's names: nothing follows them.
    const std::string shared = sandbox_.root() + "/shared-tmp";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(sandbox_.root() + "/victim");
    WriteFile(sandbox_.root() + "/victim/keep", "victim\n");
    symlink((sandbox_.root() + "/victim").c_str(), (shared + "/Qor-Support-Files").c_str());
    symlink((sandbox_.root() + "/victim/keep").c_str(), (shared + "/Qor-Support-Files.zip").c_str());
    setenv("TMPDIR", shared.c_str(), 1);
    {
        Report report("a@b.c", "text");
        report.getSystemInfo();
        report.compress();
        EXPECT_EQ(report.dirPath().rfind(caches() + "/", 0), 0u);
        report.upload();
    }
    unsetenv("TMPDIR");
    EXPECT_EQ(ReadFile(sandbox_.root() + "/victim/keep"), "victim\n");
    EXPECT_EQ(RunProgram({"/bin/ls", sandbox_.root() + "/victim"}).out, "keep\n");
    struct stat st {};
    ASSERT_EQ(stat(caches().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A caches folder that is a link to somewhere else is refused: nothing is collected there.
    RemoveTree(caches());
    symlink((sandbox_.root() + "/victim").c_str(), caches().c_str());
    {
        Report report("a@b.c", "text");
        report.getSystemInfo();
        report.compress();
        EXPECT_TRUE(report.dirPath().empty());
    }
    EXPECT_EQ(RunProgram({"/bin/ls", sandbox_.root() + "/victim"}).out, "keep\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    CollectorLogInit();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
