// Throughput of the block-device helper, bus included: 4 KiB random and 64 KiB sequential reads and writes of a
// flat and a sparse image, one request in flight at a time, next to plain pread/pwrite on the same image file (the
// sparse image's store) in the same run. A 64 KiB transfer is two 32 KiB requests, since one datagram carries at
// most 65484 data bytes.
//
//   BlockDeviceBench [--smoke]     (--smoke: a tiny run that only shows the program works)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "BlockGuest.h"
#include "BusRig.h"
#include "TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr uint64_t kRandomSize = 4096;
constexpr uint64_t kSequentialSize = 65536;
constexpr uint64_t kRequestSize = 32768;

struct Workload {
    const char* name;
    bool write;
    bool random;
};

constexpr Workload kWorkloads[] = {
    {"64 KiB sequential write", true, false},
    {"64 KiB sequential read", false, false},
    {"4 KiB random write", true, true},
    {"4 KiB random read", false, true},
};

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

void Report(const char* kind, const Workload& workload, const char* path, size_t transfers, size_t requests,
            uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    printf("%-7s %-24s %-12s %10.1f MB/s %12.0f requests/s  (%zu transfers)\n", kind, workload.name, path,
           static_cast<double>(bytes) / 1e6 / seconds, static_cast<double>(requests) / seconds, transfers);
}

void Fail(const char* what) {
    fprintf(stderr, "BlockDeviceBench: %s\n", what);
    exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint64_t diskSize = smoke ? (1 << 20) : (64 << 20);
    const size_t randomCount = smoke ? 64 : 20000;

    Sandbox sandbox;
    const std::string root = sandbox.root();
    const std::string flat = root + "/Bench.fs";
    const std::string sparse = root + "/Bench.sparsefs";
    Tool({"create", "flat", std::to_string(diskSize), flat});
    Tool({"create", "sparse", std::to_string(diskSize), sparse});
    sandbox.writeGuid("guid");
    sandbox.writePreferences(UnitPreferences({{"flat", flat}, {"sparse", sparse}}));
    BusRig bus;
    if (!bus.startHelper(RuntimeProgram("Qor-BlockDevice"))) Fail("the helper did not start");
    Client guest(bus);

    printf("Qor-BlockDevice through the bus, %llu MiB images, one request in flight, against pread/pwrite\n",
           static_cast<unsigned long long>(diskSize >> 20));
    const std::string data = Pattern(kSequentialSize, 1);
    std::string buffer(kSequentialSize, '\0');
    const struct {
        const char* kind;
        int32_t unit;
        std::string file;  // what plain pread/pwrite use
    } images[] = {{"flat", 0, flat}, {"sparse", 1, sparse + "/Store"}};

    for (const auto& image : images) {
        for (const Workload& workload : kWorkloads) {
            const std::vector<uint64_t> offsets = Offsets(workload, diskSize, randomCount);
            const uint64_t transfer = workload.random ? kRandomSize : kSequentialSize;
            const uint64_t request = std::min(transfer, kRequestSize);

            size_t requests = 0;
            auto start = std::chrono::steady_clock::now();
            for (uint64_t offset : offsets) {
                for (uint64_t done = 0; done < transfer; done += request, ++requests) {
                    const IoReply reply = workload.write
                                              ? guest.write(image.unit, offset + done, data.substr(done, request))
                                              : guest.read(image.unit, offset + done, request);
                    if (reply.status != 0) Fail("a request failed");
                }
            }
            Report(image.kind, workload, "helper", offsets.size(), requests, offsets.size() * transfer,
                   std::chrono::steady_clock::now() - start);

            // The sparse store holds the chunks in the order they were first written: the same file, other offsets.
            const int file = open(image.file.c_str(), O_RDWR | O_CLOEXEC);
            if (file == -1) Fail("cannot open the image file");
            start = std::chrono::steady_clock::now();
            for (uint64_t offset : offsets) {
                const ssize_t done = workload.write ? pwrite(file, data.data(), transfer, static_cast<off_t>(offset))
                                                    : pread(file, buffer.data(), transfer, static_cast<off_t>(offset));
                if (done != static_cast<ssize_t>(transfer)) Fail("plain I/O failed");
            }
            Report(image.kind, workload, workload.write ? "pwrite" : "pread", offsets.size(), offsets.size(),
                   offsets.size() * transfer, std::chrono::steady_clock::now() - start);
            close(file);
        }
    }
    printf("The sparse image's sequential write comes first and allocates every chunk, with two synchronous map\n"
           "flushes each; the later writes find their chunks allocated.\n");
    const std::optional<int> stopped = bus.stopHelper();
    if (!stopped || !WIFEXITED(*stopped) || WEXITSTATUS(*stopped) != 0) Fail("the helper did not stop cleanly");
    return 0;
}
