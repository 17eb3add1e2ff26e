// The pieces of an update in-process: fetching (a stalled server, redirects), the payload's digest and signature
// (openssl signs), attaching a payload (crafted by Python's tarfile; nothing may land outside its folder) and the
// swap of the installed tree with injected failures, judged by diff -r.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <QBuffer>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "Common/Logger.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Updater/UpdateRig.h"
#include "Updater/UpdateFetch.h"
#include "Updater/UpdateInstall.h"
#include "Updater/UpdateVerify.h"

namespace {

using namespace UpdateRig;
namespace fs = std::filesystem;

// diff -r's verdict on two trees (links compared as links): empty when they are the same.
std::string Differences(const std::string& a, const std::string& b) {
    const RunResult result = RunProgram({"/usr/bin/diff", "-r", "--no-dereference", a, b});
    // The status goes into the text so that a diff that fails without printing anything still
    // yields a non-empty verdict: with no output and status 2 the result is "(status 2)".
    return result.status == 0 ? "" : result.out + result.err + "(status " + std::to_string(result.status) + ")";
}

// Lists the direct entries of a folder, links included and subfolders not entered. The iterator's
// order is unspecified, so the names are sorted before tests compare them with a literal list. A
// folder that does not exist makes the iterator throw, which fails the test instead of passing as
// empty.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each path is fetched over the loopback server, and both the reported result and the bytes that
// arrived are checked. The pair /r/5 and /r/6 pins the limit on redirects: five are followed, a
// sixth ends the fetch as incomplete.
TEST(UpdateFetch, GivesUpOnStallsAndFollowsOnlyFewHttpsRedirects) {
    ListenerSupport::EnsureQtApplication();
    Sandbox sandbox;
    WriteFile(sandbox.root() + "/file", std::string(100000, 'f'));
    Server server(sandbox.root());
    QNetworkAccessManager manager;
    FetchOptions options;
    // The server's certificate is signed by the test CA, which no system store knows, so the fetch
    // has to be told to accept that authority.
    options.caFile = QString::fromStdString(TestKeys().caCert);
    struct Case {
        const char* path;
        bool complete;
    } cases[] = {
        {"/file", true}, {"/r/5/file", true}, {"/r/6/file", false}, {"/http/file", false}, {"/cut/file", false},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each case, so that the size checked below counts this transfer's
        // bytes alone.
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        const FetchResult result = UpdateFetch(manager, QUrl(QString::fromStdString(server.url(c.path))), &body, options);
        EXPECT_EQ(result.complete(), c.complete) << c.path << ": " << result.status << " " << result.error.toStdString();
        // Both sides are booleans: the body has all 100000 bytes exactly when the case should
        // complete. An incomplete fetch must therefore not have delivered the whole file either.
        EXPECT_EQ(body.data().size() == 100000, c.complete) << c.path;
    }
    // A server that sends part of the body and then nothing: the transfer ends after the time without progress.
    options.stall = std::chrono::milliseconds(1500);
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    // The options still carry the CA file from above; only the stall time is new. The result must
    // report an error and also count the 1000 bytes that came before the silence.
    const FetchResult stalled = UpdateFetch(manager, QUrl(QString::fromStdString(server.url("/stall/file"))), &body,
                                            options);
    EXPECT_FALSE(stalled.complete());
    EXPECT_FALSE(stalled.error.isEmpty());
    EXPECT_EQ(stalled.bytes, 1000);
}

// The cases run in order and share one payload and one signature file, so their order matters. The
// first signs, and the next three rely on that signature: "another digest" is thus refused for its
// digest alone. From "no signature" on, the digest is right and each case spoils just the
// signature, so a refusal there can come from nothing else.
TEST(PayloadVerify, AcceptsOnlyTheDigestAndASignatureOfTheKeys) {
    Sandbox sandbox;
    LoggerInit("UpdateInstallTest");
    const std::string payload = sandbox.root() + "/payload";
    WriteFile(payload, std::string(300000, 'p'));
    const std::string sha1 = Sha1(payload);
    WriteFile(sandbox.root() + "/other", "other");
    const std::string& keys = TestKeys().updateKeys;
    const std::string sig = payload + ".sig";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // The digest handed to PayloadVerify; an empty one means that no digest is asked for and
        // the signature decides alone.
        std::string sha1;
        bool valid;
    } cases[] = {
        {"signed, digest in upper case", [&] { Sign(payload, TestKeys().updateKey); }, sha1, true},
        {"signed, digest in lower case", [] {}, std::string(sha1), true},
        {"signed, digest not asked for", [] {}, "", true},
        {"another digest", [] {}, std::string(40, '0'), false},
        {"no signature", [&] { fs::remove(sig); }, sha1, false},
        {"empty signature", [&] { WriteFile(sig, ""); }, sha1, false},
        {"garbage", [&] { WriteFile(sig, std::string(70, 'g')); }, sha1, false},
        {"signature of another file", [&] { Sign(sandbox.root() + "/other", TestKeys().updateKey, sig); }, sha1,
         false},
        {"signed by another key", [&] { Sign(payload, TestKeys().otherKey); }, sha1, false},
    };
    for (Case& c : cases) {
        c.prepare();
        std::string digest = c.sha1;
        // The case's name selects the conversion: Sha1 gives lower case, so a name containing
        // "upper" has its digest converted here. Renaming that case would silently drop the
        // upper-case check.
        if (std::string(c.name).find("upper") != std::string::npos) {
            for (char& ch : digest) ch = static_cast<char>(toupper(ch));
        }
        EXPECT_EQ(PayloadVerify(payload, digest, keys), c.valid) << c.name;
    }
    // The last case left a signature by the other key. Signing again and seeing the payload
    // accepted shows that the two refusals below come from the key file: one without any PEM
    // block, one that does not exist.
    Sign(payload, TestKeys().updateKey);
    EXPECT_TRUE(PayloadVerify(payload, sha1, keys));
    WriteFile(sandbox.root() + "/nokeys.pem", "no keys here\n");
    EXPECT_FALSE(PayloadVerify(payload, sha1, sandbox.root() + "/nokeys.pem"));
    EXPECT_FALSE(PayloadVerify(payload, sha1, sandbox.root() + "/missing.pem"));
}

// Parts compare as numbers, not as text: 1.10 is newer than 1.9 because 10 > 9, though '1' sorts
// before '9'. Equal versions are not newer, and a missing part counts like a zero, so 1.0 against
// 1.0.0 gives false. A leading zero does not make a version newer, letters after a number still
// decide (1.0b over 1.0a), and an empty version is not newer than 1.0.
TEST(VersionNewer, ComparesPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"2.0", "1.0", true},       {"1.0", "1.0", false},       {"1.0.1", "1.0", true},  {"1.0", "1.0.0", false},
        {"1.10", "1.9", true},      {"1.9", "1.10", false},      {"0.9", "1.0", false},   {"1.0.0.10", "1.0.0.9", true},
        {"1.0b", "1.0a", true},     {"01.2", "1.2", false},      {"", "1.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Payloads as an attacker or a broken build could make them: nothing of them may land outside the folder they are
// extracted into, and only a signed, whole, newer tree is attached.
TEST(UpdateAttach, RefusesCraftedPayloads) {
    Sandbox sandbox;
    LoggerInit("UpdateInstallTest");
    // The process id keeps the name apart from what another run may have left in /tmp, since the
    // checks below search for this very name.
    const std::string escape = "qor-escape-" + std::to_string(getpid());
    // The script opens the tar named by its first argument and executes the second as Python with
    // t bound to it, so each case is a few calls of add and tree. By default tree writes the
    // smallest payload that is attached: the folder, an executable front-end and a plist with
    // version 2.0, newer than the 1.0 passed to UpdateAttach.
    const std::string prelude =
        "import io, plistlib, sys, tarfile\n"
        "def add(t, name, kind=tarfile.REGTYPE, data=b'x', mode=0o644, link=''):\n"
        "    info = tarfile.TarInfo(name)\n"
        "    info.type, info.mode, info.linkname = kind, mode, link\n"
        "    info.size = len(data) if kind == tarfile.REGTYPE else 0\n"
        "    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
        "def tree(t, version='2.0', frontend=True):\n"
        "    add(t, 'tervalonix-orvanta', tarfile.DIRTYPE, mode=0o755)\n"
        "    add(t, 'tervalonix-orvanta/Runtime', tarfile.DIRTYPE, mode=0o755)\n"
        "    if frontend: add(t, 'tervalonix-orvanta/Runtime/Qor-Frontend', data=b'#!/bin/sh\\n', mode=0o755)\n"
        "    add(t, 'tervalonix-orvanta/Info.plist', data=plistlib.dumps({'CFBundleVersion': version}))\n"
        "with tarfile.open(sys.argv[1], 'w') as t:\n"
        "    exec(sys.argv[2])\n";
    // Each refused case adds one defect to a tree, or leaves one thing out, and names a piece of
    // the log line expected, so that a refusal for a different reason fails the test. Two link
    // cases mark the border: Runtime/inside points to ../Info.plist, stays in the tree and is
    // attached; Runtime/sibling points to ../../tervalonix-orvanta_old, which is still inside the
    // extraction folder but outside the tree, and is refused with "leads out" after extraction.
    struct Case {
        std::string members;
        const char* line;  // empty: attached
    } cases[] = {
        {"tree(t)", ""},
        {"tree(t); add(t, 'tervalonix-orvanta/../../" + escape + "')", "Cannot extract"},
        {"tree(t); add(t, '/tmp/" + escape + "')", "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/out', tarfile.SYMTYPE, link='../..'); "
         "add(t, 'tervalonix-orvanta/out/" + escape + "')",
         "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/up', tarfile.SYMTYPE, link='..'); "
         "add(t, 'tervalonix-orvanta/up/up', tarfile.SYMTYPE, link='..')",
         "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/passwd', tarfile.LNKTYPE, link='/etc/passwd')", "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/null', tarfile.CHRTYPE)", "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/fifo', tarfile.FIFOTYPE)", "Cannot extract"},
        {"tree(t); add(t, 'tervalonix-orvanta/Runtime/su', mode=0o4755)", "Cannot extract"},
        {"tree(t); add(t, 'README')", "the one folder"},
        {"tree(t); add(t, 'tervalonix-orvanta/Runtime/sibling', tarfile.SYMTYPE, link='../../tervalonix-orvanta_old')",
         "leads out"},
        {"tree(t); add(t, 'tervalonix-orvanta/Runtime/inside', tarfile.SYMTYPE, link='../Info.plist')", ""},
        {"add(t, 'tervalonix-orvanta', tarfile.SYMTYPE, link='.')", "the one folder"},
        {"add(t, 'other', tarfile.DIRTYPE, mode=0o755)", "the one folder"},
        {"tree(t, frontend=False)", "no front-end"},
        {"tree(t, frontend=False); add(t, 'tervalonix-orvanta/Runtime/Qor-Frontend', tarfile.SYMTYPE, "
         "link='../Info.plist')",
         "no front-end"},
        {"tree(t, frontend=False); add(t, 'tervalonix-orvanta/Runtime/Qor-Frontend', mode=0o644)", "no front-end"},
        {"tree(t, version='1.0')", "no newer"},
        {"tree(t, version='0.9.9')", "no newer"},
        {"add(t, 'tervalonix-orvanta', tarfile.DIRTYPE, mode=0o755); "
         "add(t, 'tervalonix-orvanta/Runtime', tarfile.DIRTYPE, mode=0o755); "
         "add(t, 'tervalonix-orvanta/Runtime/Qor-Frontend', data=b'#!/bin/sh\\n', mode=0o755)",
         "no version"},
    };
    const std::string payload = sandbox.root() + "/payload.tar";
    const std::string caches = sandbox.home() + "/Library/Caches/Tervalonix Orvanta";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const RunResult made = RunPython(prelude, {payload, c.members});
        ASSERT_EQ(made.status, 0) << made.err;
        // The payload was just rewritten, so the previous signature no longer fits. A valid one
        // for each case makes the refusal depend on the contents and not on the signature.
        Sign(payload, TestKeys().updateKey);
        const std::string logFile = sandbox.logFolder() + "/UpdateInstallTest.log";
        // The log starts afresh for each case, so a line found below cannot stem from an earlier
        // one. The logger must reopen it, because a descriptor to a removed file goes on writing
        // where no path leads.
        fs::remove(logFile);
        LoggerReopen();
        AttachedUpdate attached;
        const bool ok = UpdateAttach(payload, TestKeys().updateKeys, "1.0", &attached);
        EXPECT_EQ(ok, std::string(c.line).empty()) << ReadFile(logFile);
        if (ok) {
            EXPECT_EQ(attached.version, "2.0");
            EXPECT_EQ(attached.tree, attached.mountPoint + "/tervalonix-orvanta");
            // rfind with position 0 tests for a prefix: the mount point must be a folder in the
            // caches whose name begins with "Update-".
            EXPECT_EQ(attached.mountPoint.rfind(caches + "/Update-", 0), 0u) << attached.mountPoint;
            struct stat status {};
            ASSERT_EQ(stat(attached.mountPoint.c_str(), &status), 0);
            // The extracted tree is open to its owner alone.
            EXPECT_EQ(status.st_mode & 0777, 0700u);
            // Detaching has to come before the check that the caches are empty, which applies to
            // attached and refused payloads alike.
            UpdateDetach(attached.mountPoint);
        } else {
            EXPECT_NE(ReadFile(logFile).find(c.line), std::string::npos) << ReadFile(logFile);
        }
        // Nothing outside, and nothing left inside.
        EXPECT_TRUE(Names(caches).empty());
        // symlink_status does not follow links, so a dangling link left under this name would
        // count as existing too.
        EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + escape)));
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox.root())) {
            EXPECT_EQ(entry.path().filename().string().find(escape), std::string::npos) << entry.path();
        }
    }
    // The same tree attached, but not signed by a key of the installed tree.
    RunPython(prelude, {payload, "tree(t)"});
    // This tree was attached as the first case; with the other key's signature it must be refused,
    // and nothing may stay in the caches.
    Sign(payload, TestKeys().otherKey);
    AttachedUpdate attached;
    EXPECT_FALSE(UpdateAttach(payload, TestKeys().updateKeys, "1.0", &attached));
    EXPECT_TRUE(Names(caches).empty());
}

// Sets up an installed tree 1.0 and a new tree 2.0 for each test. Each has a subfolder of Android
// that the other lacks, so a swap that merged the trees or left files behind would show in diff.
// The installed tree and its backup share the folder root_, while the new tree and the pristine
// copy lie outside it, where expectEntries does not see them.
class UpdateReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoggerInit("UpdateInstallTest");
        root_ = sandbox_.root() + "/prefix";
        installed_ = root_ + "/tervalonix-orvanta";
        backup_ = root_ + "/tervalonix-orvanta_old";
        MakeTree(installed_, "1.0", "marker");
        fs::create_directories(installed_ + "/Android/deep/er");
        WriteFile(installed_ + "/Android/deep/er/image", std::string(70000, 'o'));
        MakeTree(sandbox_.root() + "/new", "2.0", "marker");
        fs::create_directories(sandbox_.root() + "/new/Android/other");
        WriteFile(sandbox_.root() + "/new/Android/other/image", std::string(90000, 'n'));
        newTree_ = sandbox_.root() + "/new";
        pristine_ = sandbox_.root() + "/pristine";
        // cp -a keeps links and modes. The copy is taken before any test touches the installed
        // tree and is the reference for "unchanged" and for "restored".
        ASSERT_EQ(RunProgram({"/bin/cp", "-a", installed_, pristine_}).status, 0);
    }
    // The folder holding the tree has exactly these entries: no copy, spare or backup left behind.
    void expectEntries(const std::vector<std::string>& names) { EXPECT_EQ(Names(root_), names); }

    Sandbox sandbox_;
    std::string root_, installed_, backup_, newTree_, pristine_;
};

// Injected failures come first, and each must leave the installed tree identical and the folder
// free of leftovers, because the next case and the real swap start from that same state. Then one
// swap and one restore run with the default operations.
TEST_F(UpdateReplaceTest, SwapsTheTreesOrLeavesTheInstalledOneAsItWas) {
    int copies = 0;
    struct Case {
        const char* name;
        // The operations return an errno value on failure. A null exchange stands for the default
        // one, filled in by the loop before use.
        ReplaceOperations operations;
    } failures[] = {
        {"first copy fails", {[&](const std::string&, const std::string&) { return EIO; }, nullptr}},
        {"last copy fails",
         {[&](const std::string& from, const std::string& to) {
              // Three copies go through and the fourth reports a full disk. The files of the new
              // tree are Info.plist, UpdateKeys.pem, Qor-Frontend and Android/other/image; the
              // link frontend-link does not pass through copyFile, or the count checked after the
              // loop would differ.
              return ++copies == 4 ? ENOSPC : DefaultReplaceOperations().copyFile(from, to);
          },
          nullptr}},
        {"swap fails", {DefaultReplaceOperations().copyFile, [](const std::string&, const std::string&) { return EIO; }}},
    };
    for (Case& c : failures) {
        SCOPED_TRACE(c.name);
        if (!c.operations.exchange) c.operations.exchange = DefaultReplaceOperations().exchange;
        EXPECT_FALSE(UpdateReplace(installed_, newTree_, backup_, c.operations));
        EXPECT_EQ(Differences(pristine_, installed_), "");
        expectEntries({"tervalonix-orvanta"});
    }
    EXPECT_EQ(copies, 4);  // the new tree has four files: the last one failed

    // A backup left by an earlier update goes first.
    fs::create_directories(backup_ + "/stale");
    ASSERT_TRUE(UpdateReplace(installed_, newTree_, backup_));
    EXPECT_EQ(Differences(newTree_, installed_), "");
    // Equality with the pristine tree also proves that the stale folder is gone from the backup.
    EXPECT_EQ(Differences(pristine_, backup_), "");
    expectEntries({"tervalonix-orvanta", "tervalonix-orvanta_old"});
    struct stat status {};
    // diff -r compares contents and not modes, so the front-end's executable bits are checked
    // separately.
    ASSERT_EQ(stat((installed_ + "/Runtime/Qor-Frontend").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // The new tree did not start: the old one comes back and the new one goes.
    ASSERT_TRUE(UpdateRestore(installed_, backup_));
    EXPECT_EQ(Differences(pristine_, installed_), "");
    expectEntries({"tervalonix-orvanta"});
}

// Unlike the EIO of the test above, which makes the swap fail, EINVAL says that the exchange is
// not supported here, and UpdateReplace must then succeed another way with the same outcome.
TEST_F(UpdateReplaceTest, SwapsWithTwoRenamesWhereTheFileSystemCannotExchange) {
    ReplaceOperations operations = DefaultReplaceOperations();
    operations.exchange = [](const std::string&, const std::string&) { return EINVAL; };
    ASSERT_TRUE(UpdateReplace(installed_, newTree_, backup_, operations));
    EXPECT_EQ(Differences(newTree_, installed_), "");
    EXPECT_EQ(Differences(pristine_, backup_), "");
    expectEntries({"tervalonix-orvanta", "tervalonix-orvanta_old"});
    // The restore gets the same operations, so it too has to manage without an exchange.
    ASSERT_TRUE(UpdateRestore(installed_, backup_, operations));
    EXPECT_EQ(Differences(pristine_, installed_), "");
    expectEntries({"tervalonix-orvanta"});
}

}  // namespace
