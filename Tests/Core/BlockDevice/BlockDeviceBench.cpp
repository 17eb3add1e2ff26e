// Throughput of the block-device helper: 4 KiB random and 64 KiB sequential writes and reads of a flat and a sparse
// image, with up to 32 requests in flight (as a guest's block layer keeps them), measured in the same run:
//
//   service  the test guest kernel's block driver inside Qor-Kal, through the service's bus, timed by the guest
//   helper   a host process speaking the block protocol straight to the helper (no service, no guest)
//   echo     the same host process against a plain Unix datagram echo that answers each request with a datagram
//            of the reply's size (no image at all): the peer of "helper"
//   plain    pread/pwrite of the same transfers on the image file the helper used (the sparse image's store), one
//            at a time: the peer of "service"
//   qemu-io  QEMU's image exerciser writing the same requests into a fresh qcow2 image (64 KiB clusters, as the
//            sparse image's chunks), kDepth in flight, the image flushed (its metadata and the file) after each
//            batch: a second peer of the sparse image's writes, paying for crash safety as the helper does
//
// Sequential transfers go in the protocol's largest pieces (65484 bytes read, 65488 written). Every way starts from
// fresh images, so each pays for allocating the sparse image's chunks in its first sequential write (two synchronous
// map flushes per batch of requests: the price of the image's crash safety), and then writes the disk once more over
// allocated chunks (the rewrite); plain I/O runs on the helper's images afterwards. The images are large (1 GiB) so
// that a sequential pass runs long enough to show the pipeline's steady rate rather than its start: at 32 MiB a pass
// takes some 25 ms, and the start of a pass, which runs at about half the later rate, weighs on the figure.
// Random offsets are 4 KiB-aligned, drawn from a fixed seed. Each figure is the median of the runs; the ratios are
// rates, ours over the peer's: higher is better, 1 is as fast as the peer.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <regex>

#include "Core/BlockDevice/BlockDeviceProtocol.h"
#include "Platform/Constants.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr char kQemuIo[] = "/usr/bin/qemu-io";
constexpr char kQemuImg[] = "/usr/bin/qemu-img";
constexpr uint64_t kRandomSize = 4096;
constexpr uint64_t kSequentialSize = 65536;
constexpr size_t kDepth = 32;

struct Workload {
    const char* name;
    const char* guestName;  // as the guest's bench scenario reports it
    bool write;
    bool random;
};

constexpr Workload kWorkloads[] = {
    {"64 KiB sequential write", "sequential-write", true, false},
    {"64 KiB sequential rewrite", "sequential-rewrite", true, false},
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

// MB/s of every run, by image kind, workload and way.
using Figures = std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>>;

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

// The transfers of one run: random 4 KiB-aligned ones, or the disk from start to end.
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

// The requests of one run as (offset, length): sequential ranges in the protocol's largest pieces.
std::vector<std::pair<uint64_t, uint64_t>> Requests(const Workload& workload, uint64_t diskSize, size_t randomCount) {
    std::vector<std::pair<uint64_t, uint64_t>> requests;
    if (workload.random) {
        for (uint64_t offset : Offsets(workload, diskSize, randomCount)) requests.emplace_back(offset, kRandomSize);
        return requests;
    }
    const uint64_t largest = workload.write ? kBlockWriteMax : kBlockReadMax;
    for (uint64_t offset = 0; offset < diskSize; offset += largest) {
        requests.emplace_back(offset, std::min(largest, diskSize - offset));
    }
    return requests;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The guest's bench scenario in the service; the figures it logged.
void MeasureService(const Sandbox& sandbox, const std::vector<Image>& images, size_t randomCount, Figures* figures) {
    WriteTestGuestPreferences(
        sandbox, {.kernel = QOR_TEST_GUEST_KERNEL,
                  .bootParameters = "qor.scenario=block-bench qor.bench.random=" + std::to_string(randomCount),
                  .moreAndroidItems = UnitSettings(Units(images))});
    RemoveTree(sandbox.coreLog());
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
            (*figures)[image.kind][workload.name]["service"].push_back(std::stod((*match)[5]) / 1e6 /
                                                                        (std::stod((*match)[6]) / 1e9));
        }
    }
}

// Sends the requests from the bus socket to peer with up to kDepth in flight and takes every reply; MB/s.
double Pipelined(int socket, const sockaddr_un& peer, int32_t unit, const Workload& workload,
                 const std::vector<std::pair<uint64_t, uint64_t>>& requests, bool checkStatus) {
    const std::string data = Pattern(kBlockWriteMax, 1);
    static char reply[kBlockMessageMax];
    std::string message;
    size_t sent = 0;
    size_t answered = 0;
    uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (answered < requests.size()) {
        while (sent < requests.size() && sent - answered < kDepth) {
            const auto [offset, length] = requests[sent];
            const std::string body = workload.write
                                         ? WriteRequest(static_cast<uint32_t>(sent), offset, length, data.substr(0, length))
                                         : ReadRequest(static_cast<uint32_t>(sent), offset, length);
            const QOR_MESG_HEADER header {{kEndpointGuest, 0}, {kEndpointBlock, unit}, static_cast<uint32_t>(body.size()), 0};
            message.assign(reinterpret_cast<const char*>(&header), sizeof(header));
            message += body;
            const ssize_t n = sendto(socket, message.data(), message.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            if (n == static_cast<ssize_t>(message.size())) {
                ++sent;
                bytes += length;
                continue;
            }
            if (n == -1 && errno != EAGAIN && errno != ENOBUFS) Fail("cannot send a request");
            break;
        }
        pollfd entry {socket, POLLIN, 0};
        if (poll(&entry, 1, 30000) != 1) Fail("no reply in 30 s");
        const ssize_t n = recv(socket, reply, sizeof(reply), MSG_DONTWAIT);
        if (n == -1) {
            if (errno == EAGAIN) continue;
            Fail("cannot receive a reply");
        }
        BLOCK_IO_REPLY fixed {};
        memcpy(&fixed, reply, std::min(sizeof(fixed), static_cast<size_t>(n)));
        if (checkStatus && (fixed.status != 0 || fixed.tag != answered)) Fail("a request failed");
        ++answered;
    }
    return static_cast<double>(bytes) / 1e6 / Since(start);
}

// A plain Unix datagram echo in a child process: each request is answered with a datagram of its reply's size.
pid_t StartEcho(const sockaddr_un& address) {
    int ready[2];
    if (pipe(ready) != 0) Fail("cannot create a pipe");
    const pid_t child = fork();
    if (child == 0) {
        const int own = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        unlink(address.sun_path);
        if (bind(own, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        static char buffer[kBlockMessageMax];
        for (;;) {
            sockaddr_un from {};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(own, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) _exit(0);
            BLOCK_IO_REQUEST request {};
            memcpy(&request, buffer, std::min(sizeof(request), static_cast<size_t>(n)));
            size_t size = sizeof(BLOCK_IO_REPLY);
            if (request.type == kBlockReadRequest) size += std::min<uint64_t>(request.length, kBlockReadMax);
            BLOCK_IO_REPLY reply {};
            reply.header = {{kEndpointHost, 0}, request.header.target, static_cast<uint32_t>(size - sizeof(reply.header)), 0};
            reply.type = request.type + 1;
            reply.tag = request.tag;
            memcpy(buffer, &reply, sizeof(reply));
            sendto(own, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1) Fail("the echo did not start");
    close(ready[0]);
    close(ready[1]);
    return child;
}

// A host process in the guest's place, straight on the helper, then on the plain echo.
void MeasureHelper(const Sandbox& sandbox, const std::vector<Image>& images, uint64_t diskSize, size_t randomCount,
                   Figures* figures) {
    sandbox.writePreferences(UnitPreferences(Units(images)));
    BusRig bus;
    if (!bus.startHelper(RuntimeProgram("Qor-BlockDevice"))) Fail("the helper did not start");
    const std::optional<sockaddr_un> helper = bus.route(kEndpointBlock, 0);
    if (!helper) Fail("the helper did not subscribe");
    sockaddr_un echo {};
    echo.sun_family = AF_UNIX;
    snprintf(echo.sun_path, sizeof(echo.sun_path), "%s/bench-echo", Qor::RendezvousRoot().c_str());
    const pid_t echoChild = StartEcho(echo);
    for (const Image& image : images) {
        for (const Workload& workload : kWorkloads) {
            const auto requests = Requests(workload, diskSize, randomCount);
            (*figures)[image.kind][workload.name]["helper"].push_back(
                Pipelined(bus.socket(), *helper, image.unit, workload, requests, true));
            (*figures)[image.kind][workload.name]["echo"].push_back(
                Pipelined(bus.socket(), echo, image.unit, workload, requests, false));
        }
    }
    kill(echoChild, SIGKILL);
    waitpid(echoChild, nullptr, 0);
    unlink(echo.sun_path);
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
            (*figures)[image.kind][workload.name]["plain"].push_back(
                static_cast<double>(offsets.size() * transfer) / 1e6 / Since(start));
        }
        close(file);
    }
}

// qemu-io's commands for one workload's requests: kDepth writes in flight, then the flush of the image before the
// next batch, as the helper flushes a batch's map before it answers.
std::string QemuCommands(const std::vector<std::pair<uint64_t, uint64_t>>& requests) {
    std::string commands;
    for (size_t i = 0; i < requests.size(); ++i) {
        commands +=
            "aio_write -q " + std::to_string(requests[i].first) + " " + std::to_string(requests[i].second) + "\n";
        if ((i + 1) % kDepth == 0 || i + 1 == requests.size()) commands += "aio_flush\nflush\n";
    }
    return commands;
}

// Seconds that qemu-io takes for the commands on the image, less what opening and closing it take.
double QemuSeconds(const std::string& folder, const std::string& image, const std::string& commands) {
    auto run = [&](const std::string& text) {
        const std::string script = folder + "/qemu-commands";
        WriteFile(script, text);
        SpawnOptions options;
        options.stdinFd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
        if (options.stdinFd == -1) Fail("cannot open " + script);
        RunResult result;
        const double seconds = SecondsOf([&] {
            result = RunProgram({kQemuIo, "-t", "writeback", "-f", "qcow2", image}, options);
        });
        close(options.stdinFd);
        if (result.status != 0 || result.err.find_first_not_of(" \n") != std::string::npos) {
            Fail("qemu-io failed: " + result.err);
        }
        return seconds;
    };
    const double idle = run("flush\n");
    return std::max(run(commands) - idle, 1e-6);
}

// The write workloads through qemu-io on a fresh qcow2 image, in the order the helper meets them.
void MeasureQemu(const Sandbox& sandbox, uint64_t diskSize, size_t randomCount, Figures* figures) {
    const std::string image = sandbox.root() + "/Bench.qcow2";
    unlink(image.c_str());
    const RunResult created = RunProgram({kQemuImg, "create", "-q", "-f", "qcow2", "-o", "cluster_size=65536", image,
                                          std::to_string(diskSize)});
    if (created.status != 0) Fail("qemu-img create failed: " + created.err);
    for (const Workload& workload : kWorkloads) {
        if (!workload.write) continue;
        const auto requests = Requests(workload, diskSize, randomCount);
        uint64_t bytes = 0;
        for (const auto& request : requests) bytes += request.second;
        const double seconds = QemuSeconds(sandbox.root(), image, QemuCommands(requests));
        (*figures)["sparse"][workload.name]["qemu-io"].push_back(static_cast<double>(bytes) / 1e6 / seconds);
    }
    unlink(image.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    long runs = 3;
    ParseBenchArguments(argc, argv, "BlockDeviceBench",
                        "the block-device helper's throughput through the service and alone, next to plain file I/O "
                        "and a plain datagram echo",
                        {{"--smoke", "a tiny run that only shows the program works", nullptr, &smoke},
                         {"--runs", "runs of every measurement; figures are their medians", &runs, nullptr, 1}});
    const uint64_t diskSize = smoke ? (1 << 20) : (1024 << 20);
    const size_t randomCount = smoke ? 64 : 10000;
    const int runCount = smoke ? 1 : static_cast<int>(runs);
    if (access(kQemuIo, X_OK) != 0 || access(kQemuImg, X_OK) != 0) Fail("needs qemu-io and qemu-img (qemu-utils)");
    BenchPrintLoad("at start");

    Sandbox sandbox;
    sandbox.writeGuid("guid");
    const std::string root = sandbox.root();
    const std::vector<Image> images = {{"flat", 0, root + "/Bench.fs", root + "/Bench.fs"},
                                       {"sparse", 1, root + "/Bench.sparsefs", root + "/Bench.sparsefs/Store"}};
    Figures figures;
    for (int run = 0; run < runCount; ++run) {
        CreateImages(images, diskSize);
        MeasureService(sandbox, images, randomCount, &figures);
        CreateImages(images, diskSize);
        MeasureHelper(sandbox, images, diskSize, randomCount, &figures);
        MeasurePlain(images, diskSize, randomCount, &figures);
        MeasureQemu(sandbox, diskSize, randomCount, &figures);
    }
    BenchPrintLoad("at end");

    printf("Qor-BlockDevice, %" PRIu64 " MiB images, up to %zu requests in flight, %zu random transfers, median of "
           "%d runs (MB/s; ratios are rates, higher is better)\n",
           diskSize >> 20, kDepth, randomCount, runCount);
    printf("%-7s %-24s %9s %9s %9s %9s %9s %13s %11s %15s %14s\n", "image", "workload", "service", "plain", "helper",
           "echo", "qemu-io", "service/plain", "helper/echo", "service/qemu-io", "helper/qemu-io");
    for (const Image& image : images) {
        for (const Workload& workload : kWorkloads) {
            auto& ways = figures[image.kind][workload.name];
            const double service = Median(ways["service"]), plain = Median(ways["plain"]);
            const double helper = Median(ways["helper"]), echo = Median(ways["echo"]);
            if (service <= 0 || plain <= 0 || helper <= 0 || echo <= 0) {
                Fail(std::string("no figure for ") + image.kind + ", " + workload.name);
            }
            printf("%-7s %-24s %9.1f %9.1f %9.1f %9.1f", image.kind, workload.name, service, plain, helper, echo);
            const double qemu = Median(ways["qemu-io"]);
            if (qemu > 0) {
                printf(" %9.1f %13.2f %11.2f %15.2f %14.2f\n", qemu, service / plain, helper / echo, service / qemu,
                       helper / qemu);
            } else {
                printf(" %9s %13.2f %11.2f %15s %14s\n", "-", service / plain, helper / echo, "-", "-");
            }
        }
    }
    printf("A sparse image's first sequential write allocates every chunk, with two synchronous map flushes per batch "
           "of requests; the rewrite finds them allocated. qemu-io writes a qcow2 image and flushes it after every %zu "
           "requests.\n", kDepth);
    return 0;
}
