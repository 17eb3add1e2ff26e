// What the setup's image steps cost next to doing the same by hand in the same run: the Root image's extraction
// (the safe libarchive extraction against GNU tar -xjf), the Data image's conversion from flat to sparse and its
// growth to 4 GiB (the setup's steps against the image tool run by hand). The images are made here: a disk of the
// given size in MiB (default 128) whose chunks are half zeros, half text-like data, packed as the product tree packs
// its images. Each figure is the median of five runs; the ratio is setup / by hand (the target: within 1.2).
//
// Usage: SetupBench [--mib N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Common/Logger.h"
#include "Frontend/Setup/SetupSteps.h"
#include "Platform/Constants.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

constexpr int kRuns = 5;

void Run(const std::vector<std::string>& argv) {
    SpawnOptions quiet;
    quiet.captureStdout = quiet.captureStderr = true;
    const RunResult result = RunProgram(argv, quiet);
    if (result.status != 0) {
        fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
        exit(1);
    }
}

// The two ways of one step, run in turns so that both see the same machine; each way's median in seconds.
struct Figures {
    double setup;
    double byHand;
};
Figures Compare(const std::function<void()>& prepare, const std::function<void()>& setup,
                const std::function<void()>& byHand) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < kRuns; ++run) {
        prepare();
        ours.push_back(SecondsOf(setup));
        prepare();
        theirs.push_back(SecondsOf(byHand));
    }
    return {Median(ours), Median(theirs)};
}

void Print(const char* step, const Figures& figures) {
    printf("%-30s %10.3f %10.3f %8.2f\n", step, figures.setup, figures.byHand, figures.setup / figures.byHand);
}

}  // namespace

int main(int argc, char** argv) {
    long mib = 128;
    ParseBenchArguments(argc, argv, "SetupBench",
                        "what setup's image steps take next to GNU tar and the image tool run by hand",
                        {{"--mib", "size of the disk the images are made from, in MiB", &mib, nullptr, 1}});
    Sandbox sandbox;
    LoggerInit(Qor::kSetupLogName);
    // The build tree is a product tree: the per-user link names it, as the front-end's link names an install.
    const std::string lib = Qor::StandardizePath(Qor::kInstallFolder);
    std::filesystem::create_directories(lib + "/Android");
    std::filesystem::create_directory_symlink(std::filesystem::path(QOR_RUNTIME_DIR).parent_path(), lib + "/AppBundle");
    const std::string tool = RuntimeProgram(Qor::kBlockDeviceToolProgram);

    // The disk: every other 64 KiB chunk zeros, the others lines of text with numbers in them.
    const std::string work = sandbox.root() + "/work";
    std::filesystem::create_directories(work);
    const std::string flat = work + "/Disk.fs";
    const RunResult made = RunPython(
        "import sys\nchunks = int(sys.argv[2]) * 16\nwith open(sys.argv[1], 'wb') as out:\n"
        "    for c in range(chunks):\n"
        "        if c % 2:\n            out.write(bytes(65536))\n            continue\n"
        "        text = ''.join('line %d of chunk %d: the guest keeps its files here\\n' % (i, c) for i in range(1200))\n"
        "        out.write(text.encode()[:65536].ljust(65536, b'.'))\n",
        {flat, std::to_string(mib)});
    if (made.status != 0) {
        fprintf(stderr, "cannot make the disk: %s\n", made.err.c_str());
        return 1;
    }
    const std::string packed = work + "/Root.sparsefs";
    Run({tool, "flat-to-sparse", flat, packed});
    const std::string archive = work + "/Root.sparsefs.tar.bz2";
    Run({"/bin/tar", "-cjf", archive, "-C", packed, "."});

    SetupSteps steps({}, 1920, 1080);
    const std::string root = lib + "/Android/Root.sparsefs";
    const std::string data = lib + "/Android/Data.sparsefs";
    const std::string handRoot = work + "/HandRoot.sparsefs";
    const std::string handData = work + "/HandData.sparsefs";
    auto clear = [&] {
        for (const std::string& path : {root, data, handRoot, handData}) RemoveTree(path);
    };

    printf("%ld MiB disk, Store of %ju bytes, archive of %ju bytes; median of %d runs\n", mib,
           static_cast<uintmax_t>(std::filesystem::file_size(packed + "/Store")),
           static_cast<uintmax_t>(std::filesystem::file_size(archive)), kRuns);
    printf("%-30s %10s %10s %8s\n", "step", "setup s", "by hand s", "ratio");
    Print("Root extraction", Compare(clear, [&] { steps.untar(archive, root); },
                                     [&] {
                                         std::filesystem::create_directory(handRoot);
                                         Run({"/bin/tar", "-xjf", archive, "-C", handRoot});
                                     }));
    Print("Data conversion", Compare(clear, [&] { steps.convertFlatBlockDevice(flat, data); },
                                     [&] { Run({tool, "flat-to-sparse", flat, handData}); }));
    auto converted = [&] {
        clear();
        Run({tool, "flat-to-sparse", flat, data});
        Run({tool, "flat-to-sparse", flat, handData});
    };
    Print("Data growth to 4 GiB", Compare(converted, [&] { steps.growBlockDevice(data, 4294967296ULL); },
                                          [&] { Run({tool, "extend", "4294967296", handData}); }));
    LoggerFini();
    return 0;
}
