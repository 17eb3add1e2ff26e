// Qor-UpdaterAgent as the update job runs it, from a product tree of its own, against a loopback HTTPS server with
// a test CA (Python's ssl, certificates by openssl), payloads packed by Python's tarfile and signed by `openssl dgst
// -sha256 -sign`. A stand-in updater in the tree records how it was started.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Constants.h"
#include "Tests/Updater/UpdateRig.h"

namespace {

using namespace UpdateRig;

constexpr char kVersion[] = "1.0/beta 2";
constexpr char kSpecPath[] = "/updates/1.0%2Fbeta%202.txt";

class UpdaterAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = sandbox_.root() + "/tree";
        docroot_ = sandbox_.root() + "/docroot";
        std::filesystem::create_directories(docroot_ + "/updates");
        MakeTree(tree_, "1.0", sandbox_.root() + "/unused");
        std::filesystem::copy_file(RuntimeProgram(Qor::kUpdaterAgentProgram), agent());
        chmod(agent().c_str(), 0755);
        WriteFile(tree_ + "/Runtime/Qor-Updater",
                  "#!/bin/sh\n{ printf '%s\\n' \"$@\"; stat -c %s \"$2\"; } > '" + updaterRecord() + "'\n", 0755);
        sandbox_.writeGuid("GUID-1");
        sandbox_.writePreferences("{'RuntimeDir': " + PythonLiteral(tree_ + "/Runtime") +
                                  ", 'Version': " + PythonLiteral(kVersion) + "}");
        server_ = std::make_unique<Server>(docroot_);
        writeSettings(TestKeys().caCert);
        caches_ = sandbox_.home() + "/Library/Caches/Tervalonix Orvanta";
        payload_ = caches_ + "/" + Qor::kUpdatePayloadName;
    }

    void writeSettings(const std::string& caFile) {
        WritePlist(sandbox_.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist",
                   "{'Services': {'UpdateServer': " + PythonLiteral(server_->url("")) +
                       ", 'CAFile': " + PythonLiteral(caFile) + "}}");
    }

    std::string agent() const { return tree_ + "/Runtime/" + Qor::kUpdaterAgentProgram; }
    std::string updaterRecord() const { return sandbox_.root() + "/updater-record"; }
    std::string log() const { return ReadFile(sandbox_.logFolder() + "/Updater.log"); }

    // A payload of a newer tree, with a file of size bytes, served as name (and name.sig).
    std::string servePayload(const std::string& name, size_t size = 1000) {
        const std::string newTree = sandbox_.root() + "/new-" + name;
        MakeTree(newTree, "2.0", "unused");
        WriteFile(newTree + "/Android.img", std::string(size, 'x'));
        MakePayload(newTree, docroot_ + "/" + name);
        return Sha1(docroot_ + "/" + name);
    }
    void serveSpec(const std::string& text) { WriteFile(docroot_ + kSpecPath, text); }

    RunResult runAgent() {
        const RunResult result = RunProgram({agent()});
        EXPECT_EQ(result.status, 0) << result.err;
        return result;
    }
    // The updater was started with the payload (whole: its size as served).
    void expectUpdaterRan(const std::string& served) {
        EXPECT_EQ(ReadFile(updaterRecord()), "local\n" + payload_ + "\n" +
                                                 std::to_string(std::filesystem::file_size(served)) + "\n")
            << log();
        std::filesystem::remove(updaterRecord());
    }
    void expectNoUpdate(const std::string& line) {
        const std::string text = log();
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_FALSE(FileExists(updaterRecord())) << text;
        EXPECT_FALSE(FileExists(payload_)) << text;
        EXPECT_FALSE(FileExists(caches_ + "/" + Qor::kUpdateLockName));
    }

    Sandbox sandbox_;
    std::string tree_, docroot_, caches_, payload_;
    std::unique_ptr<Server> server_;
};

TEST_F(UpdaterAgentTest, FetchesVerifiesAndHandsOverThePayload) {
    const std::string sha1 = servePayload("payload.tar", 12 << 20);
    // White space around the answer is no part of it; the digest may be in either case.
    serveSpec("  " + server_->url("/r/2/payload.tar") + ";" + sha1 + " \n\n");
    runAgent();
    expectUpdaterRan(docroot_ + "/payload.tar");
    std::string text = log();
    EXPECT_NE(text.find("Querying for updates at " + server_->url(kSpecPath) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    URL    " + server_->url("/r/2/payload.tar") + "\n"), std::string::npos);
    EXPECT_NE(text.find("    Digest " + sha1 + "\n"), std::string::npos);
    // Progress in steps of 5 MiB, at most one line a block received.
    const std::vector<std::string> progress = LinesContaining(text, "Download progress - ");
    ASSERT_FALSE(progress.empty()) << text;
    EXPECT_NE(progress[0].find("Download progress - 5242880 bytes"), std::string::npos);
    if (progress.size() > 1) {
        EXPECT_NE(progress[1].find("Download progress - 10485760 bytes"), std::string::npos);
    }
    EXPECT_LE(progress.size(), 2u);
    EXPECT_NE(text.find("Expecting " + std::to_string(std::filesystem::file_size(docroot_ + "/payload.tar"))),
              std::string::npos);
    EXPECT_EQ(Sha1(payload_), sha1);
    EXPECT_FALSE(FileExists(caches_ + "/" + Qor::kUpdateLockName));
    struct stat status {};
    ASSERT_EQ(stat(caches_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // The next run finds the payload kept, checks it again in full, and does not download it again.
    server_->requests();
    const size_t before = server_->requests().size();
    serveSpec(server_->url("/payload.tar") + ";" + sha1);
    runAgent();
    expectUpdaterRan(docroot_ + "/payload.tar");
    const std::vector<std::string> requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before], std::string("GET ") + kSpecPath);
    EXPECT_EQ(requests[before + 1], "GET /payload.tar.sig");
    text = log();
    EXPECT_NE(text.find("Validating existing local update file"), std::string::npos);

    // A kept payload that no longer matches goes before the download.
    WriteFile(payload_, "stale");
    runAgent();
    expectUpdaterRan(docroot_ + "/payload.tar");
    EXPECT_NE(log().find("Removing existing local update file due to invalid digest"), std::string::npos);

    // An updater that is not there.
    std::filesystem::remove(tree_ + "/Runtime/Qor-Updater");
    runAgent();
    EXPECT_NE(log().find("Cannot start updater"), std::string::npos);
    EXPECT_FALSE(FileExists(caches_ + "/" + Qor::kUpdateLockName));
}

TEST_F(UpdaterAgentTest, InstallsNothingItCannotTrust) {
    const std::string sha1 = servePayload("payload.tar");
    std::filesystem::copy_file(docroot_ + "/payload.tar", docroot_ + "/unsigned.tar");
    std::filesystem::copy_file(docroot_ + "/payload.tar", docroot_ + "/wrong.tar");
    std::filesystem::copy_file(docroot_ + "/payload.tar", docroot_ + "/other.tar");
    WriteFile(sandbox_.root() + "/other-content", "not the payload");
    Sign(sandbox_.root() + "/other-content", TestKeys().updateKey, docroot_ + "/wrong.tar.sig");
    Sign(docroot_ + "/other.tar", TestKeys().otherKey);
    const std::string payload = server_->url("/payload.tar");
    struct Case {
        const char* name;
        std::string spec;  // empty: no version document (404)
        const char* line;
    } cases[] = {
        {"no update for this version", "", "Cannot get update URL: Not Found"},
        {"three fields", payload + ";" + sha1 + ";x", "Got invalid update spec"},
        {"no separator", payload, "Got invalid update spec"},
        {"digest of something else", payload + ";" + std::string(40, 'A'), "Update payload has checksum mismatch"},
        {"no signature", server_->url("/unsigned.tar") + ";" + sha1, "Got HTTP status 404: Not Found"},
        {"signature of another file", server_->url("/wrong.tar") + ";" + sha1, "signature is not valid"},
        {"signed by another key", server_->url("/other.tar") + ";" + sha1, "signature is not valid"},
        {"redirect to http", server_->url("/http/payload.tar") + ";" + sha1, "not https refused"},
        {"six redirects", server_->url("/r/6/payload.tar") + ";" + sha1, "Cannot download URL"},
        {"body cut", server_->url("/cut/payload.tar") + ";" + sha1, "Cannot download URL"},
        {"http payload", "http://127.0.0.1:" + std::to_string(server_->port()) + "/payload.tar;" + sha1,
         "not an https URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sandbox_.logFolder() + "/Updater.log");
        std::filesystem::remove(docroot_ + kSpecPath);
        if (!c.spec.empty()) serveSpec(c.spec);
        runAgent();
        expectNoUpdate(c.line);
        const std::string text = log();
        EXPECT_NE(text.find(c.spec.empty() || std::string(c.line).find("spec") != std::string::npos
                                ? "No updates are available"
                                : "Cannot fetch update payload"),
                  std::string::npos)
            << text;
    }

    // A server whose certificate chains to no authority the user trusts is not asked anything.
    serveSpec(payload + ";" + sha1);
    writeSettings("");
    std::filesystem::remove(sandbox_.logFolder() + "/Updater.log");
    const size_t before = server_->requests().size();
    runAgent();
    expectNoUpdate("Cannot get update URL");
    EXPECT_EQ(server_->requests().size(), before);  // the handshake failed: no request was made
}

// Without the runtime folder or the version in the preferences the agent cannot tell what it would replace: it
// stops before it asks the server anything.
TEST_F(UpdaterAgentTest, StopsWithoutRuntimeFolderOrVersion) {
    const std::string sha1 = servePayload("payload.tar");
    serveSpec(server_->url("/payload.tar") + ";" + sha1);
    const std::string runtime = "'RuntimeDir': " + PythonLiteral(tree_ + "/Runtime");
    const std::string version = "'Version': " + PythonLiteral(kVersion);
    struct Case {
        const char* name;
        std::string preferences;
        const char* line;
    } cases[] = {
        {"no runtime folder", "{" + version + "}", "Cannot get runtime directory"},
        {"empty runtime folder", "{'RuntimeDir': '', " + version + "}", "Cannot get runtime directory"},
        {"no version", "{" + runtime + "}", "Cannot get product version"},
        {"empty version", "{" + runtime + ", 'Version': ''}", "Cannot get product version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sandbox_.logFolder() + "/Updater.log");
        sandbox_.writePreferences(c.preferences);
        const size_t before = server_->requests().size();
        const RunResult result = RunProgram({agent()});
        EXPECT_NE(result.status, 0) << result.err;
        const std::string text = log();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(server_->requests().size(), before);
        EXPECT_FALSE(FileExists(updaterRecord()));
        EXPECT_FALSE(FileExists(payload_));
    }
}

TEST_F(UpdaterAgentTest, OneAgentWorksAtATime) {
    const std::string sha1 = servePayload("payload.tar");
    serveSpec(server_->url("/payload.tar") + ";" + sha1);
    std::filesystem::create_directories(caches_);
    chmod(caches_.c_str(), 0700);
    const std::string lock = caches_ + "/" + Qor::kUpdateLockName;

    // A lock taken by flock(1) keeps the agent out, and the agent leaves that file alone.
    {
        WriteFile(lock, "12345\n");
        // --no-fork: the holder is the process started here, and the lock goes when it is killed.
        Child holder = Spawn({"/usr/bin/flock", "--no-fork", lock, "/bin/sh", "-c", "echo held; exec sleep 1000"});
        std::string seen;
        ASSERT_TRUE(WaitForOutput(holder.stdoutFd, &seen, "held\n"));
        runAgent();
        EXPECT_NE(log().find("Updater agent is already running"), std::string::npos);
        EXPECT_EQ(ReadFile(lock), "12345\n");
        EXPECT_FALSE(FileExists(updaterRecord()));
        Dispose(holder);
    }

    // A lock file left by an agent that died locks nothing.
    runAgent();
    expectUpdaterRan(docroot_ + "/payload.tar");
    EXPECT_FALSE(FileExists(lock));

    // Two agents at once: the second ends at once while the first, held up by the server, works on.
    server_->command("hold");
    Child first = Spawn({agent()});
    ASSERT_TRUE(server_->waitForAnother(std::string("GET ") + kSpecPath));
    const int firstPid = first.pid;
    EXPECT_EQ(std::atoi(ReadFile(lock).c_str()), firstPid);
    runAgent();
    EXPECT_EQ(LinesContaining(log(), "Updater agent is already running").size(), 2u);
    server_->command("open");
    ASSERT_EQ(WaitExit(first, 120s), std::optional<int>(0));
    expectUpdaterRan(docroot_ + "/payload.tar");
    EXPECT_FALSE(FileExists(lock));
}

// Byte counts past 2 GiB: a 3 GiB payload of zeros, signed over a sparse file of the same bytes.
TEST_F(UpdaterAgentTest, DownloadsPayloadsLargerThanTwoGiB) {
    const int64_t size = int64_t {3} << 30;
    const std::string zeros = sandbox_.root() + "/zeros";
    WriteFile(zeros, "");
    std::filesystem::resize_file(zeros, size);
    Sign(zeros, TestKeys().updateKey, docroot_ + "/zeros.sig");
    serveSpec(server_->url("/zeros/" + std::to_string(size)) + ";" + Sha1(zeros));
    runAgent();
    const std::string text = log();
    EXPECT_EQ(ReadFile(updaterRecord()), "local\n" + payload_ + "\n" + std::to_string(size) + "\n") << text;
    EXPECT_NE(text.find("Expecting " + std::to_string(size) + " bytes"), std::string::npos);
    EXPECT_NE(text.find("Received " + std::to_string(size) + " bytes"), std::string::npos);
    // One line a received block at most, each 5 MiB on from the one before.
    int64_t threshold = 5 << 20;
    for (const std::string& line : LinesContaining(text, "Download progress - ")) {
        EXPECT_NE(line.find("Download progress - " + std::to_string(threshold) + " bytes"), std::string::npos) << line;
        threshold += 5 << 20;
    }
}

}  // namespace
