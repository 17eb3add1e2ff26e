// Descriptors in-process: which names get a backing file, memory-backed growth in chunks, exact file lengths,
// copies between every pair of kinds (within one descriptor too), mappings and the record checks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Core/Kal/Descriptor.h"
#include "Core/Kal/FrameBuffer.h"
#include "Core/Kal/Service.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Shared setup and helpers for the tests below, which mostly create descriptors through the public
// calls and then check the outcome from another side: the record's fields, the chunk list, or the
// file on disk. The descriptor layer is initialised anew before each test, and each test destroys
// what it creates, apart from the fatal cases, whose descriptors end with the child process.
class Descriptors : public ::testing::Test {
protected:
    void SetUp() override {
        TempDirInit();
        DescriptorInit();
    }
    // A failed ASSERT leaves the test function at once and skips its own unsetenv, so the variable
    // is cleared here too and cannot change the backing chosen in later tests.
    void TearDown() override { unsetenv("QOR_CORE_DESCRIPTOR_FORCE_FILES"); }

    // Asks the file system rather than the record, so it only makes sense for a file-backed
    // descriptor; -1 means the file could not be examined.
    static off_t FileSize(const DESCRIPTOR* descriptor) {
        struct stat st {};
        return stat(descriptor->path, &st) == 0 ? st.st_size : -1;
    }
    static std::string Read(DESCRIPTOR* descriptor, uint64_t offset, size_t length) {
        std::string bytes(length, '\0');
        DescriptorRead(descriptor, offset, bytes.data(), length);
        return bytes;
    }
    static int ChunkCount(const DESCRIPTOR* descriptor) {
        int count = 0;
        for (auto* chunk = descriptor->firstChunk; chunk != nullptr; chunk = chunk->next) ++count;
        return count;
    }

    Sandbox sandbox_;
};

using DescriptorsDeathTest = Descriptors;

// "<prefix>-" and eight hexadecimal digits.
bool IsBackingFileName(const std::string& name, const std::string& prefix) {
    // The nine extra characters are the dash and eight digits: "binder-0000001a" is 6 + 9 = 15
    // long. Checking the size first also keeps the search below inside the string.
    if (name.size() != prefix.size() + 9 || name.compare(0, prefix.size() + 1, prefix + "-") != 0) return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size() + 1) == std::string::npos;
}

// The bytes repeat every 251 positions, which does not divide a 4096-byte page, so data displaced
// by a whole page does not match. Two seeds such as 1 and 2 give different bytes at every index,
// which tells copied data from what was there before.
std::string Pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
}

}  // namespace

TEST_F(Descriptors, TheNameChoosesTheBacking) {
    const struct {
        const char* name;
        bool forceFiles;
        const char* file;  // the backing file's name before the counter; null: memory-backed
    } cases[] = {
        {"vmalloc/fb/0", false, "vmalloc-fb-0"},
        {"binder", false, "binder"},
        {"ashmem/x", false, nullptr},
        {"ashmem/x", true, "ashmem-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.forceFiles) setenv("QOR_CORE_DESCRIPTOR_FORCE_FILES", "", 1);
        // SetUp initialised the layer before this round's variable was set, so it is initialised
        // again ahead of the create.
        DescriptorInit();
        DESCRIPTOR* descriptor = DescriptorCreate(8192, c.name);
        // The slash must be gone from the stored name whichever backing is chosen, as the name
        // also becomes part of a single file name.
        EXPECT_EQ(std::string(descriptor->name).find('/'), std::string::npos);
        if (c.file == nullptr) {
            EXPECT_EQ(descriptor->type, kDescriptorMemoryBacked);
            EXPECT_EQ(descriptor->length, 8192u);
        } else {
            EXPECT_EQ(descriptor->type, kDescriptorFileBacked);
            const std::string path = descriptor->path;
            EXPECT_EQ(path.substr(0, path.rfind('/')), Qor::InstancePrivateDir());
            EXPECT_TRUE(IsBackingFileName(path.substr(path.rfind('/') + 1), c.file)) << path;
            struct stat st {};
            // lstat examines the entry itself and would not follow a symbolic link. It is an
            // ASSERT because the mode and size below mean nothing if it fails.
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_size, 8192);
        }
        // Copied out before the descriptor is destroyed, since the check that the file has gone
        // needs the path afterwards.
        const std::string path = descriptor->path;
        DescriptorDestroy(descriptor);
        if (c.file != nullptr) {
            EXPECT_FALSE(FileExists(path));
        }
        unsetenv("QOR_CORE_DESCRIPTOR_FORCE_FILES");
    }

    // Every backing file takes the next counter value.
    DESCRIPTOR* first = DescriptorCreate(4096, "vmalloc");
    DESCRIPTOR* second = DescriptorCreate(4096, "vmalloc");
    // The last eight characters are read as base 16, so 0000000f followed by 00000010 counts as a
    // step of one.
    EXPECT_EQ(std::stoul(std::string(second->path).substr(strlen(second->path) - 8), nullptr, 16),
              std::stoul(std::string(first->path).substr(strlen(first->path) - 8), nullptr, 16) + 1);
    DescriptorDestroy(first);
    DescriptorDestroy(second);
}

TEST_F(Descriptors, MemoryBackedGrowsInChunksAndNeverShrinks) {
    // Memory lengths are rounded up to whole 4096-byte pages, so 5000 becomes 8192.
    DESCRIPTOR* descriptor = DescriptorCreate(5000, "guest-memory");
    EXPECT_EQ(descriptor->length, 8192u);
    EXPECT_EQ(ChunkCount(descriptor), 1);

    // The write covers 8190 to 8199 and so straddles the old end: two bytes fill the first chunk,
    // and eight start a new one. The end, 8200, rounds up to 12288.
    DescriptorWrite(descriptor, 8190, "0123456789", 10);
    EXPECT_EQ(descriptor->length, 12288u);
    ASSERT_EQ(ChunkCount(descriptor), 2);
    const DESCRIPTOR_MEMORY_CHUNK* first = descriptor->firstChunk;
    const DESCRIPTOR_MEMORY_CHUNK* second = first->next;
    // A chunk's offset is its position within the whole descriptor, not within its own memory.
    EXPECT_EQ(second->offset, 8192u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->address) + 8190, 2), "01");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->address), 8), "23456789");
    EXPECT_EQ(Read(descriptor, 8190, 10), "0123456789");
    EXPECT_EQ(Read(descriptor, 0, 4), std::string(4, '\0'));

    DescriptorSetLength(descriptor, 4096);
    EXPECT_EQ(descriptor->length, 12288u);
    // One byte past the current length is enough to add a whole page, in a third chunk.
    DescriptorSetLength(descriptor, 12289);
    EXPECT_EQ(descriptor->length, 16384u);
    EXPECT_EQ(ChunkCount(descriptor), 3);
    DescriptorDestroy(descriptor);
}

TEST_F(Descriptors, FileBackedLengthIsExact) {
    DESCRIPTOR* descriptor = DescriptorCreate(8192, "vmalloc-file");
    DescriptorWrite(descriptor, 4000, "abc", 3);
    DescriptorSetLength(descriptor, 16384);
    EXPECT_EQ(FileSize(descriptor), 16384);
    // The cut falls above the three bytes at 4000 to 4002, so they must survive it.
    DescriptorSetLength(descriptor, 4096);
    EXPECT_EQ(FileSize(descriptor), 4096);
    EXPECT_EQ(Read(descriptor, 4000, 3), "abc");
    DescriptorDestroy(descriptor);
}

TEST_F(Descriptors, CopiesBetweenEveryKind) {
    enum Kind { Memory, File };
    // The offsets are mostly unaligned so that copies cross page boundaries. The second case ends
    // at 29000, beyond the 16384 bytes the target starts with. In the cases within one descriptor
    // the ranges overlap: 100 to 9099 is copied onto 1000 to 9999, where a plain front-to-back
    // copy would read bytes it had already overwritten.
    const struct {
        const char* name;
        Kind source;
        Kind target;  // ignored when the copy stays within the source
        bool within;
        uint64_t sourceOffset;
        uint64_t targetOffset;
        uint64_t length;
    } cases[] = {
        {"memory to file", Memory, File, false, 10, 4090, 10000},
        {"file to memory, growing it", File, Memory, false, 100, 20000, 9000},
        {"memory to memory", Memory, Memory, false, 0, 1, 8191},
        {"file to file", File, File, false, 5, 0, 4097},
        {"within memory, upwards", Memory, Memory, true, 100, 1000, 9000},
        {"within memory, downwards", Memory, Memory, true, 1000, 100, 9000},
        {"within a file, upwards", File, File, true, 0, 4100, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = 16384;
        auto create = [&](Kind kind, unsigned seed) {
            // The name alone selects the backing here.
            DESCRIPTOR* descriptor = DescriptorCreate(size, kind == File ? "vmalloc-copy" : "guest-copy");
            DescriptorWrite(descriptor, 0, Pattern(size, seed).data(), size);
            return descriptor;
        };
        DESCRIPTOR* source = create(c.source, 1);
        DESCRIPTOR* target = c.within ? source : create(c.target, 2);
        std::string expected = Pattern(size, c.within ? 1 : 2);
        // Taken from a fresh pattern, not from the descriptor, so overlapping copies are held to
        // the source bytes as they were before the copy.
        const std::string copied = Pattern(size, 1).substr(c.sourceOffset, c.length);
        // When memory grows, the gap between the old end and the target offset, 16384 to 19999 in
        // the second case, must read as zeros.
        if (expected.size() < c.targetOffset + c.length) expected.resize(c.targetOffset + c.length, '\0');
        expected.replace(c.targetOffset, c.length, copied);
        if (target->type == kDescriptorFileBacked && expected.size() > size) expected.resize(size);

        if (target->type == kDescriptorFileBacked && c.targetOffset + c.length > size) {
            DescriptorSetLength(target, (c.targetOffset + c.length + 4095) & ~4095ull);
        }
        DescriptorCopy(target, c.targetOffset, source, c.sourceOffset, c.length);
        // Reading from offset 0 also catches damage to bytes outside the copied range.
        EXPECT_EQ(Read(target, 0, expected.size()), expected);
        // A copy within one descriptor has a single record, which must be destroyed only once.
        if (target != source) DescriptorDestroy(target);
        DescriptorDestroy(source);
    }
}

TEST_F(Descriptors, FileBackedMappingsShareTheFile) {
    DESCRIPTOR* descriptor = DescriptorCreate(8192, "vmalloc-map");
    DescriptorWrite(descriptor, 4096 + 10, "abc", 3);
    // The mapping starts at file offset 4096, so the bytes written at 4106 appear at index 10.
    auto* mapped = static_cast<char*>(DescriptorMap(descriptor, 4096, 4096));
    EXPECT_EQ(std::string(mapped + 10, 3), "abc");
    memcpy(mapped, "xyz", 3);
    DescriptorUnmap(mapped, 4096);
    EXPECT_EQ(Read(descriptor, 4096, 3), "xyz");

    // The native descriptor is the caller's to close. Offset 4097 holds the second byte stored
    // through the mapping.
    const int fd = DescriptorOpenNative(descriptor);
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, 4097), 1);
    EXPECT_EQ(byte, 'y');
    close(fd);

    FrameBufferInit(640, 480, 16);
    EXPECT_EQ(FrameBufferGetDescriptor(), nullptr);
    FrameBufferSetup(descriptor);
    EXPECT_EQ(FrameBufferGetDescriptor(), descriptor);
    // Packs three values into one comparison: 640 * 1000000 + 480 * 100 + 16.
    EXPECT_EQ(FrameBufferGetWidth() * 1000000 + FrameBufferGetHeight() * 100 + FrameBufferGetDepth(), 640048016u);
    DescriptorDestroy(descriptor);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(DescriptorsDeathTest, BrokenRecordsAndRequestsAreFatal) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // fatal statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The two magic cases go through different calls, destroy and read, so both are shown to check
    // the record. The short read starts exactly at the end of a 4096-byte file, where no byte is
    // left.
    const struct {
        const char* name;
        std::function<void()> breakRule;
        const char* line;
    } cases[] = {
        {"leading magic", [] { DESCRIPTOR* d = DescriptorCreate(4096, "m"); d->leadingMagic = 0; DescriptorDestroy(d); },
         "Descriptor 0x[0-9a-f]+ has bogus leading magic"},
        {"trailing magic",
         [] { DESCRIPTOR* d = DescriptorCreate(4096, "m"); d->trailingMagic = 0; char b; DescriptorRead(d, 0, &b, 1); },
         "Descriptor 0x[0-9a-f]+ has bogus trailing magic"},
        {"short file read", [] { char b; DescriptorRead(DescriptorCreate(4096, "vmalloc"), 4096, &b, 1); },
         "Short read from descriptor"},
        {"native memory", [] { DescriptorOpenNative(DescriptorCreate(4096, "m")); }, "Cannot open descriptor of type 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is broken only in the child, so the parent's state stays intact. The child must
        // exit with code 1, not die from a signal, and its error output must match the pattern,
        // which leaves the address open.
        EXPECT_EXIT(c.breakRule(), ::testing::ExitedWithCode(1), c.line);
    }
}
