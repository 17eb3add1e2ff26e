// End to end: the test guest kernel's block driver inside Qor-Kal, through the service's bus, against the real
// Qor-BlockDevice serving images made by the image tool. The guest checks what it reads itself (a failed check
// stops the service with status 1); the tests look at the image files afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <regex>
#include <thread>

#include "Core/BlockDevice/BlockDeviceProtocol.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Core/Kal/KalRig.h"
#include "Tests/Guest/GuestBlock.h"

// The guest's view of the protocol is its own; it has to agree with the helper's byte for byte.
static_assert(GUEST_BLOCK_ENDPOINT == kEndpointBlock && GUEST_BLOCK_HOST == kEndpointHost);
constexpr uint32_t GuestType(GUEST_BLOCK_TYPE type, uint32_t reply = 0) { return static_cast<uint32_t>(type) + reply; }
static_assert(GuestType(GUEST_BLOCK_COUNT) == kBlockCountRequest &&
              GuestType(GUEST_BLOCK_COUNT, 1) == kBlockCountReply);
static_assert(GuestType(GUEST_BLOCK_CONFIG) == kBlockConfigRequest &&
              GuestType(GUEST_BLOCK_CONFIG, 1) == kBlockConfigReply);
static_assert(GuestType(GUEST_BLOCK_READ) == kBlockReadRequest && GuestType(GUEST_BLOCK_READ, 1) == kBlockReadReply);
static_assert(GuestType(GUEST_BLOCK_WRITE) == kBlockWriteRequest &&
              GuestType(GUEST_BLOCK_WRITE, 1) == kBlockWriteReply);
static_assert(GUEST_BLOCK_STATUS_NO_UNIT == kBlockStatusNoUnit);
static_assert(GUEST_BLOCK_READ_MAX == kBlockReadMax && GUEST_BLOCK_WRITE_MAX == kBlockWriteMax);
static_assert(sizeof(GUEST_BLOCK_REQUEST) == sizeof(BLOCK_IO_REQUEST) &&
              offsetof(GUEST_BLOCK_REQUEST, tag) == offsetof(BLOCK_IO_REQUEST, tag) &&
              offsetof(GUEST_BLOCK_REQUEST, offset) == offsetof(BLOCK_IO_REQUEST, offset) &&
              offsetof(GUEST_BLOCK_REQUEST, length) == offsetof(BLOCK_IO_REQUEST, length));
static_assert(sizeof(GUEST_BLOCK_COUNT_REPLY) == sizeof(BLOCK_COUNT_REPLY) &&
              offsetof(GUEST_BLOCK_COUNT_REPLY, count) == offsetof(BLOCK_COUNT_REPLY, count));
static_assert(sizeof(GUEST_BLOCK_CONFIG_REPLY) == sizeof(BLOCK_CONFIG_REPLY) &&
              offsetof(GUEST_BLOCK_CONFIG_REPLY, name) == offsetof(BLOCK_CONFIG_REPLY, name) &&
              offsetof(GUEST_BLOCK_CONFIG_REPLY, size) == offsetof(BLOCK_CONFIG_REPLY, size));
static_assert(sizeof(GUEST_BLOCK_IO_REPLY) == sizeof(BLOCK_IO_REPLY) &&
              offsetof(GUEST_BLOCK_IO_REPLY, tag) == offsetof(BLOCK_IO_REPLY, tag) &&
              offsetof(GUEST_BLOCK_IO_REPLY, length) == offsetof(BLOCK_IO_REPLY, length) &&
              offsetof(GUEST_BLOCK_IO_REPLY, status) == offsetof(BLOCK_IO_REPLY, status));

namespace {

using namespace KalRig;
using namespace BlockGuest;

constexpr uint64_t kChunk = 65536;
constexpr uint64_t kSparseSize = 4 << 20;
constexpr uint64_t kFlatSize = (1 << 20) + 512;  // flat images come in sectors, not chunks

class BlockDeviceGuest : public KalService {
protected:
    void SetUp() override {
        KalService::SetUp();
        sparse_ = sandbox_.root() + "/System.sparsefs";
        flat_ = sandbox_.root() + "/Data.fs";
    }

    void createImages(uint64_t sparseSize, uint64_t flatSize) {
        Tool({"create", "sparse", std::to_string(sparseSize), sparse_});
        Tool({"create", "flat", std::to_string(flatSize), flat_});
        androidSettings_ = UnitSettings({{"system", sparse_}, {"data", flat_}});
    }

    // Runs the guest scenario to the end of the service; its exit code.
    int run(const std::string& scenario) {
        configure(QOR_TEST_GUEST_KERNEL, scenario);
        return runToEnd();
    }

    // The sparse image's disk as a flat image the tool makes of it (after its strict map check).
    std::string sparseDisk() {
        const std::string copy = sandbox_.root() + "/SparseCopy.fs";
        RemoveTree(copy);
        Tool({"sparse-to-flat", sparse_, copy});
        return ReadFile(copy);
    }

    std::string sparse_;
    std::string flat_;
};

// What block-write leaves on a unit, built from the same ranges and pattern the guest uses.
std::string WrittenDisk(int32_t unit, uint64_t size) {
    std::string disk(size, '\0');
    GUEST_BLOCK_RANGE ranges[GUEST_BLOCK_PATTERN_RANGES];
    GuestBlockPatternRanges(size, ranges);
    for (const GUEST_BLOCK_RANGE& range : ranges) {
        for (uint64_t at = range.offset; at < range.offset + range.length; ++at) {
            disk[at] = static_cast<char>(GuestBlockPatternByte(unit, at));
        }
    }
    return disk;
}

// The chunks of a disk that hold anything but zeros.
uint64_t UsedChunks(const std::string& disk) {
    uint64_t used = 0;
    for (uint64_t offset = 0; offset < disk.size(); offset += kChunk) {
        if (disk.substr(offset, kChunk).find_first_not_of('\0') != std::string::npos) ++used;
    }
    return used;
}

}  // namespace

TEST_F(BlockDeviceGuest, GuestWritesBothImageKindsAndFindsItsDataAfterARestart) {
    createImages(kSparseSize, kFlatSize);
    ASSERT_EQ(run("block-write"), 0) << log();
    ExpectInOrder(log(), {"guest: Block units: 2", "guest: Block unit 0: system, 4194304 bytes",
                          "guest: Block unit 1: data, 1049088 bytes", "guest: Block unit 0 written and checked",
                          "guest: Block unit 1 written and checked", "guest: Block checks passed",
                          "Guest kernel returned 0", "Closing block device 0", "Closing block device 1",
                          "Block device helper process exiting", "Stopped block device helper process"});

    // Every byte landed where the guest put it, and only the chunks it wrote took space in the store: the refused
    // ranges allocated nothing.
    const std::string system = WrittenDisk(0, kSparseSize);
    EXPECT_TRUE(sparseDisk() == system);
    EXPECT_EQ(ReadFile(sparse_ + "/Store").size(), UsedChunks(system) * kChunk);
    EXPECT_TRUE(ReadFile(flat_) == WrittenDisk(1, kFlatSize));

    RemoveTree(sandbox_.coreLog());
    ASSERT_EQ(run("block-verify"), 0) << log();
    ExpectInOrder(log(), {"guest: Block unit 0 holds the data written before",
                          "guest: Block unit 1 holds the data written before", "guest: Block data verified"});
}

TEST_F(BlockDeviceGuest, MalformedRequestsAreAnsweredOrDroppedAndTheHelperServesOn) {
    createImages(kSparseSize, kFlatSize);
    // The service stops with status 1 when the helper ends while the guest runs: 0 says it lived to the end.
    ASSERT_EQ(run("block-malformed"), 0) << log();
    ExpectInOrder(log(), {"Dropping block message of 0 bytes without a type",
                          "Dropping block message of 2 bytes without a type",
                          "Write request for unit 0 carries 10 of 1000 bytes",
                          "Write request for unit 0 carries 10 of 4294967306 bytes", "Read request for invalid unit 2",
                          "Write request for invalid unit 2", "Read request for invalid unit -1",
                          "Write request for invalid unit -1", "Cannot process message buffer",
                          "guest: Malformed block requests answered or dropped",
                          "Block device helper process exiting"});
    // Of all the writes only the last one, 1000 bytes of 'z', reached the image.
    EXPECT_TRUE(ReadFile(sparse_ + "/Store") == std::string(1000, 'z') + std::string(kChunk - 1000, '\0'));
}

TEST_F(BlockDeviceGuest, UnknownMessageFromTheGuestEndsTheHelperAndStopsTheService) {
    createImages(kSparseSize, kFlatSize);
    EXPECT_EQ(run("block-unknown"), 1);
    const std::string content = log();
    const pid_t helper = HelperPid(content, "block device");
    ASSERT_GT(helper, 0);
    ExpectInOrder(content, {"guest: Sending a block message of type 2", "Unknown message from guest 2", "FRAME    IP",
                            "Process terminating due to fatal error",
                            "Child PID " + std::to_string(helper) + " exited with code 1",
                            "Terminating due to fatal error"});
    EXPECT_EQ(LineIds(logLine("Unknown message from guest 2")).first, helper);
    EXPECT_EQ(logLine("Guest kernel returned"), "");
}

// A real file system is the judge: the guest copies an ext4 image made by mkfs.ext4 from a folder (its RAM disk)
// onto a sparse and a flat unit; e2fsck finds both copies clean and debugfs reads the folder's files out of them.
TEST_F(BlockDeviceGuest, Ext4CopiedByTheGuestIsCleanAndHoldsItsFiles) {
    const std::string mkfs = E2fsProgram("mkfs.ext4"), e2fsck = E2fsProgram("e2fsck"), debugfs = E2fsProgram("debugfs");
    if (mkfs.empty() || e2fsck.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs is not installed";
    const std::string tree = sandbox_.root() + "/tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/dir").c_str(), 0755);
    const std::string hello = "hello from the guest\n";
    const std::string random = Pattern(200000, 7);
    WriteFile(tree + "/hello.txt", hello);
    WriteFile(tree + "/dir/random.bin", random);
    initrd_ = sandbox_.root() + "/Original.fs";
    const RunResult made = RunProgram({mkfs, "-q", "-F", "-b", "4096", "-d", tree, initrd_, "4M"});
    ASSERT_EQ(made.status, 0) << made.err;
    const uint64_t size = 4 << 20;
    createImages(size, size);

    ASSERT_EQ(run("block-copy"), 0) << log();
    ExpectInOrder(log(), {"guest: Copied the RAM disk of 4194304 bytes to unit 0",
                          "guest: Copied the RAM disk of 4194304 bytes to unit 1"});
    const std::string fromSparse = sandbox_.root() + "/FromSparse.fs";
    Tool({"sparse-to-flat", sparse_, fromSparse});
    for (const std::string& copy : {fromSparse, flat_}) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(RunProgram({"/usr/bin/cmp", initrd_, copy}).status, 0);
        const RunResult check = RunProgram({e2fsck, "-fn", copy});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(RunProgram({debugfs, "-R", "cat /dir/random.bin", copy}).out, random);
        EXPECT_EQ(RunProgram({debugfs, "-R", "cat /hello.txt", copy}).out, hello);
    }
    // The guest skipped the file system's empty space, and the sparse image stored only what it wrote.
    EXPECT_LT(ReadFile(sparse_ + "/Store").size(), size / 2);
}

// kill -9 in the middle of a pipelined write, of the helper and of the whole service: the images open again in a new
// helper (the sparse map checked, and repaired where an allocation was cut between its two flushes) and hold every
// range the guest saw acknowledged, byte for byte.
TEST_F(BlockDeviceGuest, EveryAcknowledgedWriteSurvivesAKillInTheMiddleOfAPipelinedWrite) {
    const uint64_t size = 16 << 20;
    for (const bool killService : {false, true}) {
        SCOPED_TRACE(killService ? "the service killed" : "the helper killed");
        RemoveTree(sparse_);
        RemoveTree(flat_);
        RemoveTree(sandbox_.coreLog());
        createImages(size, size);
        configure(QOR_TEST_GUEST_KERNEL, "block-stream");
        Child kal = start();
        ASSERT_TRUE(logShows("guest: Block stream unit=0 acknowledged=4194304")) << log();
        const pid_t helper = HelperPid(log(), "block device");
        ASSERT_GT(helper, 0);
        ASSERT_EQ(kill(killService ? kal.pid : helper, SIGKILL), 0);
        WaitExit(kal);
        Dispose(kal);
        // A helper whose service is gone leaves by itself within a second or so.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(("/proc/" + std::to_string(helper)).c_str(), F_OK) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        std::map<int32_t, uint64_t> acknowledged;
        const std::regex line(R"(guest: Block stream unit=(\d+) acknowledged=(\d+))");
        const std::string content = log();
        for (auto match = std::sregex_iterator(content.begin(), content.end(), line); match != std::sregex_iterator();
             ++match) {
            acknowledged[std::stoi((*match)[1])] = std::stoull((*match)[2]);
        }
        ASSERT_GE(acknowledged[0], 4u << 20);
        EXPECT_LT(acknowledged[1], size) << "the kill came after the whole stream";

        sandbox_.writePreferences(UnitPreferences({{"system", sparse_}, {"data", flat_}}));
        BusRig bus;
        ASSERT_TRUE(bus.startHelper(RuntimeProgram("Qor-BlockDevice")));
        Client guest(bus);
        for (const auto& [unit, length] : acknowledged) {
            for (uint64_t offset = 0; offset < length; offset += kBlockReadMax) {
                const IoReply reply = guest.read(unit, offset, std::min<uint64_t>(kBlockReadMax, length - offset));
                ASSERT_EQ(reply.status, 0);
                for (size_t i = 0; i < reply.data.size(); ++i) {
                    if (static_cast<unsigned char>(reply.data[i]) != GuestBlockPatternByte(unit, offset + i)) {
                        FAIL() << "unit " << unit << " differs at " << offset + i << " of " << length
                               << " acknowledged bytes";
                    }
                }
            }
        }
        const std::optional<int> stopped = bus.stopHelper();
        EXPECT_TRUE(ExitCode(stopped) == 0);
    }
}
