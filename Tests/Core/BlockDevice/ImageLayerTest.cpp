/*
 * Opens small disk images, flat and sparse, directly through the context functions and checks the
 * bytes, statuses, counters and log text that come back. The format tests need no image: they feed
 * paths, maps built in memory and sizes to the helper functions. The sparse tests share a fixture
 * that writes a known image, open it, and then compare the Map and Store files on disk with what
 * the index says should be there. Openings that must fail run inside death tests, because a fatal
 * error ends the process; what they left on disk is examined afterwards by the parent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "Core/BlockDevice/BlockDeviceContext.h"
#include "Core/BlockDevice/BlockImageFormat.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

constexpr uint32_t kChunk = 65536;
// The index entry of a chunk that has no slot yet; such a chunk reads as zeros.
constexpr uint32_t kFree = 0xFFFFFFFF;

// The buffer starts as question marks, so a byte that ContextRead leaves untouched can't pass for
// a zero of an unallocated chunk. Callers that leave out status rely on comparing the data alone.
std::string Read(BLOCK_DEVICE_CONTEXT* context, uint64_t offset, int32_t size, int* status = nullptr) {
    std::string data(static_cast<size_t>(size), '?');
    const int result = ContextRead(context, data.data(), size, offset);
    if (status != nullptr) *status = result;
    return data;
}

// Returns the status of ContextWrite: 0 when the data was written, 5 when a sparse image refuses
// the range.
int Write(BLOCK_DEVICE_CONTEXT* context, uint64_t offset, const std::string& data) {
    return ContextWrite(context, data.data(), static_cast<int32_t>(data.size()), offset);
}

// A regular expression that matches text literally.
std::string Literal(const std::string& text) {
    // The death tests take a regular expression, and the messages hold paths such as
    // Disk.sparsefs, whose dot would otherwise match any character.
    std::string pattern;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Reads the file anew at each call, so it shows what has reached the Map file even while a context
// still has the image open.
SPARSE_MAP_HEADER HeaderOf(const std::string& image) {
    const std::string map = ReadFile(image + "/Map");
    return SparseMapReadHeader(map.data(), map.size());
}

// A sparse image of four 64 KiB chunks; chunk 1 holds a pattern in slot 0.
class SparseImage : public ::testing::Test {
protected:
    // Chunk 1 sits in slot 0, so code that confused chunk numbers with slot numbers would return
    // the wrong data. One test also calls this by hand to put the image back after damaging it.
    void SetUp() override {
        image_ = sandbox_.root() + "/Disk.sparsefs";
        WriteSparseImage(image_, kChunk, 4, 1, {kFree, 0, kFree, kFree}, Pattern(kChunk, 1));
    }
    std::string store() const { return ReadFile(image_ + "/Store"); }
    std::string map() const { return ReadFile(image_ + "/Map"); }

    Sandbox sandbox_;
    std::string image_;
};

}  // namespace

// The search covers the whole path, not its last component: a dot in a directory name counts when
// the file name has none, and a trailing slash becomes part of the extension.
TEST(ImageFormat, ExtensionIsTheTextAfterTheLastDotOfThePath) {
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"/images/System.fs", "fs"},         {"/images/Data.sparsefs", "sparsefs"}, {"Disk.img", "img"},
        {"/images/Disk", nullptr},           {"/images.d/Disk", "d/Disk"},          {"/images/Disk.", ""},
        {"/a.sparsefs/b.fs", "fs"},          {"Disk.sparsefs/", "sparsefs/"},
    };
    for (const auto& c : cases) {
        const char* extension = ContextGetExtension(c.path);
        // No dot at all gives null, while a dot at the very end gives an empty string; the two
        // results must stay distinct.
        if (c.extension == nullptr) {
            EXPECT_EQ(extension, nullptr) << c.path;
        } else {
            ASSERT_NE(extension, nullptr) << c.path;
            EXPECT_STREQ(extension, c.extension) << c.path;
        }
    }
}

TEST(ImageFormat, MapChecksStopAtTheFirstProblem) {
    // Lays out a map as it is on disk, the header followed by one 32-bit word per index entry. The
    // index is written as given, whatever the total says, so a case can make it too short or leave
    // extra words behind it.
    const auto map = [](uint32_t magic, uint32_t chunk, uint32_t total, uint32_t allocated,
                        std::vector<uint32_t> index) {
        std::string bytes;
        const SPARSE_MAP_HEADER header {magic, chunk, total, allocated, {}};
        bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
        bytes.append(reinterpret_cast<const char*>(index.data()), index.size() * 4);
        return bytes;
    };
    // Whether a bad map is repairable depends on the slots below the count. With count 1 and index
    // {0, free, 2, free}, slot 0 is in use and only the entry for slot 2 is stray, so it can be
    // repaired. With count 1 and {4, free, free, free}, slot 0 belongs to no chunk, so the count
    // itself can't be believed and the map is refused.
    const struct {
        // The total of 0xFFFFFFFF guards the length check against 32-bit arithmetic: four bytes
        // per entry plus the header would wrap to four less than the header's size, and a map of
        // nothing but a header would seem long enough.
        std::string map;
        SparseMapProblem problem;
        // Serves twice: as the exact message expected and, below, as the key that tells whether
        // the case is repairable. Two cases with the same text could therefore not differ in
        // repairability.
        std::string text;
    } cases[] = {
        {map(kSparseMapMagic, kChunk, 2, 1, {kFree, 0}), kSparseMapSound, ""},
        {map(kSparseMapMagic, kChunk, 2, 1, {kFree, 0, 7}), kSparseMapSound, ""},
        {map(kSparseMapMagic, kChunk, 0, 0, {}), kSparseMapSound, ""},
        {map(0x12345678, kChunk, 2, 1, {kFree, 0}), kSparseMapBadMagic, "Invalid sparse block device magic 0x12345678"},
        {"spfs", kSparseMapBadMagic, "Invalid sparse block device magic 0x73667073"},
        {"", kSparseMapBadMagic, "Invalid sparse block device magic 0x00000000"},
        {map(kSparseMapMagic, 0, 2, 1, {kFree, 0}), kSparseMapBadChunkSize, "Invalid sparse block device chunk size 0"},
        {map(kSparseMapMagic, kChunk, 2, 3, {0, 1}), kSparseMapAllocatedAboveTotal,
         "Sparse block device allocated chunk count greater than total chunk count, 3 > 2"},
        {map(kSparseMapMagic, kChunk, 3, 1, {kFree, 0}), kSparseMapTooShort,
         "Sparse block device map too short for total chunk count 3"},
        {map(kSparseMapMagic, kChunk, 0xFFFFFFFF, 0, {}), kSparseMapTooShort,
         "Sparse block device map too short for total chunk count 4294967295"},
        {map(kSparseMapMagic, kChunk, 3, 1, {0, 1, kFree}), kSparseMapCountWrong,
         "Sparse block device allocated chunk count is wrong, 2 != 1"},
        {map(kSparseMapMagic, kChunk, 2, 2, {kFree, 0}), kSparseMapCountWrong,
         "Sparse block device allocated chunk count is wrong, 1 != 2"},
        // Slots must lie below the count and belong to one chunk each: anything else names data never stored or
        // makes two chunks share it.
        {map(kSparseMapMagic, kChunk, 4, 1, {4, kFree, kFree, kFree}), kSparseMapSlotBeyondCount,
         "Sparse block device chunk 0 is in slot 4, beyond allocated chunk count 1"},
        {map(kSparseMapMagic, kChunk, 4, 2, {kFree, 1, 0, 1}), kSparseMapSlotShared,
         "Sparse block device chunk 3 is in slot 1, which another chunk uses"},
        {map(kSparseMapMagic, kChunk, 4, 1, {1, kFree, 1, kFree}), kSparseMapSlotShared,
         "Sparse block device chunk 2 is in slot 1, which another chunk uses"},
        {map(kSparseMapMagic, kChunk, 3, 2, {1, 2, kFree}), kSparseMapSlotBeyondCount,
         "Sparse block device chunk 1 is in slot 2, beyond allocated chunk count 2"},
        {map(kSparseMapMagic, kChunk, 4, 2, {kFree, 0, 2, kFree}), kSparseMapSlotBeyondCount,
         "Sparse block device chunk 2 is in slot 2, beyond allocated chunk count 2"},
        // Entries at or beyond the count, all slots below it used: what allocations cut short before their count
        // was written leave, repairable; in consecutive slots from the count after a process was killed, in any
        // of them after a power cut.
        {map(kSparseMapMagic, kChunk, 4, 1, {2, 0, 1, kFree}), kSparseMapCountWrong,
         "Sparse block device allocated chunk count is wrong, 3 != 1"},
        {map(kSparseMapMagic, kChunk, 4, 1, {0, kFree, 2, kFree}), kSparseMapSlotBeyondCount,
         "Sparse block device chunk 2 is in slot 2, beyond allocated chunk count 1"},
        {map(kSparseMapMagic, kChunk, 4, 1, {3, 0, 1, kFree}), kSparseMapSlotBeyondCount,
         "Sparse block device chunk 0 is in slot 3, beyond allocated chunk count 1"},
        {map(kSparseMapMagic, kChunk, 4, 1, {1, 0, 1, kFree}), kSparseMapSlotShared,
         "Sparse block device chunk 2 is in slot 1, which another chunk uses"},
    };
    for (const auto& c : cases) {
        const SPARSE_MAP_CHECK check = SparseMapCheck(c.map.data(), c.map.size());
        EXPECT_EQ(check.problem, c.problem) << c.text;
        // Only what chunk allocations cut short leave may be repaired.
        const std::set<std::string> repairable = {
            "Sparse block device allocated chunk count is wrong, 2 != 1",
            "Sparse block device allocated chunk count is wrong, 3 != 1",
            "Sparse block device chunk 2 is in slot 2, beyond allocated chunk count 1",
            "Sparse block device chunk 0 is in slot 3, beyond allocated chunk count 1",
        };
        // The final count in the text matters here: chunk 2 in slot 2 is repairable beyond count
        // 1, where slot 0 is used, but not beyond count 2, where slot 1 is missing.
        EXPECT_EQ(check.repairable, repairable.count(c.text) == 1) << c.text;
        char text[256];
        SparseMapProblemText(check, text, sizeof(text));
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(ImageFormat, ChunkCountsRoundUpAndMustFitTheMap) {
    // The limit is a 32-bit chunk count. 0xFFFFFFFF chunks of 64 KiB just fit, and one byte more
    // needs another chunk and fails. Rounding up by adding the chunk size less one would wrap for
    // UINT64_MAX: the sum becomes 65534, which divides to 0 chunks and would look like a fit.
    const struct {
        uint64_t bytes;
        uint32_t chunk;
        bool fits;
        uint32_t total;
    } cases[] = {
        {0, kChunk, true, 0},
        {1, kChunk, true, 1},
        {65536, kChunk, true, 1},
        {100000, kChunk, true, 2},
        {uint64_t {0xFFFFFFFF} * kChunk, kChunk, true, 0xFFFFFFFF},
        {uint64_t {0xFFFFFFFF} * kChunk + 1, kChunk, false, 0},
        {UINT64_MAX, kChunk, false, 0},
        {UINT64_MAX, 0xFFFFFFFF, false, 0},
        {uint64_t {0xFFFFFFFF} * 0xFFFFFFFF, 0xFFFFFFFF, true, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        uint32_t total = 0;
        EXPECT_EQ(SparseChunksForSize(c.bytes, c.chunk, &total), c.fits) << c.bytes;
        // The total is compared only on success; nothing is required of it when the size does not
        // fit.
        if (c.fits) {
            EXPECT_EQ(total, c.total) << c.bytes;
        }
    }
}

TEST_F(SparseImage, NeverWrittenChunksReadAsZerosWithoutTouchingTheStore) {
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(3, image_.c_str(), "system");
    EXPECT_EQ(context->type, kBlockDeviceTypeSparse);
    EXPECT_EQ(context->size, 4u * kChunk);
    // Starts at a value that is neither success nor the error 5, so the 0 checked below must come
    // from the read.
    int status = -1;
    EXPECT_EQ(Read(context, 0, kChunk, &status), std::string(kChunk, '\0'));
    EXPECT_EQ(status, 0);
    // One read across a chunk boundary: the last ten bytes of the free chunk 0 come back as zeros,
    // the next ten from the start of chunk 1 in slot 0.
    EXPECT_EQ(Read(context, kChunk - 10, 20, &status), std::string(10, '\0') + Pattern(kChunk, 1).substr(0, 10));
    EXPECT_EQ(status, 0);
    ContextDestroy(context);
    // Reading must not allocate: the store still holds one chunk and the count is still 1.
    EXPECT_EQ(store(), Pattern(kChunk, 1));
    EXPECT_EQ(HeaderOf(image_).allocatedChunks, 1u);
}

TEST_F(SparseImage, RangesMustLieInsideTheDiskWithoutWrapping) {
    const uint64_t size = 4u * kChunk;
    // An empty range may start exactly at the end, but not one byte later. The huge offsets catch
    // a check that adds first: UINT64_MAX - 5 plus 10 wraps to 4, which looks like an end well
    // inside the disk. An offset of 2^63 turns negative if it is treated as signed.
    const struct {
        uint64_t offset;
        int32_t size;
        int status;
    } cases[] = {
        {0, static_cast<int32_t>(size), 0},
        {size - 10, 10, 0},
        {size - 10, 11, 5},
        {size, 0, 0},
        {size + 1, 0, 5},
        {size, 1, 5},
        {UINT64_MAX, 1, 5},
        {UINT64_MAX - 5, 10, 5},
        {uint64_t {1} << 63, 4096, 5},
    };
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image_.c_str(), "system");
    const std::string mapBefore = map();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        int status = -1;
        Read(context, c.offset, c.size, &status);
        EXPECT_EQ(status, c.status);
        // Writes are tried only on the refused ranges, so the map and store must be unchanged
        // after the loop.
        if (c.status != 0) {
            EXPECT_EQ(Write(context, c.offset, std::string(static_cast<size_t>(c.size), 'w')), c.status);
        }
    }
    EXPECT_EQ(map(), mapBefore);
    EXPECT_EQ(store(), Pattern(kChunk, 1));
    // Refused and empty reads count as requests too, and the byte counter adds the length asked
    // for even when the read fails: 266273 bytes in all, of which 262154 were in reads that
    // succeeded.
    EXPECT_EQ(context->readCount, std::size(cases));
    EXPECT_EQ(context->readErrors, 6u);
    EXPECT_EQ(context->writeErrors, 6u);
    EXPECT_EQ(context->readBytes, size + 10 + 11 + 0 + 0 + 1 + 1 + 10 + 4096);
    ContextDestroy(context);
}

TEST_F(SparseImage, WritesAllocateSlotsInTheOrderChunksAreFirstWritten) {
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image_.c_str(), "system");
    // From the allocated chunk 1 into the new chunk 2: its piece lands at the start of slot 1.
    const std::string spanning = Pattern(300, 2);
    // The write starts 100 bytes before the end of chunk 1, so 100 bytes go to the tail of slot 0
    // and the other 200 open slot 1.
    EXPECT_EQ(Write(context, 2 * kChunk - 100, spanning), 0);
    SPARSE_MAP_HEADER header = HeaderOf(image_);
    EXPECT_EQ(header.allocatedChunks, 2u);
    EXPECT_EQ(SparseMapGetEntry(map().data(), 2), 1u);
    // The store in slot order: slot 0 with its last 100 bytes replaced, then slot 1 with 200
    // written bytes and zeros up to a full chunk.
    std::string expected = Pattern(kChunk, 1).substr(0, kChunk - 100) + spanning.substr(0, 100) + spanning.substr(100) +
                           std::string(kChunk - 200, '\0');
    EXPECT_EQ(store(), expected);

    // The same new chunk twice: one slot.
    EXPECT_EQ(Write(context, 0, "first"), 0);
    EXPECT_EQ(Write(context, 10, "second"), 0);
    EXPECT_EQ(HeaderOf(image_).allocatedChunks, 3u);
    // Chunk 0 gets slot 2, after chunks 1 and 2, because slots follow the order of first writes
    // and not the position on the disk.
    EXPECT_EQ(SparseMapGetEntry(map().data(), 0), 2u);
    EXPECT_EQ(store().size(), 3u * kChunk);
    // Bytes 5 to 9 were never written and read as zeros. The explicit length of 16 keeps the
    // string from ending at the first NUL.
    EXPECT_EQ(Read(context, 0, 16), std::string("first\0\0\0\0\0second", 16));
    ContextDestroy(context);
}

// A short store is padded; a longer one keeps its bytes, and a chunk allocated over them reads as zeros wherever it
// is not written.
TEST_F(SparseImage, OpeningNeverShortensTheStore) {
    WriteFile(image_ + "/Store", Pattern(100, 1));
    // Opening alone does the padding: no read or write happens before the context is closed, and
    // the store grows from 100 bytes to the one full chunk that the count calls for.
    ContextDestroy(ContextCreate(0, image_.c_str(), "system"));
    EXPECT_EQ(store(), Pattern(100, 1) + std::string(kChunk - 100, '\0'));

    // Slot 0 is followed by 65543 bytes that belong to no counted slot, so the next allocation
    // lands on old, nonzero data.
    const std::string longer = Pattern(kChunk, 1) + Pattern(kChunk + 7, 9);
    WriteFile(image_ + "/Store", longer);
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image_.c_str(), "system");
    EXPECT_EQ(store(), longer);
    // Chunk 3 takes slot 1, right over the leftover bytes. Unless the slot is cleared first, the
    // old pattern would show around the three bytes written.
    EXPECT_EQ(Write(context, 3 * kChunk + 10, "new"), 0);
    EXPECT_EQ(Read(context, 3 * kChunk, kChunk), std::string(10, '\0') + "new" + std::string(kChunk - 13, '\0'));
    EXPECT_EQ(Read(context, kChunk, kChunk), Pattern(kChunk, 1));
    ContextDestroy(context);
    EXPECT_EQ(store().substr(0, 2 * kChunk), Pattern(kChunk, 1) + std::string(10, '\0') + "new" +
                                                 std::string(kChunk - 13, '\0'));
    // The seven bytes past slot 1 are still there, so allocating does not cut the file to a whole
    // number of chunks.
    EXPECT_EQ(store().size(), longer.size());
}

// A damaged index is refused before anything is changed: the store keeps every byte.
TEST_F(SparseImage, ADamagedIndexIsRefusedAndTheStoreKept) {
    // Four chunks of data, more than the first case's count of 1 covers. An opening that trimmed
    // the store to the count before checking the index would throw three of them away.
    const std::string data = Pattern(4 * kChunk, 3);
    const struct {
        uint32_t allocated;
        std::vector<uint32_t> index;
        std::string message;
    } cases[] = {
        {1, {4, kFree, kFree, kFree}, "Sparse block device chunk 0 is in slot 4, beyond allocated chunk count 1"},
        {4, {0, 1, 1, 2}, "Sparse block device chunk 2 is in slot 1, which another chunk uses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteSparseImage(image_, kChunk, 4, c.allocated, c.index, data);
        const std::string mapBefore = map();
        // The opening runs in a child process, since it exits with 1. Its changes to files would
        // outlive it, which is why the parent can compare the store and map afterwards.
        EXPECT_EXIT(ContextCreate(5, image_.c_str(), "system"), testing::ExitedWithCode(1),
                    Literal(": " + c.message) + ".*Process terminating due to fatal error");
        EXPECT_EQ(store(), data);
        EXPECT_EQ(map(), mapBefore);
    }
}

// One allocation cut short, or a batch of them whose count was never written: the entries that run on from the
// count are counted at open, any others (a power cut took the entries between) are dropped.
TEST_F(SparseImage, EntriesBeyondTheCountAreRepairedAtOpen) {
    // With count 1 and index {3, 0, 1, free}, slot 1 follows on from the count and is kept, making
    // the count 2; slot 3 is dropped because nothing holds slot 2. In {free, 0, free, 2} slot 1 is
    // missing, so the entry is dropped and the count stays 1.
    const struct {
        std::vector<uint32_t> index;
        uint32_t used;
        std::string message;
    } cases[] = {
        {{kFree, 0, 1, kFree}, 2, "Sparse block device allocated chunk count is wrong, 2 != 1"},
        {{2, 0, 1, kFree}, 3, "Sparse block device allocated chunk count is wrong, 3 != 1"},
        {{3, 0, 1, kFree}, 2, "Sparse block device chunk 0 is in slot 3, beyond allocated chunk count 1"},
        {{kFree, 0, kFree, 2}, 1, "Sparse block device chunk 3 is in slot 2, beyond allocated chunk count 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        WriteSparseImage(image_, kChunk, 4, 1, c.index, Pattern(kChunk, 1));
        testing::internal::CaptureStderr();
        BLOCK_DEVICE_CONTEXT* context = ContextCreate(0, image_.c_str(), "system");
        const std::string log = testing::internal::GetCapturedStderr();
        // The newline ends the match, so the message must be logged whole with nothing after the
        // last number.
        EXPECT_NE(log.find(": " + c.message + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find(": Fixing allocated chunk count\n"), std::string::npos) << log;
        EXPECT_EQ(HeaderOf(image_).allocatedChunks, c.used);
        // The uncounted slots were never written: they read as the zeros the store is padded with.
        EXPECT_EQ(Read(context, 0, 4 * kChunk),
                  std::string(kChunk, '\0') + Pattern(kChunk, 1) + std::string(2 * kChunk, '\0'));
        ContextDestroy(context);
        // The store is as long as the repaired count demands, so a dropped entry leaves no room
        // reserved for its slot.
        EXPECT_EQ(store().size(), uint64_t {c.used} * kChunk);
        // Read after the context is closed, so this checks that the repair reached the file and
        // would not be needed at the next opening.
        const std::string repaired = map();
        EXPECT_EQ(SparseMapCheck(repaired.data(), repaired.size()).problem, kSparseMapSound);
    }
}

TEST_F(SparseImage, ImagesThatCannotBeOpenedAreFatal) {
    const std::string root = sandbox_.root();
    // The extension is judged before the file is opened: Disk.img and Images.d/Disk are never
    // created, yet the complaint is about their type. The case without an extension works only
    // while the sandbox's root has no dot in its path.
    const struct {
        std::string path;
        // Runs in the test's own process just before the opening; it does nothing for the cases
        // whose path alone is wrong.
        std::function<void()> damage;
        std::string message;
    } cases[] = {
        {root + "/Disk.img", [] {}, "Invalid block device type for unit 5"},
        {root + "/Disk", [] {}, "Cannot get extension of path '" + root + "/Disk'"},
        {root + "/Images.d/Disk", [] {}, "Invalid block device type for unit 5"},
        {root + "/Missing.fs", [] {}, "Cannot open '" + root + "/Missing.fs': No such file or directory"},
        {root + "/Missing.sparsefs", [] {}, "Cannot open sparse block device map '" + root + "/Missing.sparsefs/Map'"},
        {image_, [&] { WriteFile(image_ + "/Map", ""); }, "Cannot map sparse block device map: Invalid argument"},
        {image_, [&] { RemoveTree(image_ + "/Store"); }, "Cannot open sparse block device store '" + image_ + "/Store'"},
        {image_, [&] { WriteSparseImage(image_, kChunk, 4, 1, {kFree, 0, kFree, 7}, ""); },
         "Sparse block device chunk 3 is in slot 7, beyond allocated chunk count 1"},
        {image_, [&] { WriteSparseImage(image_, kChunk, 4, 2, {kFree, 0, kFree, kFree}, ""); },
         "Sparse block device is corrupt"},
        {image_, [&] { WriteSparseImage(image_, kChunk, 4, 1, {kFree, 0}, ""); },
         "Sparse block device map too short for total chunk count 4"},
        {image_, [&] { WriteSparseImage(image_, 0, 4, 1, {kFree, 0, kFree, kFree}, ""); },
         "Invalid sparse block device chunk size 0"},
        {image_, [&] { WriteFile(image_ + "/Map", "junk"); }, "Invalid sparse block device magic 0x6b6e756a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        c.damage();
        EXPECT_EXIT(ContextCreate(5, c.path.c_str(), "system"), testing::ExitedWithCode(1),
                    Literal(": " + c.message) + ".*Process terminating due to fatal error");
        // Restores the sound image for the next case. Without it the case that removes Store would
        // still have the empty Map of the case before it, and could fail for that reason instead.
        SetUp();
    }
}

TEST(FlatImage, ShortReadsFailAndWritesPastTheEndGrowTheFile) {
    Sandbox sandbox;
    const std::string path = sandbox.root() + "/Disk.fs";
    WriteFile(path, Pattern(4096, 5));
    BLOCK_DEVICE_CONTEXT* context = ContextCreate(1, path.c_str(), "a-name-longer-than-fifteen");
    EXPECT_EQ(context->type, kBlockDeviceTypeFlat);
    EXPECT_EQ(context->size, 4096u);
    // The context keeps 15 characters of the name and a terminating NUL; a longer name is cut, not
    // refused.
    EXPECT_STREQ(context->name, "a-name-longer-t");
    EXPECT_EQ(Read(context, 100, 200), Pattern(4096, 5).substr(100, 200));

    // Both failures log to standard error, which is captured here so that the two different causes
    // can be told apart although the status is 5 for each.
    testing::internal::CaptureStderr();
    int status = -1;
    // Only 96 of the 200 bytes exist past offset 4000, and a partial read counts as a failure.
    Read(context, 4000, 200, &status);
    EXPECT_EQ(status, 5);
    // Taken as a signed file offset this is -6, which the system rejects as an invalid argument
    // before reading anything.
    Read(context, UINT64_MAX - 5, 200, &status);
    EXPECT_EQ(status, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(": Short read from file\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Cannot read from file: Invalid argument\n"), std::string::npos) << log;

    EXPECT_EQ(Write(context, 8192, "tail"), 0);
    // The size is the one found at opening and does not follow the growth to 8196 bytes. The read
    // below still succeeds, since a flat image is bounded by its file and not by this field.
    EXPECT_EQ(context->size, 4096u);
    EXPECT_EQ(Read(context, 8192, 4), "tail");
    EXPECT_EQ(context->readErrors, 2u);
    EXPECT_EQ(context->writeCount, 1u);
    ContextDestroy(context);
    // The gap from 4096 to 8191 that the write skipped over reads as zeros.
    EXPECT_EQ(ReadFile(path), Pattern(4096, 5) + std::string(4096, '\0') + "tail");
}
