// Throughput of the block-device helper: 4 KiB random and 64 KiB sequential writes and reads of a flat and a sparse
// image, one request in flight at a time, measured three ways in the same run:
//
//   service  the test guest kernel's block driver inside Qor-Kal, through the service's bus, timed by the guest
//   helper   a host process speaking the block protocol straight to the helper (no service, no guest)
//   pread    plain pread/pwrite of the same transfers on the image file the helper used (the sparse image's store)
//
// A 64 KiB transfer is two 32 KiB requests, since one datagram carries at most 65484 data bytes. Every way starts
// from fresh images, so each pays for allocating the sparse image's chunks in its first sequential write; plain
// I/O runs on the helper's images afterwards. Random offsets are 4 KiB-aligned, drawn from a fixed seed.
//
//   BlockDeviceBench [--smoke]     (--smoke: a tiny run that only shows the program works)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <regex>

#include "Platform/Constants.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr uint64_t kRandomSize = 4096;
constexpr uint64_t kSequentialSize = 65536;
constexpr uint64_t kRequestSize = 32768;

struct Workload {
    const char* name;
    const char* guestName;  // as the guest's bench scenario reports it
    bool write;
    bool random;
};

constexpr Workload kWorkloads[] = {
    {"64 KiB sequential write", "sequential-write", true, false},
    {"64 KiB sequential read", "sequential-read", false, false},
    {"4 KiB random write", "random-write", true, true},
    {"4 KiB random read", "random-read", false, true},
};

struct Image {
    const char* kind;
    int32_t unit;
    std::string path;
    std::string file;  // what plain pread/pwrite use
};

struct Figure {
    uint64_t transfers = 0;
    uint64_t requests = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

// Figures by image kind, workload and way.
using Figures = std::map<std::string, std::map<std::string, std::map<std::string, Figure>>>;

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "BlockDeviceBench: %s\n", what.c_str());
    exit(1);
}

void CreateImages(const std::vector<Image>& images, uint64_t diskSize) {
    for (const Image& image : images) {
        RemoveTree(image.path);
        Tool({"create", image.kind, std::to_string(diskSize), image.path});
    }
}

std::vector<std::pair<std::string, std::string>> Units(const std::vector<Image>& images) {
    std::vector<std::pair<std::string, std::string>> units;
    for (const Image& image : images) units.emplace_back(image.kind, image.path);
    return units;
}

// Offsets of one run: random 4 KiB-aligned ones, or the disk from start to end.
std::vector<uint64_t> Offsets(const Workload& workload, uint64_t diskSize, size_t randomCount) {
    std::vector<uint64_t> offsets;
    if (workload.random) {
        std::mt19937_64 random(7);
        for (size_t i = 0; i < randomCount; ++i) offsets.push_back(random() % (diskSize / kRandomSize) * kRandomSize);
    } else {
        for (uint64_t offset = 0; offset < diskSize; offset += kSequentialSize) offsets.push_back(offset);
    }
    return offsets;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The guest's bench scenario in the service; the figures it logged.
void MeasureService(const Sandbox& sandbox, const std::vector<Image>& images, size_t randomCount, Figures* figures) {
    const std::string initrd = sandbox.root() + "/initrd";
    WriteFile(initrd, "initrd");
    sandbox.writePreferences(
        "{'Version': 'bench', 'RuntimeDir': '" QOR_RUNTIME_DIR "', 'Guests': {'Android': {"
        "'Memory': 67108864, 'Kernel': '" QOR_TEST_GUEST_KERNEL "', 'Initrd': '" + initrd + "', "
        "'BootParameters': 'qor.scenario=block-bench qor.bench.random=" + std::to_string(randomCount) + "', "
        "'FrameBuffer': {'0': {'Width': 320, 'Height': 200, 'Depth': 16}}, "
        "'Network': {'0': {'InboundRules': []}}, " + UnitSettings(Units(images)) + "}}}");
    SpawnOptions options;
    options.captureStdout = false;
    options.captureStderr = false;
    Child kal = Spawn({RuntimeProgram(Qor::kKalProgram)}, options);
    const std::optional<int> status = WaitExit(kal, std::chrono::minutes(10));
    Dispose(kal);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        Fail("the service's bench run failed; see " + sandbox.coreLog());
    }
    const std::regex line(R"(guest: Block bench unit=(\d+) workload=(\S+) transfers=(\d+) requests=(\d+) )"
                          R"(bytes=(\d+) ns=(\d+))");
    const std::string log = ReadFile(sandbox.coreLog());
    for (auto match = std::sregex_iterator(log.begin(), log.end(), line); match != std::sregex_iterator(); ++match) {
        const Image& image = images.at(std::stoul((*match)[1]));
        for (const Workload& workload : kWorkloads) {
            if ((*match)[2] != workload.guestName) continue;
            (*figures)[image.kind][workload.name]["service"] = {std::stoull((*match)[3]), std::stoull((*match)[4]),
                                                                std::stoull((*match)[5]),
                                                                std::stod((*match)[6]) / 1e9};
        }
    }
}

// A host process in the guest's place, straight on the helper.
void MeasureHelper(const Sandbox& sandbox, const std::vector<Image>& images, uint64_t diskSize, size_t randomCount,
                   Figures* figures) {
    sandbox.writePreferences(UnitPreferences(Units(images)));
    BusRig bus;
    if (!bus.startHelper(RuntimeProgram("Qor-BlockDevice"))) Fail("the helper did not start");
    Client guest(bus);
    const std::string data = Pattern(kSequentialSize, 1);
    for (const Image& image : images) {
        for (const Workload& workload : kWorkloads) {
            const std::vector<uint64_t> offsets = Offsets(workload, diskSize, randomCount);
            const uint64_t transfer = workload.random ? kRandomSize : kSequentialSize;
            const uint64_t request = std::min(transfer, kRequestSize);
            Figure figure {offsets.size(), 0, offsets.size() * transfer, 0};
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t offset : offsets) {
                for (uint64_t done = 0; done < transfer; done += request, ++figure.requests) {
                    const IoReply reply = workload.write
                                              ? guest.write(image.unit, offset + done, data.substr(done, request))
                                              : guest.read(image.unit, offset + done, request);
                    if (reply.status != 0) Fail("a request failed");
                }
            }
            figure.seconds = Since(start);
            (*figures)[image.kind][workload.name]["helper"] = figure;
        }
    }
    const std::optional<int> stopped = bus.stopHelper();
    if (!stopped || !WIFEXITED(*stopped) || WEXITSTATUS(*stopped) != 0) Fail("the helper did not stop cleanly");
}

// The sparse store holds the chunks in the order they were first written: the same file, other offsets.
void MeasurePlain(const std::vector<Image>& images, uint64_t diskSize, size_t randomCount, Figures* figures) {
    const std::string data = Pattern(kSequentialSize, 1);
    std::string buffer(kSequentialSize, '\0');
    for (const Image& image : images) {
        const int file = open(image.file.c_str(), O_RDWR | O_CLOEXEC);
        if (file == -1) Fail("cannot open " + image.file);
        for (const Workload& workload : kWorkloads) {
            const std::vector<uint64_t> offsets = Offsets(workload, diskSize, randomCount);
            const uint64_t transfer = workload.random ? kRandomSize : kSequentialSize;
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t offset : offsets) {
                const ssize_t done = workload.write ? pwrite(file, data.data(), transfer, static_cast<off_t>(offset))
                                                    : pread(file, buffer.data(), transfer, static_cast<off_t>(offset));
                if (done != static_cast<ssize_t>(transfer)) Fail("plain I/O failed");
            }
            (*figures)[image.kind][workload.name][workload.write ? "pwrite" : "pread"] = {
                offsets.size(), offsets.size(), offsets.size() * transfer, Since(start)};
        }
        close(file);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint64_t diskSize = smoke ? (1 << 20) : (64 << 20);
    const size_t randomCount = smoke ? 64 : 20000;

    Sandbox sandbox;
    sandbox.writeGuid("guid");
    const std::string root = sandbox.root();
    const std::vector<Image> images = {{"flat", 0, root + "/Bench.fs", root + "/Bench.fs"},
                                       {"sparse", 1, root + "/Bench.sparsefs", root + "/Bench.sparsefs/Store"}};
    Figures figures;
    CreateImages(images, diskSize);
    MeasureService(sandbox, images, randomCount, &figures);
    CreateImages(images, diskSize);
    MeasureHelper(sandbox, images, diskSize, randomCount, &figures);
    MeasurePlain(images, diskSize, randomCount, &figures);

    printf("Qor-BlockDevice, %" PRIu64 " MiB images, one request in flight, %zu random transfers\n", diskSize >> 20,
           randomCount);
    printf("%-7s %-24s %-8s %12s %14s %12s\n", "image", "workload", "way", "MB/s", "requests/s", "transfers");
    for (const Image& image : images) {
        for (const Workload& workload : kWorkloads) {
            for (const char* way : {"service", "helper", workload.write ? "pwrite" : "pread"}) {
                const Figure& figure = figures[image.kind][workload.name][way];
                if (figure.seconds <= 0) {
                    Fail(std::string("no figure for ") + image.kind + ", " + workload.name + ", " + way);
                }
                printf("%-7s %-24s %-8s %12.1f %14.0f %12" PRIu64 "\n", image.kind, workload.name, way,
                       static_cast<double>(figure.bytes) / 1e6 / figure.seconds,
                       static_cast<double>(figure.requests) / figure.seconds, figure.transfers);
            }
        }
    }
    printf("A sparse image's first sequential write allocates every chunk, with two synchronous map flushes each.\n");
    return 0;
}
