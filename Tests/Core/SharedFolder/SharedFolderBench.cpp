// Prints what the shared-folder helper costs as a mounted file system: the tests' FUSE client of the folder protocol
// (FolderFuse, the real helper behind it) next to bindfs (Debian's FUSE mirror) over the same folder, measured in
// the same run: fio sequential write and read of one file (MB/s) and a look-up/stat storm over a tree
// (operations/s). Both mounts run with the kernel's entry and attribute caching off, so every look-up and stat
// reaches the file system (the folder protocol has no way to tell the guest that its cache went stale); bindfs also
// has the kernel check permissions, which asks it for the attributes of every directory walked, so a stat of the
// storm costs it seven requests against the folder client's four (three look-ups and the attributes). Each figure
// is the median of the runs; "helper/bindfs" is the helper's rate over bindfs's (higher is better, 1 is as fast).
// Needs root, /dev/fuse and mount namespaces; not a test.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Core/SharedFolder/FolderRig.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr char kBindfs[] = "/usr/bin/bindfs";
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 50;

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "SharedFolderBench: %s\n", what.c_str());
    exit(1);
}

bool Mounted(const std::string& path) {
    return ReadFile("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

void WaitMounted(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Mounted(path)) {
        if (std::chrono::steady_clock::now() > deadline) Fail(path + " was not mounted");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// MB/s of one fio job on a file in folder.
double Fio(const std::string& folder, const char* mode, long sizeMb) {
    const RunResult run = RunProgram({"/usr/bin/fio", "--name=bench", "--directory=" + folder, "--filename=seq.dat",
                                      "--size=" + std::to_string(sizeMb) + "m", std::string("--rw=") + mode,
                                      "--bs=128k", "--ioengine=psync", "--invalidate=1", "--output-format=json"});
    const size_t section = run.out.find(std::string("\"") + (strcmp(mode, "write") == 0 ? "write" : "read") + "\" :");
    const size_t field = run.out.find("\"bw_bytes\" :", section);
    if (run.status != 0 || section == std::string::npos || field == std::string::npos) {
        Fail("fio failed: " + run.out + run.err);
    }
    return std::stod(run.out.substr(field + 12)) / 1e6;
}

// Operations/s of a storm of stat calls on every file of the tree, rounds times.
double Storm(const std::string& folder, int rounds) {
    struct stat status {};
    const auto start = std::chrono::steady_clock::now();
    long operations = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int d = 0; d < kFolders; ++d) {
            for (int f = 0; f < kFilesPerFolder; ++f, ++operations) {
                const std::string path =
                    folder + "/tree/d" + std::to_string(d) + "/f" + std::to_string(f);
                if (stat(path.c_str(), &status) != 0) Fail("stat of " + path);
            }
        }
    }
    return static_cast<double>(operations) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    long sizeMb = 64;
    long rounds = 5;
    long runs = 3;
    ParseBenchArguments(argc, argv, "SharedFolderBench",
                        "the shared-folder helper as a mounted file system next to bindfs over the same folder",
                        {{"--size-mb", "megabytes of the fio file", &sizeMb, nullptr, 1},
                         {"--rounds", "rounds of the stat storm over its 1000 files", &rounds, nullptr, 1},
                         {"--runs", "runs of every measurement; figures are their medians", &runs, nullptr, 1}});
    if (access("/dev/fuse", R_OK | W_OK) != 0 || access(kBindfs, X_OK) != 0) {
        printf("skipped: needs /dev/fuse and bindfs\n");
        return 0;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        printf("skipped: no mount namespace: %s\n", strerror(errno));
        return 0;
    }
    Sandbox sandbox;
    const std::string share = sandbox.root() + "/share";
    const std::string helperMount = sandbox.root() + "/helper";
    const std::string bindfsMount = sandbox.root() + "/bindfs";
    for (int d = 0; d < kFolders; ++d) {
        std::filesystem::create_directories(share + "/tree/d" + std::to_string(d));
        for (int f = 0; f < kFilesPerFolder; ++f) {
            WriteFile(share + "/tree/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
        }
    }
    std::filesystem::create_directories(helperMount);
    std::filesystem::create_directories(bindfsMount);
    sandbox.writePreferences(SharedFolderPreferences({{0, {"Share", share, 1}}}));
    sandbox.writeGuid("bench");

    SpawnOptions options;
    options.captureStderr = false;
    Child fuse = Spawn({TestProgram("FolderFuse"), "Share", helperMount}, options);
    if (ReadBytes(fuse.stdoutFd, 6) != "READY\n") Fail("FolderFuse did not mount");
    Child bindfs = Spawn({kBindfs, "-f", "-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0", share, bindfsMount},
                         options);
    WaitMounted(bindfsMount);

    BenchPrintLoad("at start");
    std::map<std::string, std::vector<double>> figures;
    for (long run = 0; run < runs; ++run) {
        for (const auto& [name, folder] : {std::pair<std::string, std::string> {"helper", helperMount},
                                           std::pair<std::string, std::string> {"bindfs", bindfsMount}}) {
            figures["write " + name].push_back(Fio(folder, "write", sizeMb));
            figures["read " + name].push_back(Fio(folder, "read", sizeMb));
            figures["stat " + name].push_back(Storm(folder, static_cast<int>(rounds)));
            unlink((share + "/seq.dat").c_str());
        }
    }

    BenchPrintLoad("at end");
    printf("Shared folders through the folder protocol (FolderFuse) and through bindfs over the same folder, median "
           "of %ld runs; ratios are rates, higher is better\n", runs);
    printf("%-34s %14s %14s %14s\n", "", "helper", "bindfs", "helper/bindfs");
    const std::pair<std::string, std::string> rows[] = {
        {"write", "fio sequential write, MB/s"},
        {"read", "fio sequential read, MB/s"},
        {"stat", "look-up/stat storm, operations/s"},
    };
    for (const auto& [key, label] : rows) {
        const double helper = Median(figures[key + " helper"]);
        const double peer = Median(figures[key + " bindfs"]);
        printf("%-34s %14.1f %14.1f %14.2f\n", label.c_str(), helper, peer, helper / peer);
    }

    umount2(bindfsMount.c_str(), 0);
    umount2(helperMount.c_str(), 0);
    const std::optional<int> fuseStatus = WaitExit(fuse);
    WaitExit(bindfs);
    Dispose(fuse);
    Dispose(bindfs);
    return fuseStatus && WIFEXITED(*fuseStatus) && WEXITSTATUS(*fuseStatus) == 0 ? 0 : 1;
}
