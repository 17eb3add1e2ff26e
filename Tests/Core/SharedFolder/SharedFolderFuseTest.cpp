// The helper as a real file system: FolderFuse mounts an export through the folder protocol, and rsync, diff, find,
// mv and fio, run on that mount, must agree with the host tree. The test runs in a mount namespace of its own, so
// the mount cannot outlive it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "Tests/Core/SharedFolder/FolderRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

std::string FuseProblem;

// Runs a tool found on the PATH.
std::string RunTool(std::vector<std::string> argv, const std::string& what) {
    argv.insert(argv.begin(), {"/usr/bin/env", "--"});
    const RunResult result = RunProgram(argv);
    EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
    return result.out;
}

// What a tree holds, as find sees it: type, size and path of every entry, sorted.
std::string FindListing(const std::string& root) {
    return RunTool({"sh", "-c", "cd \"$1\" && find . -mindepth 1 -printf '%y %s %P\\n' | LC_ALL=C sort", "sh", root},
                   "find in " + root);
}

// A tree with the awkward sizes (around the 4096-byte pieces of the protocol) and names (blanks, non-ASCII).
void MakeTree(const std::string& root) {
    std::mt19937 random(8);
    auto bytes = [&](size_t size) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(random());
        return data;
    };
    for (const char* folder : {"", "/empty", "/photos", "/photos/2024 trip", "/docs", "/docs/a/b/c"}) {
        std::filesystem::create_directories(root + folder);
    }
    WriteFile(root + "/zero", "");
    WriteFile(root + "/one", "1");
    WriteFile(root + "/docs/page-4095", bytes(4095));
    WriteFile(root + "/docs/page-4096", bytes(4096));
    WriteFile(root + "/docs/page-4097", bytes(4097));
    WriteFile(root + "/docs/a/b/c/deep.txt", "deep");
    WriteFile(root + "/photos/2024 trip/Übersicht.jpg", bytes(65537));
    WriteFile(root + "/photos/large.raw", bytes(300000));
}

class SharedFolderFuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse == -1) {
            FuseProblem = std::string("no FUSE device: /dev/fuse: ") + strerror(errno);
            return;
        }
        close(fuse);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            FuseProblem = std::string("no mount namespace: ") + strerror(errno);
        }
    }

    void SetUp() override {
        if (!FuseProblem.empty()) GTEST_SKIP() << FuseProblem;
        share_ = sandbox_.root() + "/share";
        mountPoint_ = sandbox_.root() + "/mnt";
        std::filesystem::create_directories(share_);
        std::filesystem::create_directories(mountPoint_);
        sandbox_.writePreferences(SharedFolderPreferences({{0, {"Share", share_, 1}}}));
        sandbox_.writeGuid("fuse-test");
        SpawnOptions options;
        options.captureStderr = false;
        fuse_ = Spawn({TestProgram("FolderFuse"), "Share", mountPoint_}, options);
        ASSERT_EQ(ReadBytes(fuse_.stdoutFd, 6), "READY\n");
    }

    void TearDown() override {
        if (fuse_.pid <= 0) return;
        EXPECT_EQ(umount2(mountPoint_.c_str(), 0), 0) << strerror(errno);
        const std::optional<int> status = WaitExit(fuse_);
        EXPECT_TRUE(ExitCode(status) == 0);
        Dispose(fuse_);
    }

    Sandbox sandbox_;
    std::string share_;
    std::string mountPoint_;
    Child fuse_;
};

}  // namespace

TEST_F(SharedFolderFuse, RsyncDiffFindAndMvAgreeWithTheHostTree) {
    const std::string source = sandbox_.root() + "/source";
    const std::string back = sandbox_.root() + "/back";
    MakeTree(source);

    RunTool({"rsync", "-a", source + "/", mountPoint_ + "/copy/"}, "rsync into the mount");
    RunTool({"diff", "-r", source, share_ + "/copy"}, "host tree after rsync in");
    RunTool({"diff", "-r", source, mountPoint_ + "/copy"}, "mount after rsync in");
    RunTool({"rsync", "-a", mountPoint_ + "/copy/", back + "/"}, "rsync out of the mount");
    RunTool({"diff", "-r", source, back}, "tree after rsync out");
    EXPECT_EQ(FindListing(mountPoint_), FindListing(share_));
    EXPECT_NE(FindListing(mountPoint_).find("f 65537 copy/photos/2024 trip/Übersicht.jpg"), std::string::npos);

    // The same moves through the mount and on a host copy leave equal trees.
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"/docs/a", "/photos/a-moved"}, {"/one", "/photos/2024 trip/one"}, {"/docs/page-4097", "/renamed"}};
    for (const auto& [from, to] : moves) {
        RunTool({"mv", mountPoint_ + "/copy" + from, mountPoint_ + "/copy" + to}, "mv " + from);
        RunTool({"mv", back + from, back + to}, "host mv " + from);
    }
    RunTool({"diff", "-r", back, share_ + "/copy"}, "host tree after mv");
    EXPECT_EQ(FindListing(mountPoint_ + "/copy"), FindListing(back));
    RunTool({"rm", "-r", mountPoint_ + "/copy/photos"}, "rm -r");
    EXPECT_FALSE(FileExists(share_ + "/copy/photos"));
}

TEST_F(SharedFolderFuse, FioVerifiesWhatItWroteThroughTheHelper) {
    // fio keeps no verify state files: they would land in the working directory.
    RunTool({"fio", "--name=folder", "--directory=" + mountPoint_, "--filename=fio.dat", "--size=2m", "--rw=randwrite",
             "--bsrange=512-64k", "--ioengine=psync", "--fallocate=none", "--verify=crc32c", "--do_verify=1",
             "--verify_fatal=1", "--verify_state_save=0", "--randrepeat=1", "--unlink=0"},
            "fio");
    RunTool({"fio", "--name=sequential", "--directory=" + mountPoint_, "--filename=seq.dat", "--size=1m", "--rw=write",
             "--bs=128k", "--ioengine=psync", "--fallocate=none", "--verify=md5", "--do_verify=1", "--verify_fatal=1",
             "--verify_state_save=0", "--unlink=0"},
            "fio sequential");
    RunTool({"cmp", mountPoint_ + "/fio.dat", share_ + "/fio.dat"}, "fio file through the mount and on the host");
    RunTool({"cmp", mountPoint_ + "/seq.dat", share_ + "/seq.dat"},
            "sequential file through the mount and on the host");
}
