#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <random>
#include <set>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/BlockDevice/BlockImageFormat.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;

// A sound sparse image, checked as the tool checks it and beyond: every used entry a distinct slot below the
// count, and a store of exactly the allocated chunks.
void ExpectSoundSparseImage(const std::string& image) {
    const std::string map = ReadFile(image + "/Map");
    const SPARSE_MAP_CHECK check = SparseMapCheck(map.data(), map.size());
    ASSERT_EQ(check.problem, kSparseMapSound);
    std::set<uint32_t> slots;
    for (uint32_t chunk = 0; chunk < check.header.totalChunks; ++chunk) {
        const uint32_t slot = SparseMapGetEntry(map.data(), chunk);
        if (slot == kFree) continue;
        EXPECT_LT(slot, check.header.allocatedChunks);
        EXPECT_TRUE(slots.insert(slot).second) << "slot " << slot << " used twice";
    }
    EXPECT_EQ(ReadFile(image + "/Store").size(), uint64_t {check.header.allocatedChunks} * check.header.chunkSize);
}

std::string ReadAllOf(BLOCK_DEVICE_CONTEXT* context, uint64_t size) {
    std::string data(size, '?');
    EXPECT_EQ(ContextRead(context, data.data(), static_cast<int32_t>(size), 0), 0);
    return data;
}

// Out-of-range reads of a flat image log their short reads, as expected; the log goes nowhere while it lives.
struct QuietLog {
    QuietLog() { testing::internal::CaptureStderr(); }
    ~QuietLog() { testing::internal::GetCapturedStderr(); }
};

struct Kind {
    const char* name;
    uint32_t chunkSize;  // 0: flat
    uint32_t totalChunks;
    uint64_t flatSize;
};

}  // namespace

// Random reads and writes through the image layer against a byte array, with the image closed and opened again
// now and then; ranges run past the end of the disk on purpose.
TEST(ImageDifferential, RandomReadsAndWritesMatchAByteArray) {
    const Kind kinds[] = {
        {"flat", 0, 0, 300000},
        {"sparse, 64 KiB chunks", 65536, 8, 0},
        {"sparse, 4 KiB chunks", 4096, 100, 0},
        {"sparse, odd chunks", 1000, 333, 0},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Sandbox sandbox;
        const bool sparse = kind.chunkSize != 0;
        const std::string image = sandbox.root() + (sparse ? "/Disk.sparsefs" : "/Disk.fs");
        std::string model;
        if (sparse) {
            WriteSparseImage(image, kind.chunkSize, kind.totalChunks, 0, std::vector<uint32_t>(kind.totalChunks, kFree),
                             "");
            model.assign(uint64_t {kind.chunkSize} * kind.totalChunks, '\0');
        } else {
            model = Pattern(kind.flatSize, 99);
            WriteFile(image, model);
        }

        std::mt19937_64 random(2024);
        QuietLog quiet;
        BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image.c_str(), "disk");
        for (int step = 0; step < 1500; ++step) {
            const uint64_t size = context->size;
            const int action = static_cast<int>(random() % 100);
            if (action < 3) {
                ContextDestroy(context);
                if (sparse) ExpectSoundSparseImage(image);
                context = ContextCreate(0, image.c_str(), "disk");
                ASSERT_EQ(context->size, model.size());
                continue;
            }
            // Lengths from one byte to a whole reply; offsets anywhere up to a little past the end.
            const uint64_t lengths[] = {1 + random() % 700, 1 + random() % 70000, 65484};
            const uint64_t length = lengths[random() % 3];
            const uint64_t offset = random() % (size + 2000);
            const bool inside = offset + length <= size;
            if (action < 55) {
                const std::string data = Pattern(length, static_cast<uint32_t>(step));
                const int status = ContextWrite(context, data.data(), static_cast<int32_t>(length), offset);
                // A flat image grows on a write past its end; a sparse one refuses it.
                if (inside || !sparse) {
                    ASSERT_EQ(status, 0) << step;
                    if (offset + length > model.size()) model.resize(offset + length, '\0');
                    model.replace(offset, length, data);
                } else {
                    ASSERT_EQ(status, 5) << step;
                }
            } else {
                std::string data(length, '?');
                const int status = ContextRead(context, data.data(), static_cast<int32_t>(length), offset);
                const bool readable = offset + length <= model.size();
                ASSERT_EQ(status, readable ? 0 : 5) << step;
                if (readable) {
                    ASSERT_TRUE(data == model.substr(offset, length)) << step;
                }
            }
        }
        EXPECT_EQ(ReadAllOf(context, context->size), model.substr(0, context->size));
        ContextDestroy(context);

        // The tool, reading the image on its own, sees the same disk.
        if (sparse) {
            ExpectSoundSparseImage(image);
            const std::string flat = sandbox.root() + "/Copy.fs";
            Tool({"sparse-to-flat", image, flat});
            EXPECT_TRUE(ReadFile(flat) == model);
        } else {
            EXPECT_TRUE(ReadFile(image) == model);
        }
    }
}

// A process killed between the steps of a chunk allocation leaves an image that opens, verifies and reads back
// what was written before; the interrupted write reads as zeros, or as the part of it that reached the store. The
// tool, reading the image before the helper opened it again, sees the same disk.
TEST(ImageDifferential, KilledBetweenTheStepsOfAChunkAllocation) {
    const struct {
        const char* step;
        bool repaired;       // opening repairs the allocated count
        size_t partWritten;  // bytes of the interrupted write that reached the store
    } cases[] = {
        {"index", true, 0},
        {"count", false, 0},
        {"store", false, 0},
        {"data", false, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Sandbox sandbox;
        const std::string image = sandbox.root() + "/Disk.sparsefs";
        Tool({"create", "sparse", "262144", image});
        const RunResult probe = RunProgram({TestProgram("SparseCrashProbe"), image, c.step});
        ASSERT_EQ(probe.status, 128 + SIGKILL) << probe.err;

        std::string expected(262144, '\0');
        expected.replace(0, 65536, Pattern(65536, 10));
        expected.replace(2 * 65536 + 500, 1000, Pattern(1000, 12));
        expected.replace(65536 + 100, c.partWritten, Pattern(5000, 11).substr(0, c.partWritten));

        const RunResult tool = RunProgram({RuntimeProgram("Qor-BlockDeviceTool"), "sparse-to-flat", image,
                                           sandbox.root() + "/Before.fs"});
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_EQ(tool.out.find("Fixing allocated chunk count") != std::string::npos, c.repaired) << tool.out;
        EXPECT_TRUE(ReadFile(sandbox.root() + "/Before.fs") == expected);

        testing::internal::CaptureStderr();
        BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image.c_str(), "disk");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Fixing allocated chunk count") != std::string::npos, c.repaired) << log;
        EXPECT_TRUE(ReadAllOf(context, 262144) == expected);

        // Writing goes on where the allocation stopped: the next new chunk gets the next slot.
        ASSERT_EQ(ContextWrite(context, "after", 5, 3 * 65536), 0);
        ContextDestroy(context);
        ExpectSoundSparseImage(image);
        const std::string map = ReadFile(image + "/Map");
        EXPECT_EQ(SparseMapGetEntry(map.data(), 1), 2u);
        EXPECT_EQ(SparseMapGetEntry(map.data(), 3), 3u);
        Tool({"sparse-to-flat", image, sandbox.root() + "/After.fs"});
        expected.replace(3 * 65536, 5, "after");
        EXPECT_TRUE(ReadFile(sandbox.root() + "/After.fs") == expected);
    }
}

// In batches, as the helper writes, the allocations' index entries, store growth and data go as they come and the
// count is written between the batch's two map flushes: a process killed anywhere in a batch leaves an image that
// opens, counting the entries beyond the count until the count was written, and reads back the batch before it,
// which was flushed; the killed batch's chunks read as zeros or as what of them reached the store.
TEST(ImageDifferential, KilledInABatchOfChunkAllocations) {
    const struct {
        const char* step;
        bool chunk1Written;
        bool chunk3Allocated;
        bool chunk3Written;
        bool repaired;  // opening counts the batch's entries
    } cases[] = {
        {"grown", false, false, false, true},
        {"written", true, false, false, true},
        {"second", true, true, false, true},
        {"flushed", true, true, true, true},
        {"counted", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Sandbox sandbox;
        const std::string image = sandbox.root() + "/Disk.sparsefs";
        Tool({"create", "sparse", "262144", image});
        const RunResult probe = RunProgram({TestProgram("SparseBatchCrashProbe"), image, c.step});
        ASSERT_EQ(probe.status, 128 + SIGKILL) << probe.err;

        std::string expected(262144, '\0');
        expected.replace(0, 65536, Pattern(65536, 10));
        expected.replace(2 * 65536 + 500, 1000, Pattern(1000, 12));
        if (c.chunk1Written) expected.replace(65536 + 100, 5000, Pattern(5000, 11));
        if (c.chunk3Written) expected.replace(3 * 65536, 3000, Pattern(3000, 13));

        const std::string map = ReadFile(image + "/Map");
        EXPECT_EQ(SparseMapGetEntry(map.data(), 1), 2u);
        EXPECT_EQ(SparseMapGetEntry(map.data(), 3), c.chunk3Allocated ? 3u : kFree);
        const RunResult tool = RunProgram({RuntimeProgram("Qor-BlockDeviceTool"), "sparse-to-flat", image,
                                           sandbox.root() + "/Flat.fs"});
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_EQ(tool.out.find("Fixing allocated chunk count") != std::string::npos, c.repaired) << tool.out;
        EXPECT_TRUE(ReadFile(sandbox.root() + "/Flat.fs") == expected);

        testing::internal::CaptureStderr();
        BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image.c_str(), "disk");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Fixing allocated chunk count") != std::string::npos, c.repaired) << log;
        EXPECT_EQ(log.find("is corrupt"), std::string::npos) << log;
        EXPECT_TRUE(ReadAllOf(context, 262144) == expected);
        ContextDestroy(context);
        ExpectSoundSparseImage(image);
    }
}

// A power cut during one of a batch's map flushes leaves on the disk any mix of the map's sectors as the flushes
// before left them and as this one writes them (the page cache goes out in no set order). Every such map must open:
// sound, or repairable into a sound one, with the batch before, which was acknowledged, kept. The batch's two new
// chunks have their index entries in different sectors, the first in the header's.
TEST(ImageDifferential, PowerCutInABatchOfChunkAllocations) {
    Sandbox sandbox;
    const std::string image = sandbox.root() + "/Disk.sparsefs";
    Tool({"create", "sparse", std::to_string(1024 * 65536), image});
    const RunResult probe = RunProgram({TestProgram("SparseBatchCrashProbe"), image, "record"});
    ASSERT_EQ(probe.status, 3) << probe.err;

    constexpr size_t kSector = 512;
    int flushes = 0;
    for (int flush = 1; FileExists(image + ".flush" + std::to_string(flush) + ".before"); ++flush, ++flushes) {
        const std::string before = ReadFile(image + ".flush" + std::to_string(flush) + ".before");
        const std::string after = ReadFile(image + ".flush" + std::to_string(flush) + ".after");
        ASSERT_EQ(before.size(), after.size());
        std::vector<size_t> changed;
        for (size_t sector = 0; sector * kSector < after.size(); ++sector) {
            if (before.compare(sector * kSector, kSector, after, sector * kSector, kSector) != 0) {
                changed.push_back(sector);
            }
        }
        ASSERT_LE(changed.size(), 8u);
        for (uint32_t mix = 0; mix < (1u << changed.size()); ++mix) {
            SCOPED_TRACE("flush " + std::to_string(flush) + ", sectors written " + std::to_string(mix));
            std::string disk = before;
            for (size_t i = 0; i < changed.size(); ++i) {
                const size_t at = changed[i] * kSector;
                if ((mix >> i & 1) != 0) disk.replace(at, kSector, after, at, kSector);
            }
            const SPARSE_MAP_CHECK check = SparseMapCheck(disk.data(), disk.size());
            ASSERT_TRUE(check.problem == kSparseMapSound || check.repairable) << check.problem;
            SparseMapRepair(disk.data(), check);
            EXPECT_EQ(SparseMapCheck(disk.data(), disk.size()).problem, kSparseMapSound);
            EXPECT_EQ(SparseMapGetEntry(disk.data(), 0), 0u);
            EXPECT_EQ(SparseMapGetEntry(disk.data(), 2), 1u);
        }
    }
    EXPECT_GT(flushes, 0);
    const std::string map = ReadFile(image + "/Map");
    EXPECT_EQ(SparseMapCheck(map.data(), map.size()).problem, kSparseMapSound);
    EXPECT_EQ(SparseMapGetEntry(map.data(), 1), 2u);
    EXPECT_EQ(SparseMapGetEntry(map.data(), 1023), 3u);
}
